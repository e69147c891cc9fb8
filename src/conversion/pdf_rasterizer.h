#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>

#include <cstdint>
#include <memory>

class QBuffer;
class QPdfDocument;

// Renders the pages of one PDF document into bitmaps (Qt PDF). Pages come out as printed on
// white paper: transparent areas of the page are white and every pixel is opaque.
//
// Not tied to a thread: it may be created on one worker thread and used on another, but
// only by one thread at a time. Rendering is synchronous; callers keep it off the event loop.
class PdfRasterizer {
public:
    // A rendered page is refused above this many pixels (64 megapixels: an A4 page at
    // 203 dpi is about 4, a 1 m x 1 m page at 203 dpi about 64). Rendering bigger pages
    // would take gigabytes of memory for nothing a label printer can print.
    static constexpr std::int64_t kMaxPagePixels = 64LL * 1024 * 1024;

    // Opens the document (the bytes are copied). Throws InvalidPdfError when the data is not
    // a PDF (or too damaged to open), ConversionError with a reason for a PDF that cannot be
    // read otherwise (protected by a password, unsupported security).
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
    // Declared so that the document goes first, then the buffer, then the bytes it reads.
    QByteArray _data;
    std::unique_ptr<QBuffer> _buffer;
    std::unique_ptr<QPdfDocument> _document;
};
