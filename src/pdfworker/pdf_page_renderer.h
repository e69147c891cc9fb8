#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>

class QBuffer;
class QPdfDocument;

// The PDF renderer inside the worker process: one open document at a time.
class PdfPageRenderer {
public:
    PdfPageRenderer();
    ~PdfPageRenderer();
    PdfPageRenderer(const PdfPageRenderer&) = delete;
    PdfPageRenderer& operator=(const PdfPageRenderer&) = delete;

    // Opens `pdf` in place of the previous document. The page count, or the reason the
    // data is not a readable PDF (text for the client) in `error`.
    std::optional<int> open(QByteArray pdf, QString& error);
    void close();

    int pageCount() const;
    // Page size in points; empty for a page that does not exist.
    QSizeF pointSize(int index) const;
    // The page drawn to exactly `width` x `height` pixels, as the renderer delivers it
    // (transparent where the page shows nothing). Null when the renderer failed.
    QImage render(int index, int width, int height) const;

private:
    QByteArray m_data;
    std::unique_ptr<QBuffer> m_buffer;
    std::unique_ptr<QPdfDocument> m_document;
};
