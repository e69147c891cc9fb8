/*
 * Test helpers for the conversion tests. Independent decoders turn ZPL graphic labels, 1-bit PCX
 * files and PPLA jobs back into `Bitmap`s. Converters threshold images and pdftoppm PGM renders
 * into the same form, and an edge-tolerant comparison checks two bitmaps against each other.
 * Makers build test inputs: a pattern image, encoded image files, and PDFs either from QPdfWriter
 * or assembled by hand through `pdfOfObjects`. Most decoders report malformed input with
 * ADD_FAILURE and return std::nullopt. External tools (Python with Pillow, pdftoppm) all go
 * through `runProgram` and work on files in a QTemporaryDir that is deleted when the calling
 * function returns.
 */
#include "conversion_test_support.h"

#include "label_test_support.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace convtest {

// Counts the true entries of `black`, which holds width * height dots in row-major order.
int Bitmap::blackCount() const
{
    int n = 0;
    for (bool b : black)
        n += b ? 1 : 0;
    return n;
}

// --- ZPL ----------------------------------------------------------------------------------

namespace {

// Parses a decimal integer, optionally negative, right after the first occurrence of `marker`;
// later occurrences are never looked at. For "^FO30,40^" with marker "^FO" it returns 30 and sets
// `*next` to the index of the ','.
std::optional<int> numberAfter(const QByteArray& text, const QByteArray& marker, int* next = nullptr)
{
    const qsizetype at = text.indexOf(marker);
    if (at < 0)
        return std::nullopt;
    qsizetype i = at + marker.size();
    qsizetype start = i;
    if (i < text.size() && text[i] == '-')
        ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    bool ok = false;
    // An empty slice or a lone '-' makes toInt fail, so a marker without digits gives
    // std::nullopt.
    const int value = text.mid(start, i - start).toInt(&ok);
    if (!ok)
        return std::nullopt;
    if (next)
        *next = static_cast<int>(i);
    return value;
}

} // namespace

std::optional<ZplLabel> decodeZplLabel(const QByteArray& zpl)
{
    ZplLabel label;
    const auto pw = numberAfter(zpl, "^PW");
    const auto ll = numberAfter(zpl, "^LL");
    int afterX = 0;
    const auto fx = numberAfter(zpl, "^FO", &afterX);
    const qsizetype gfa = zpl.indexOf("^GFA,");
    // `afterX` must point at the ',' between the ^FO x and y values, otherwise the y value cannot
    // be located.
    if (!pw || !ll || !fx || gfa < 0 || afterX >= zpl.size() || zpl[afterX] != ',') {
        ADD_FAILURE() << "not a ZPL graphic label: " << zpl.left(80).toStdString();
        return std::nullopt;
    }
    label.printWidth = *pw;
    label.labelLength = *ll;
    label.fieldX = *fx;
    // The y value is the text between that ',' and the next '^'; for "^FO30,40^GFA" it is 40.
    label.fieldY = zpl.mid(afterX + 1, zpl.indexOf('^', afterX) - afterX - 1).toInt();
    // The graphic field is expanded by the label tests' own decoder.
    const labeltest::GfaField field = labeltest::parseGfa(zpl.toStdString());
    // Requires a whole number of rows; this also rules out a division by zero below.
    if (field.bytesPerRow <= 0 || field.total < 0 || field.total % field.bytesPerRow != 0) {
        ADD_FAILURE() << "inconsistent ^GFA counts";
        return std::nullopt;
    }
    label.bytesPerRow = static_cast<int>(field.bytesPerRow);
    // For example, a total of 600 bytes at 50 bytes per row gives 12 rows and a bitmap 400 dots
    // wide.
    const int rows = static_cast<int>(field.total / field.bytesPerRow);
    const std::vector<std::uint8_t> packed = labeltest::decodeZplAscii(field.data, label.bytesPerRow, rows);
    // When the expanded data does not match the declared byte count, this returns without
    // recording a failure of its own.
    if (static_cast<long long>(packed.size()) != field.total)
        return std::nullopt;
    // The width counts whole bytes, so row padding bits are part of the bitmap and it can be wider
    // than ^PW.
    label.bitmap.width = label.bytesPerRow * 8;
    label.bitmap.height = rows;
    label.bitmap.black.assign(static_cast<std::size_t>(label.bitmap.width) * label.bitmap.height, false);
    for (std::size_t i = 0; i < label.bitmap.black.size(); ++i)
        label.bitmap.black[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
    return label;
}

// --- PCX ----------------------------------------------------------------------------------

namespace {

// Little-endian 16-bit read; the caller must ensure that at + 1 is inside the array.
int le16(const QByteArray& b, int at)
{
    return static_cast<std::uint8_t>(b[at]) | (static_cast<std::uint8_t>(b[at + 1]) << 8);
}

} // namespace

// Only an all-zero RGB triple counts as black. A file too short to hold that palette entry gives
// false, so its clear bits are taken as black.
bool pcxSetBitIsBlack(const QByteArray& pcx)
{
    // Palette entry 1 at offset 19.
    return pcx.size() >= 22 && pcx[19] == 0 && pcx[20] == 0 && pcx[21] == 0;
}

std::optional<Bitmap> decodePcx(const QByteArray& pcx)
{
    // Any header byte outside the accepted 1-bit run-length layout fails the test here.
    if (pcx.size() < 128 || pcx[0] != 10 || pcx[2] != 1 || pcx[3] != 1 || pcx[65] != 1) {
        ADD_FAILURE() << "not a 1-bit run-length PCX file";
        return std::nullopt;
    }
    Bitmap bitmap;
    // The window bounds are inclusive: a window from 0 to 399 gives a width of 400.
    bitmap.width = le16(pcx, 8) - le16(pcx, 4) + 1;
    bitmap.height = le16(pcx, 10) - le16(pcx, 6) + 1;
    const int bpl = le16(pcx, 66);
    // Rows are read with a stride of `bpl` bytes, which may include padding beyond the last dot.
    if (bpl * 8 < bitmap.width) {
        ADD_FAILURE() << "bytes per line too small";
        return std::nullopt;
    }
    const bool setIsBlack = pcxSetBitIsBlack(pcx);
    std::vector<std::uint8_t> data;
    const std::size_t needed = static_cast<std::size_t>(bpl) * bitmap.height;
    // Run-length decoding. A byte with both top bits set is a count in its low six bits, and the
    // next byte is repeated that many times: 0xC3 0xFF gives three 0xFF. Other bytes are literal.
    // Decoding stops once enough bytes are collected, so trailing data after the image is ignored.
    for (qsizetype i = 128; i < pcx.size() && data.size() < needed;) {
        const auto b = static_cast<std::uint8_t>(pcx[i++]);
        if ((b & 0xC0) == 0xC0) {
            // A count byte at the very end with no value byte stops decoding; the size check below
            // then fails the test.
            if (i >= pcx.size())
                break;
            data.insert(data.end(), b & 0x3F, static_cast<std::uint8_t>(pcx[i++]));
        } else {
            data.push_back(b);
        }
    }
    // A run that overshoots the last row also leaves the size wrong and is refused here.
    if (data.size() != needed) {
        ADD_FAILURE() << "PCX data gives " << data.size() << " bytes, expected " << needed;
        return std::nullopt;
    }
    bitmap.black.resize(static_cast<std::size_t>(bitmap.width) * bitmap.height);
    for (int y = 0; y < bitmap.height; ++y)
        for (int x = 0; x < bitmap.width; ++x) {
            const bool set = (data[static_cast<std::size_t>(y) * bpl + x / 8] >> (7 - x % 8)) & 1;
            // A set bit is black only if palette entry 1 is black; otherwise clear bits are black.
            bitmap.black[static_cast<std::size_t>(y) * bitmap.width + x] = set == setIsBlack;
        }
    return bitmap;
}

// Writes the file to a temporary directory and has Python decode it. The script prints the format,
// the width, the height, then one line of '0'/'1' per row. Raw bit values are reported without
// applying the palette.
std::optional<Bitmap> decodePcxBitsWithPillow(const QByteArray& pcx)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("image.pcx"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(pcx) != pcx.size()) {
        ADD_FAILURE() << "cannot write the PCX for Pillow";
        return std::nullopt;
    }
    file.close();
    const QString script = QStringLiteral(
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.open(sys.argv[1])\n"
        "im.load()\n"
        "w, h = im.size\n"
        "px = im.load()\n"
        "out = [im.format, str(w), str(h)]\n"
        "for y in range(h):\n"
        "    out.append(''.join('1' if px[x, y] else '0' for x in range(w)))\n"
        "print('\\n'.join(out))\n");
    const auto output = runProgram(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), script, path});
    if (!output) {
        ADD_FAILURE() << "Pillow could not decode the PCX (is python3-pil installed?)";
        return std::nullopt;
    }
    const QList<QByteArray> lines = output->trimmed().split('\n');
    // The first line must be "PCX" so that a file Pillow opened under another format is not
    // accepted.
    if (lines.size() < 3 || lines[0] != "PCX") {
        ADD_FAILURE() << "Pillow did not read the file as PCX";
        return std::nullopt;
    }
    Bitmap bits;
    bits.width = lines[1].toInt();
    bits.height = lines[2].toInt();
    // The row count must equal the reported height exactly, so truncated or extra output is
    // refused.
    if (lines.size() != 3 + bits.height) {
        ADD_FAILURE() << "Pillow output has the wrong number of rows";
        return std::nullopt;
    }
    for (int y = 0; y < bits.height; ++y) {
        const QByteArray& row = lines[3 + y];
        if (row.size() != bits.width) {
            ADD_FAILURE() << "Pillow row of the wrong width";
            return std::nullopt;
        }
        for (char c : row)
            bits.black.push_back(c == '1');
    }
    return bits;
}

// --- PPLA ---------------------------------------------------------------------------------

PplaParts splitPplaJob(const QByteArray& job)
{
    // At the first mismatch the parts found so far are returned, later fields stay empty, and
    // `wellFormed` stays false.
    PplaParts parts;
    const QByteArray head = "\x02n\r\n\x02M";
    if (!job.startsWith(head))
        return parts;
    // Starting at the letter keeps it in `heightCommand`, as in "M0500".
    qsizetype at = head.size() - 1; // the "M"
    qsizetype eol = job.indexOf("\r\n", at);
    parts.heightCommand = job.mid(at, eol - at);
    const QByteArray fixed = "\r\n\x02O0026\r\n\x02V0\r\n\x02";
    // The bytes between the height and width commands must match exactly.
    if (job.mid(eol, fixed.size()) != fixed)
        return parts;
    at = eol + fixed.size();
    eol = job.indexOf("\r\n", at);
    parts.widthCommand = job.mid(at, eol - at);
    const QByteArray beforePcx = "\r\n\x01" "D\r\n\x02ICPgfx0\r\n";
    if (job.mid(eol, beforePcx.size()) != beforePcx)
        return parts;
    const qsizetype pcxStart = eol + beforePcx.size();
    const QByteArray afterPcx = "\x02L\r\nD11\r\nA2\r\n";
    // The trailer is searched from the end, so bytes in the binary PCX data that happen to equal
    // it are not taken for the end of the image.
    const qsizetype pcxEnd = job.lastIndexOf(afterPcx);
    if (pcxEnd < pcxStart)
        return parts;
    parts.pcx = job.mid(pcxStart, pcxEnd - pcxStart);
    at = pcxEnd + afterPcx.size();
    eol = job.indexOf("\r\n", at);
    parts.recordLine = job.mid(at, eol - at);
    // `wellFormed` is set only here, when everything after the record line matches the fixed
    // ending byte for byte.
    parts.wellFormed = job.mid(eol) == QByteArray("\r\nQ0001\r\n\x02" "E\r\n\x02xCGgfx0\r\n\x02Q\r\n");
    return parts;
}

// --- bitmaps ------------------------------------------------------------------------------

Bitmap thresholdImage(const QImage& image, int threshold)
{
    // For example, the pixel (100, 150, 200) gives a grey of 140.75, which rounds to 141 and is
    // white at the default threshold of 128.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    Bitmap b;
    b.width = rgb.width();
    b.height = rgb.height();
    b.black.resize(static_cast<std::size_t>(b.width) * b.height);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            const QRgb p = rgb.pixel(x, y);
            const double grey = 0.299 * qRed(p) + 0.587 * qGreen(p) + 0.114 * qBlue(p);
            b.black[static_cast<std::size_t>(y) * b.width + x] = std::round(grey) < threshold;
        }
    return b;
}

std::optional<Bitmap> readPgm(const QByteArray& pgm, int threshold)
{
    // "P5" width height maxval, separated by whitespace, then one byte per pixel.
    QList<QByteArray> tokens;
    qsizetype i = 0;
    // Collects the four header tokens, skipping whitespace and lines starting with '#'.
    while (tokens.size() < 4 && i < pgm.size()) {
        while (i < pgm.size() && std::isspace(static_cast<unsigned char>(pgm[i])))
            ++i;
        if (i < pgm.size() && pgm[i] == '#') {
            while (i < pgm.size() && pgm[i] != '\n')
                ++i;
            continue;
        }
        const qsizetype start = i;
        while (i < pgm.size() && !std::isspace(static_cast<unsigned char>(pgm[i])))
            ++i;
        tokens.append(pgm.mid(start, i - start));
    }
    // `i` stops on the whitespace that ends maxval; one byte past it the pixel data begins.
    ++i; // the single whitespace after maxval
    // Only maxval 255 is accepted, so each pixel is exactly one byte.
    if (tokens.size() != 4 || tokens[0] != "P5" || tokens[3] != "255") {
        ADD_FAILURE() << "not an 8-bit PGM";
        return std::nullopt;
    }
    Bitmap b;
    b.width = tokens[1].toInt();
    b.height = tokens[2].toInt();
    // Too few pixel bytes fail the test; extra bytes after the image are ignored.
    if (pgm.size() - i < static_cast<qsizetype>(b.width) * b.height) {
        ADD_FAILURE() << "short PGM";
        return std::nullopt;
    }
    for (qsizetype k = 0; k < static_cast<qsizetype>(b.width) * b.height; ++k)
        b.black.push_back(static_cast<std::uint8_t>(pgm[i + k]) < threshold);
    return b;
}

// Renders only page `page`: -f and -l name the same page, and -singlefile makes pdftoppm write
// `root` plus ".pgm" without a page suffix. The file is read into memory before the temporary
// directory is removed. Failures return std::nullopt without a test failure.
std::optional<QByteArray> pdftoppmGrey(const QByteArray& pdf, int page, int dpi)
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.pdf"));
    QFile file(in);
    if (!file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return std::nullopt;
    file.close();
    const QString root = dir.filePath(QStringLiteral("out"));
    const QStringList args = {QStringLiteral("-gray"), QStringLiteral("-r"), QString::number(dpi), QStringLiteral("-f"),
                              QString::number(page), QStringLiteral("-l"), QString::number(page),
                              QStringLiteral("-singlefile"), in, root};
    if (!runProgram(QStringLiteral("pdftoppm"), args))
        return std::nullopt;
    QFile out(root + QStringLiteral(".pgm"));
    if (!out.open(QIODevice::ReadOnly))
        return std::nullopt;
    return out.readAll();
}

QString compareWithEdgeTolerance(const Bitmap& actual, const Bitmap& reference, int* differing)
{
    // Only the common area is compared, so a difference in size is not reported.
    const int w = std::min(actual.width, reference.width);
    const int h = std::min(actual.height, reference.height);
    int count = 0;
    QString first;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (actual.at(x, y) == reference.at(x, y))
                continue;
            // `count` includes the tolerated edge dots as well as the violations.
            ++count;
            bool edge = false;
            // Searches the 3 x 3 neighbourhood in `reference` for the colour `actual` has here.
            // For example, actual black at (5,5) with reference white there but black at (6,5) is
            // tolerated.
            for (int dy = -1; dy <= 1 && !edge; ++dy)
                for (int dx = -1; dx <= 1 && !edge; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < reference.width && ny < reference.height
                        && reference.at(nx, ny) == actual.at(x, y))
                        edge = true;
                }
            // Only the first violation is described. An empty result means no violation, even when
            // `count` is non-zero.
            if (!edge && first.isEmpty())
                first = QStringLiteral("dot (%1,%2) is %3 but the reference has no %3 dot next to it")
                            .arg(x)
                            .arg(y)
                            .arg(actual.at(x, y) ? QStringLiteral("black") : QStringLiteral("white"));
        }
    if (differing)
        *differing = count;
    return first;
}

// --- inputs -------------------------------------------------------------------------------

QImage labelPattern(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    // The fixed seed makes the pattern identical on every run. `width` and `height` must be
    // positive, since they are used as modulo divisors.
    std::mt19937 rng(20240611);
    QPainter painter(&image);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::black);
    for (int i = 0; i < 40; ++i) {
        const int x = static_cast<int>(rng() % width), y = static_cast<int>(rng() % height);
        painter.drawRect(x, y, 1 + static_cast<int>(rng() % 60), 1 + static_cast<int>(rng() % 40));
    }
    // The painter is ended before the direct setPixel writes below.
    painter.end();
    // Bar-code-like stripes of 1 to 4 dots, single dots and a one-dot diagonal.
    for (int x = 10, k = 0; x < width / 2; x += 2 + k % 4, ++k)
        for (int y = std::max(0, height - 60); y < height - 10; ++y)
            if (k % 2 == 0)
                image.setPixel(x, y, qRgb(0, 0, 0));
    // These single dots continue the same random sequence, so they follow from the rectangles
    // drawn before them.
    for (int i = 0; i < 200; ++i)
        image.setPixel(static_cast<int>(rng() % width), static_cast<int>(rng() % height), qRgb(0, 0, 0));
    // The diagonal runs for min(width, height) dots from the top-left corner.
    for (int i = 0; i < std::min(width, height); ++i)
        image.setPixel(i, i, qRgb(0, 0, 0));
    return image;
}

// A negative `quality` leaves the writer's default. When writing fails, the test is marked failed
// and whatever reached the buffer is returned.
QByteArray encodeImage(const QImage& image, const char* format, int quality)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0)
        writer.setQuality(quality);
    EXPECT_TRUE(writer.write(image)) << format << ": " << writer.errorString().toStdString();
    return out;
}

// A resolution of 72 makes painter units equal points.
QByteArray writePdf(QSizeF pageSizePt, int pages, const std::function<void(QPainter&, int)>& draw)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setResolution(72);
        writer.setPageSize(QPageSize(pageSizePt, QPageSize::Point, QString(), QPageSize::ExactMatch));
        writer.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&writer);
        for (int p = 0; p < pages; ++p) {
            // A new page is started only between pages; the first page already exists.
            if (p > 0)
                writer.newPage();
            draw(painter, p);
        }
        painter.end();
    }
    return out;
}

namespace {

// A PDF file of the given objects (numbered from 1, the first is the catalog) with a
// correct cross-reference table.
QByteArray pdfOfObjects(const QList<QByteArray>& objects)
{
    QByteArray pdf = "%PDF-1.4\n";
    QList<qsizetype> offsets;
    for (const QByteArray& body : objects) {
        // The offset is taken before "N 0 obj", which is where the cross-reference table must
        // point.
        offsets.append(pdf.size());
        pdf += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    }
    const qsizetype xref = pdf.size();
    // Entry 0 is the head of the free list, so the table holds one entry more than there are
    // objects.
    pdf += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1) + " /Root 1 0 R >>\nstartxref\n"
           + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray stream(const QByteArray& dictionary, const QByteArray& data)
{
    // `/Length` counts only `data`, not the newline written before "endstream".
    return "<< " + dictionary + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

} // namespace

QByteArray minimalPdf(const QList<QSizeF>& pageSizesPt)
{
    // Page objects are numbered from 3 in list order; two sizes give the kids "3 0 R 4 0 R" and a
    // /Count of 2.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    QByteArray kids;
    for (qsizetype i = 0; i < pageSizesPt.size(); ++i)
        kids += QByteArray::number(3 + i) + " 0 R ";
    objects.append("<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pageSizesPt.size()) + " >>");
    for (const QSizeF& size : pageSizesPt)
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + QByteArray::number(size.width()) + " "
                       + QByteArray::number(size.height()) + "] >>");
    return pdfOfObjects(objects);
}

QByteArray selfContainingPageTreePdf()
{
    // The page tree's only kid is the page tree itself.
    return pdfOfObjects({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Parent 2 0 R /Kids [2 0 R 2 0 R] /Count 2 /MediaBox [0 0 200 200] >>"});
}

QByteArray nestedFormsPdf(int width, int depth)
{
    // Objects 1 to 4 are the catalog, the page tree, the page and its content stream. Form level L
    // becomes object 5 + L and refers to object 6 + L.
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R "
                              "/Resources << /XObject << /F 5 0 R >> >> >>",
                              stream({}, "/F Do")};
    for (int level = 0; level < depth; ++level) {
        const int self = 5 + level;
        // The last level draws a single filled square and refers to no further form.
        if (level + 1 == depth) {
            objects.append(stream("/Type /XObject /Subtype /Form /BBox [0 0 200 200]", "0 0 10 10 re f"));
            break;
        }
        // Each form draws the next one `width` times, slightly shifted: width^depth
        // drawings of the innermost one in all.
        QByteArray body;
        for (int i = 0; i < width; ++i)
            body += "q 0.5 0 0 0.5 " + QByteArray::number(i) + " " + QByteArray::number(i) + " cm /F Do Q ";
        objects.append(stream("/Type /XObject /Subtype /Form /BBox [0 0 200 200] /Resources << /XObject << /F "
                                  + QByteArray::number(self + 1) + " 0 R >> >>",
                              body));
    }
    return pdfOfObjects(objects);
}

std::optional<QByteArray> runProgram(const QString& program, const QStringList& args, const QByteArray& input,
                                     int timeoutMs)
{
    QProcess process;
    process.start(program, args);
    // Waits up to 10 seconds for the program to start.
    if (!process.waitForStarted(10000))
        return std::nullopt;
    if (!input.isEmpty())
        process.write(input);
    // Closing the write channel lets the program see end of input even when nothing was written.
    process.closeWriteChannel();
    // On timeout the process is killed and waited for, so it has ended before the QProcess is
    // destroyed.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return std::nullopt;
    }
    // A crash or a non-zero exit code gives std::nullopt. Only standard output is returned;
    // standard error is not read.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

} // namespace convtest
