#pragma once

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSizeF>
#include <QString>

#include <qcoro/qcorotask.h>

class QPainter;

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// Helpers shared by the conversion unit tests and the conversion API tests: independent
// decoders for what the agent produces (ZPL ^GFA fields, PCX files, PPLA jobs) and makers of
// the inputs (label images, PDFs).
namespace convtest {

// A 1-bit picture: true = black dot.
struct Bitmap {
    int width = 0;
    int height = 0;
    std::vector<bool> black;
    bool at(int x, int y) const { return black[static_cast<std::size_t>(y) * width + x]; }
    int blackCount() const;
};

// QCoro::waitFor never returns for a task that throws; this turns the exception into its
// text first. (A co_returned std::exception_ptr would be taken as the task's own failure.)
template <typename T>
QCoro::Task<std::variant<T, std::string>> captured(QCoro::Task<T> task)
{
    try {
        T value = co_await task;
        co_return value;
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    } catch (...) {
        co_return std::string("unknown exception");
    }
}

// Runs the task to its end: its value, or the text of what it threw.
template <typename T>
std::variant<T, std::string> outcome(QCoro::Task<T> task)
{
    return QCoro::waitFor(captured(std::move(task)));
}

// --- decoders -------------------------------------------------------------------------------

// The ^GFA field of a ZPL label, with its ASCII data expanded back to dots. Also gives the
// ^FO position and ^PW / ^LL. Fails the current test on a malformed label.
struct ZplLabel {
    int fieldX = 0, fieldY = 0, printWidth = 0, labelLength = 0;
    int bytesPerRow = 0;
    Bitmap bitmap; // width = bytesPerRow * 8
};
std::optional<ZplLabel> decodeZplLabel(const QByteArray& zpl);

// A 1-bit PCX file decoded by this test's own reader; black follows the palette (entry 0 or
// entry 1 black). Fails the current test on a malformed file.
std::optional<Bitmap> decodePcx(const QByteArray& pcx);

// The same file decoded by Pillow (/usr/bin/python3); raw bit values, 1 = bit set.
// std::nullopt (and a test failure) when Pillow cannot be run or refuses the file.
std::optional<Bitmap> decodePcxBitsWithPillow(const QByteArray& pcx);
// Whether palette entry 1 of the PCX file is black (so a set bit is a black dot).
bool pcxSetBitIsBlack(const QByteArray& pcx);

// Pieces of a PPLA image job.
struct PplaParts {
    QByteArray heightCommand; // "M0500"
    QByteArray widthCommand;  // "f326"
    QByteArray pcx;
    QByteArray recordLine;    // "1Y11000000008gfx0"
    bool wellFormed = false;
};
PplaParts splitPplaJob(const QByteArray& job);

// Black where grey (0.299 R + 0.587 G + 0.114 B) is below `threshold`.
Bitmap thresholdImage(const QImage& image, int threshold = 128);
// The same, for a PGM (P5) file from pdftoppm.
std::optional<Bitmap> readPgm(const QByteArray& pgm, int threshold = 128);

// Renders page `page` (from 1) of a PDF with poppler's pdftoppm at `dpi` as grey.
std::optional<QByteArray> pdftoppmGrey(const QByteArray& pdf, int page, int dpi);

// Compares two bitmaps over their common area. Dots that differ are allowed only on the
// edge of a shape: where `reference` has a dot of the other colour within one dot (the
// anti-aliased border, which two renderers may round differently). Returns a description
// of the first violation, or empty when they match under that tolerance.
QString compareWithEdgeTolerance(const Bitmap& actual, const Bitmap& reference, int* differing = nullptr);

// --- inputs ---------------------------------------------------------------------------------

// A black-and-white label picture of the given size with blocks, stripes, single dots and
// a diagonal, so that every row and column has something different.
QImage labelPattern(int width, int height);

QByteArray encodeImage(const QImage& image, const char* format, int quality = -1);

// A PDF written by QPdfWriter: each page `pageSizePt` points, drawn by `draw` (painter
// units are points, origin top-left, no margins).
QByteArray writePdf(QSizeF pageSizePt, int pages, const std::function<void(QPainter&, int page)>& draw);

// A hand-written PDF whose pages have the given media boxes (in points) and no content;
// no pages at all for an empty list.
QByteArray minimalPdf(const QList<QSizeF>& pageSizesPt);

// Hostile documents for the renderer. A page tree that lists itself as its kid (a few
// hundred bytes that send a naive page walk round for good), and a page drawing a form
// that draws the next one `width` times, `depth` levels deep.
QByteArray selfContainingPageTreePdf();
QByteArray nestedFormsPdf(int width = 10, int depth = 8);

// Runs a program and returns its standard output; std::nullopt when it fails.
std::optional<QByteArray> runProgram(const QString& program, const QStringList& args, const QByteArray& input = {},
                                     int timeoutMs = 60000);

} // namespace convtest
