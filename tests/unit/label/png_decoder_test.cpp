// The quick PNG decoder against Qt's codec: same pixels where it decodes, a clean refusal
// (and no reading out of bounds) everywhere else.
#include "label_test_support.h"

#include "label/png_decoder.h"
#include "support/test_util.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <zlib.h>

namespace {

std::optional<RgbaImage> quick(const QByteArray& png)
{
    return PngDecoder::decodeCommon(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                    static_cast<std::size_t>(png.size()));
}

// What Qt makes of the file, as straight RGBA.
std::vector<std::uint8_t> qtPixels(const QByteArray& png, int* w = nullptr, int* h = nullptr)
{
    QImage img;
    EXPECT_TRUE(img.loadFromData(png, "PNG"));
    img = img.convertToFormat(QImage::Format_RGBA8888);
    std::vector<std::uint8_t> out;
    for (int y = 0; y < img.height(); ++y)
        out.insert(out.end(), img.constScanLine(y), img.constScanLine(y) + img.width() * 4);
    if (w)
        *w = img.width();
    if (h)
        *h = img.height();
    return out;
}

QByteArray pngFromQt(const QImage& img)
{
    QByteArray bytes;
    QBuffer buf(&bytes);
    buf.open(QIODevice::WriteOnly);
    EXPECT_TRUE(img.save(&buf, "PNG"));
    return bytes;
}

QImage randomQImage(std::mt19937& rng, int w, int h, QImage::Format format, bool blocky)
{
    const RgbaImage px = labeltest::randomImage(rng, w, h, blocky);
    QImage img(px.pixels.data(), w, h, w * 4, QImage::Format_RGBA8888);
    return img.convertToFormat(format).copy(); // own the pixels: px goes away here
}

void expectSameAsQt(const QByteArray& png, const std::string& what)
{
    const auto mine = quick(png);
    ASSERT_TRUE(mine.has_value()) << what;
    int w = 0, h = 0;
    const auto expected = qtPixels(png, &w, &h);
    EXPECT_EQ(mine->width, w) << what;
    EXPECT_EQ(mine->height, h) << what;
    EXPECT_TRUE(mine->pixels == expected) << what;
}

QByteArray chunk(const char* type, const QByteArray& body)
{
    QByteArray c;
    const quint32 len = static_cast<quint32>(body.size());
    c.append(char(len >> 24)).append(char(len >> 16)).append(char(len >> 8)).append(char(len));
    const QByteArray typed = QByteArray(type, 4) + body;
    c.append(typed);
    const auto crc = static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), static_cast<uInt>(typed.size())));
    c.append(char(crc >> 24)).append(char(crc >> 16)).append(char(crc >> 8)).append(char(crc));
    return c;
}

struct Chunk {
    QByteArray type;
    QByteArray body;
};

std::vector<Chunk> chunks(const QByteArray& png)
{
    std::vector<Chunk> out;
    for (int pos = 8; pos + 12 <= png.size();) {
        const quint32 len = (quint32(quint8(png[pos])) << 24) | (quint32(quint8(png[pos + 1])) << 16)
            | (quint32(quint8(png[pos + 2])) << 8) | quint8(png[pos + 3]);
        out.push_back({png.mid(pos + 4, 4), png.mid(pos + 8, static_cast<int>(len))});
        pos += 12 + static_cast<int>(len);
    }
    return out;
}

// The same file with its image data re-cut into chunks of `piece` bytes and, optionally,
// an ancillary text chunk before the data.
QByteArray recut(const QByteArray& png, int piece, bool withText)
{
    QByteArray data;
    QByteArray out = png.left(8);
    bool dataWritten = false;
    for (const auto& c : chunks(png)) {
        if (c.type == "IDAT") {
            data += c.body;
            continue;
        }
        if (!data.isEmpty() && !dataWritten) {
            for (int i = 0; i < data.size(); i += piece)
                out += chunk("IDAT", data.mid(i, piece));
            dataWritten = true;
        }
        if (withText && c.type == "IEND")
            out += chunk("tEXt", QByteArray("Comment\0label", 13));
        if (withText && c.type == "IHDR") {
            out += chunk(c.type.constData(), c.body);
            out += chunk("tEXt", QByteArray("Title\0x", 7));
            continue;
        }
        out += chunk(c.type.constData(), c.body);
    }
    return out;
}

QString tool(const char* name)
{
    return QStandardPaths::findExecutable(name);
}

int paethPredictor(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

// A PNG written here with the given filter type on each line (line index -> 0..4), so that
// every filter is exercised on purpose. `samples` holds width * channels bytes per line.
QByteArray writePng(const std::vector<std::uint8_t>& samples, int w, int h, int colourType, int (*filterFor)(int))
{
    const int bpp = colourType == 0 ? 1 : colourType == 4 ? 2 : colourType == 2 ? 3 : 4;
    const int stride = w * bpp;
    QByteArray raw;
    for (int y = 0; y < h; ++y) {
        const int f = filterFor(y);
        raw.append(char(f));
        const std::uint8_t* cur = samples.data() + static_cast<std::size_t>(y) * stride;
        const std::uint8_t* up = y > 0 ? cur - stride : nullptr;
        for (int i = 0; i < stride; ++i) {
            const int left = i >= bpp ? cur[i - bpp] : 0;
            const int above = up ? up[i] : 0;
            const int upLeft = up && i >= bpp ? up[i - bpp] : 0;
            const int predictor = f == 1 ? left : f == 2 ? above : f == 3 ? (left + above) / 2
                                 : f == 4 ? paethPredictor(left, above, upLeft) : 0;
            raw.append(char((cur[i] - predictor) & 0xFF));
        }
    }
    QByteArray header(13, '\0');
    header[0] = char(w >> 24); header[1] = char(w >> 16); header[2] = char(w >> 8); header[3] = char(w);
    header[4] = char(h >> 24); header[5] = char(h >> 16); header[6] = char(h >> 8); header[7] = char(h);
    header[8] = 8;
    header[9] = char(colourType);
    // qCompress prefixes the zlib stream with a 4-byte length.
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", qCompress(raw, 6).mid(4))
        + chunk("IEND", {});
}

} // namespace

TEST(PngDecoder, SamePixelsAsQtForEveryCommonLayout)
{
    std::mt19937 rng(21);
    struct Layout {
        QImage::Format format;
        const char* name;
    };
    const std::vector<Layout> layouts = {
        {QImage::Format_RGB32, "RGB"},
        {QImage::Format_ARGB32, "RGBA"},
        {QImage::Format_RGBA8888, "RGBA8888"},
        {QImage::Format_Grayscale8, "grey"},
    };
    const std::vector<std::pair<int, int>> sizes = {{1, 1}, {2, 3}, {13, 7}, {300, 200}, {799, 40}};
    for (const auto& layout : layouts)
        for (const auto& [w, h] : sizes)
            for (bool blocky : {false, true}) {
                const QByteArray png = pngFromQt(randomQImage(rng, w, h, layout.format, blocky));
                expectSameAsQt(png, std::string(layout.name) + " " + std::to_string(w) + "x" + std::to_string(h));
            }
}

TEST(PngDecoder, DataCutIntoTinyChunksAndExtraChunksDecodeTheSame)
{
    std::mt19937 rng(8);
    const QByteArray png = pngFromQt(randomQImage(rng, 37, 23, QImage::Format_ARGB32, false));
    ASSERT_GT(chunks(png).size(), 2u);
    for (int piece : {1, 2, 3, 7, 1000})
        expectSameAsQt(recut(png, piece, piece == 3), "pieces of " + std::to_string(piece));
}

TEST(PngDecoder, EveryFilterTypeInEveryColourType)
{
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> byte(0, 255);
    int (*const everyLine[])(int) = {
        [](int) { return 0; }, [](int) { return 1; }, [](int) { return 2; }, [](int) { return 3; },
        [](int) { return 4; }, [](int y) { return y % 5; },
    };
    // Noise, and runs of one pixel with rows that repeat in part: the runs give the filters
    // the stretches where a pixel equals its neighbours (left, above, above-left), which
    // decoders may take in larger steps, next to stretches where they differ.
    std::uniform_int_distribution<int> runLength(1, 40);
    constexpr int kColourTypes[] = {0, 2, 4, 6};
    for (int kind = 0; kind < 8; ++kind) {
        const bool runs = kind >= 4;
        const int colourType = kColourTypes[kind % 4];
        const int bpp = colourType == 0 ? 1 : colourType == 4 ? 2 : colourType == 2 ? 3 : 4;
        const int w = runs ? 61 : 23, h = runs ? 17 : 11;
        std::vector<std::uint8_t> samples(static_cast<std::size_t>(w) * h * bpp);
        if (!runs) {
            for (auto& v : samples)
                v = static_cast<std::uint8_t>(byte(rng));
        } else {
            const auto rowBytes = static_cast<std::size_t>(w) * bpp;
            for (std::size_t i = 0; i < samples.size();) {
                if (i >= rowBytes && i % rowBytes == 0 && byte(rng) < 96) { // a row like the one above
                    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(i - rowBytes), rowBytes,
                                samples.begin() + static_cast<std::ptrdiff_t>(i));
                    i += rowBytes;
                    continue;
                }
                std::uint8_t px[4];
                for (auto& v : px)
                    v = byte(rng) < 128 ? 255 : static_cast<std::uint8_t>(byte(rng));
                for (int n = runLength(rng); n > 0 && i < samples.size(); --n, i += static_cast<std::size_t>(bpp))
                    std::copy_n(px, bpp, samples.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        for (std::size_t f = 0; f < std::size(everyLine); ++f) {
            const QByteArray png = writePng(samples, w, h, colourType, everyLine[f]);
            const std::string what = std::string(runs ? "runs, " : "noise, ") + "colour type " + std::to_string(colourType)
                + " filters " + std::to_string(f);
            expectSameAsQt(png, what);
            // And the pixels are the samples themselves.
            const auto mine = quick(png);
            ASSERT_TRUE(mine.has_value()) << what;
            for (int i = 0; i < w * h; ++i) {
                const std::uint8_t* s = samples.data() + static_cast<std::size_t>(i) * bpp;
                const std::uint8_t* p = mine->pixels.data() + static_cast<std::size_t>(i) * 4;
                const bool grey = colourType == 0 || colourType == 4;
                ASSERT_EQ(p[0], s[0]) << what;
                ASSERT_EQ(p[1], grey ? s[0] : s[1]) << what;
                ASSERT_EQ(p[2], grey ? s[0] : s[2]) << what;
                ASSERT_EQ(p[3], colourType == 4 ? s[1] : colourType == 6 ? s[3] : 255) << what;
            }
        }
    }
}

TEST(PngDecoder, FilesFromOtherWriters)
{
    const QString im = tool("convert-im6.q16").isEmpty() ? tool("convert") : tool("convert-im6.q16");
    const QString py = QFileInfo::exists("/usr/bin/python3") ? "/usr/bin/python3" : tool("python3");
    QTemporaryDir dir;
    std::mt19937 rng(4);
    const QString source = dir.filePath("source.png");
    ASSERT_TRUE(randomQImage(rng, 61, 29, QImage::Format_ARGB32, false).save(source, "PNG"));
    int produced = 0;
    if (!im.isEmpty()) {
        struct Kind {
            int colourType;
            QStringList args;
        };
        const std::vector<Kind> kinds = {
            {6, {"-define", "png:color-type=6"}},
            {2, {"-alpha", "off", "-define", "png:color-type=2"}},
            {0, {"-colorspace", "gray", "-alpha", "off", "-define", "png:color-type=0"}},
            {4, {"-colorspace", "gray", "-define", "png:color-type=4"}},
        };
        for (const Kind& kind : kinds) {
            const QString out = dir.filePath(QString("im_%1.png").arg(kind.colourType));
            QProcess p;
            p.start(im, QStringList{source} + kind.args + QStringList{"-define", "png:bit-depth=8", out});
            p.waitForFinished(30000);
            ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
            const QByteArray png = testutil::readFile(out);
            ASSERT_GT(png.size(), 26);
            EXPECT_EQ(quint8(png[25]), kind.colourType);
            ++produced;
            expectSameAsQt(png, "ImageMagick colour type " + std::to_string(kind.colourType));
        }
    }
    if (!py.isEmpty()) {
        for (const char* mode : {"L", "LA", "RGB", "RGBA"}) {
            const QString out = dir.filePath(QString("pil_%1.png").arg(mode));
            QProcess p;
            p.start(py, {"-c", "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).convert(sys.argv[2]).save(sys.argv[3], optimize=True)",
                         source, mode, out});
            p.waitForFinished(30000);
            if (p.exitCode() != 0)
                continue;
            ++produced;
            expectSameAsQt(testutil::readFile(out), std::string("Pillow ") + mode);
        }
    }
    if (produced == 0)
        GTEST_SKIP() << "neither ImageMagick nor Pillow is installed";
}

TEST(PngDecoder, OtherLayoutsAreLeftToTheGeneralCodec)
{
    std::mt19937 rng(2);
    // Palette, 16 bits per channel and 1 bit per pixel: Qt reads them, the quick path declines.
    const QImage base = randomQImage(rng, 20, 10, QImage::Format_ARGB32, true);
    for (QImage::Format f : {QImage::Format_Indexed8, QImage::Format_RGBA64, QImage::Format_Mono}) {
        const QByteArray png = pngFromQt(base.convertToFormat(f));
        EXPECT_FALSE(quick(png).has_value()) << int(f);
        QImage check;
        EXPECT_TRUE(check.loadFromData(png, "PNG"));
    }
    // A colour-key transparency chunk changes alpha: declined too.
    const QByteArray rgb = pngFromQt(base.convertToFormat(QImage::Format_RGB32));
    QByteArray withKey;
    for (const auto& c : chunks(rgb)) {
        if (c.type == "IDAT" && !withKey.contains("tRNS"))
            withKey += chunk("tRNS", QByteArray("\0\1\0\2\0\3", 6));
        withKey += chunk(c.type.constData(), c.body);
    }
    withKey.prepend(rgb.left(8));
    ASSERT_TRUE(quick(recut(rgb, 1000, false)).has_value());
    EXPECT_FALSE(quick(withKey).has_value());
    // Interlaced files (made by hand: same header with the interlace flag) are declined.
    QByteArray interlaced = rgb.left(8);
    for (const auto& c : chunks(rgb)) {
        QByteArray body = c.body;
        if (c.type == "IHDR")
            body[12] = 1;
        interlaced += chunk(c.type.constData(), body);
    }
    EXPECT_FALSE(quick(interlaced).has_value());
    // Not a PNG at all.
    EXPECT_FALSE(quick(QByteArray("BM this is not a png at all, not even close to one")).has_value());
    EXPECT_FALSE(quick(QByteArray()).has_value());
}

TEST(PngDecoder, DamagedFilesAreRefusedWithoutReadingOutOfBounds)
{
    std::mt19937 rng(6);
    const QByteArray png = pngFromQt(randomQImage(rng, 19, 11, QImage::Format_ARGB32, false));
    ASSERT_TRUE(quick(png).has_value());
    // Every truncation loses IEND: refused. Each copy is its own allocation, so reading
    // past the end would be caught by the address sanitizer.
    for (int len = 0; len < png.size(); ++len) {
        std::vector<std::uint8_t> cut(png.begin(), png.begin() + len);
        EXPECT_FALSE(PngDecoder::decodeCommon(cut.data(), cut.size()).has_value()) << len;
    }
    // A flipped bit in any critical chunk breaks its CRC: refused.
    const int idat = png.indexOf("IDAT");
    for (int at : {12, 20, idat + 4, idat + 10, static_cast<int>(png.size()) - 6}) {
        QByteArray bad = png;
        bad[at] = char(bad[at] ^ 0x10);
        EXPECT_FALSE(quick(bad).has_value()) << at;
    }
    // Correct CRCs around broken compressed data or too little data: refused, no crash.
    QByteArray broken = png.left(8);
    QByteArray shortData = png.left(8);
    for (const auto& c : chunks(png)) {
        if (c.type == "IDAT") {
            QByteArray body = c.body;
            for (int i = 2; i < body.size(); i += 3)
                body[i] = char(0xFF);
            broken += chunk("IDAT", body);
            shortData += chunk("IDAT", c.body.left(c.body.size() / 2));
        } else {
            broken += chunk(c.type.constData(), c.body);
            shortData += chunk(c.type.constData(), c.body);
        }
    }
    EXPECT_FALSE(quick(broken).has_value());
    EXPECT_FALSE(quick(shortData).has_value());
}
