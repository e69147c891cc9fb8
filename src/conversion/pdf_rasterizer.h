#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <cstdint>
#include <map>
#include <memory>

// Renders the pages of one PDF document into bitmaps. Pages come out as printed on white
// paper: transparent areas of the page are white and every pixel is opaque.
//
// The renderer itself runs in a brevindo-pdf-worker process (PdfWorkerPool): this object
// holds one worker for as long as it lives, so a document that makes the renderer hang or
// eat memory costs that worker only. Every call waits for the worker, at most its deadline;
// a worker that dies or runs late is replaced and the call throws PdfWorkerError.
//
// Not tied to a thread, but used by one thread at a time. The calls block: callers keep
// them off the event loop (offloop::runWaiting).
class PdfRasterizer {
public:
    // A rendered page is refused above this many pixels (64 megapixels: an A4 page at
    // 203 dpi is about 4, a 1 m x 1 m page at 203 dpi about 64). Rendering bigger pages
    // would take gigabytes of memory for nothing a label printer can print.
    static constexpr std::int64_t kMaxPagePixels = 64LL * 1024 * 1024;

    // Opens the document in a worker. Throws InvalidPdfError when the data is not a PDF (or
    // too damaged to open), ConversionError with a reason for a PDF that cannot be read
    // otherwise (protected by a password, unsupported security), PdfWorkerError when the
    // worker gave no answer.
    explicit PdfRasterizer(const QByteArray& pdf);
    ~PdfRasterizer();
    PdfRasterizer(const PdfRasterizer&) = delete;
    PdfRasterizer& operator=(const PdfRasterizer&) = delete;

    int pageCount() const;

    // Pixel size of page `index` (from 0) at `dpi`: the page size in points times dpi / 72,
    // rounded. Throws ConversionError when the size is below one pixel, the dpi is not a
    // positive finite number, or the page would exceed kMaxPagePixels.
    QSize pagePixelSize(int index, double dpi) const;

    // The page at `dpi`, Format_RGBX8888, on white. Throws ConversionError when the page
    // cannot be rendered (see pagePixelSize) or the bitmap cannot be allocated.
    QImage renderPage(int index, double dpi) const;

private:
    struct Session;
    std::unique_ptr<Session> m_session;
    int m_pages = 0;
    mutable std::map<int, QSizeF> m_pointSizes;
};
