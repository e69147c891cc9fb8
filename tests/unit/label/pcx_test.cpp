// The 1-bit PCX writer, checked byte by byte and through independent readers.
#include "label_test_support.h"

#include "label/pcx_encoder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

unsigned le16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8);
}

std::vector<std::uint8_t> data(const std::vector<std::uint8_t>& pcx)
{
    return {pcx.begin() + 128, pcx.end()};
}

// A one-row image whose dark pixels are given by the set bits of `pattern` (MSB first).
RgbaImage rowFromBits(int width, std::uint32_t pattern)
{
    RgbaImage img(width, 1);
    for (int x = 0; x < width; ++x)
        if (pattern & (0x80000000u >> x)) {
            auto* p = img.at(x, 0);
            p[0] = p[1] = p[2] = 0;
        }
    return img;
}

} // namespace

TEST(Pcx, HeaderAndPaletteForBothModes)
{
    for (bool invert : {true, false}) {
        const auto pcx = PcxEncoder::encodePcx1Bpp(RgbaImage(10, 3), invert, 128);
        ASSERT_GE(pcx.size(), 128u);
        EXPECT_EQ(pcx[0], 10);
        EXPECT_EQ(pcx[1], 5);
        EXPECT_EQ(pcx[2], 1);
        EXPECT_EQ(pcx[3], 1);
        EXPECT_EQ(le16(pcx, 4), 0u);
        EXPECT_EQ(le16(pcx, 6), 0u);
        EXPECT_EQ(le16(pcx, 8), 9u);
        EXPECT_EQ(le16(pcx, 10), 2u);
        EXPECT_EQ(le16(pcx, 12), 300u);
        EXPECT_EQ(le16(pcx, 14), 300u);
        const std::uint8_t e0 = invert ? 0 : 255, e1 = invert ? 255 : 0;
        EXPECT_EQ(std::vector<std::uint8_t>(pcx.begin() + 16, pcx.begin() + 22),
                  (std::vector<std::uint8_t>{e0, e0, e0, e1, e1, e1}));
        for (std::size_t i = 22; i < 64; ++i)
            EXPECT_EQ(pcx[i], 0) << i;
        EXPECT_EQ(pcx[64], 0);
        EXPECT_EQ(pcx[65], 1);
        EXPECT_EQ(le16(pcx, 66), 2u);
        EXPECT_EQ(le16(pcx, 68), 1u);
        for (std::size_t i = 70; i < 128; ++i)
            EXPECT_EQ(pcx[i], 0) << i;
    }
}

TEST(Pcx, LineLayoutAndBitSense)
{
    // 10 pixels, invert: 2 bytes per line, the last 6 bits keep their start value 1.
    // Dark at x = 0 and x = 9: 0111 1111 / 1011 1111 (both below 0xC0: no counts).
    const auto inv = data(PcxEncoder::encodePcx1Bpp(rowFromBits(10, 0x80400000u), true, 128));
    EXPECT_EQ(inv, (std::vector<std::uint8_t>{0x7F, 0xBF}));
    // Same row, not inverted: 1000 0000 / 0100 0000.
    const auto plain = data(PcxEncoder::encodePcx1Bpp(rowFromBits(10, 0x80400000u), false, 128));
    EXPECT_EQ(plain, (std::vector<std::uint8_t>{0x80, 0x40}));
    // 17 pixels: 3 data bytes and a 4th that is always 0; all white with invert.
    const auto pcx17 = PcxEncoder::encodePcx1Bpp(RgbaImage(17, 2), true, 128);
    EXPECT_EQ(le16(pcx17, 66), 4u);
    EXPECT_EQ(data(pcx17), (std::vector<std::uint8_t>{0xC3, 0xFF, 0x00, 0xC3, 0xFF, 0x00}));
}

TEST(Pcx, RunLengthExamples)
{
    // A white line of 100 bytes: run 63 then run 37.
    EXPECT_EQ(data(PcxEncoder::encodePcx1Bpp(RgbaImage(800, 1), true, 128)),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0xE5, 0xFF}));
    // A single byte at or above 0xC0 needs a count, one below does not (pad byte follows).
    EXPECT_EQ(data(PcxEncoder::encodePcx1Bpp(rowFromBits(8, 0xC5000000u), false, 128)),
              (std::vector<std::uint8_t>{0xC1, 0xC5, 0x00}));
    EXPECT_EQ(data(PcxEncoder::encodePcx1Bpp(rowFromBits(8, 0x7F000000u), false, 128)),
              (std::vector<std::uint8_t>{0x7F, 0x00}));
    // Runs stop at the end of each line even when the next line starts the same.
    EXPECT_EQ(data(PcxEncoder::encodePcx1Bpp(RgbaImage(16, 2, 0, 0, 0), false, 128)),
              (std::vector<std::uint8_t>{0xC2, 0xFF, 0xC2, 0xFF}));
}

TEST(Pcx, ThresholdUsesRoundedGreyAndIgnoresAlpha)
{
    struct Case {
        std::uint8_t r, g, b, a;
        int threshold;
        bool dark;
    };
    const std::vector<Case> cases = {
        {127, 127, 127, 255, 128, true},
        {128, 128, 128, 255, 128, false},
        {0, 0, 0, 0, 128, true},       // transparent black is still dark
        {255, 255, 255, 0, 128, false},
        {255, 0, 0, 255, 77, true},    // grey 76.245 -> 76
        {255, 0, 0, 255, 76, false},
        {0, 0, 255, 255, 30, true},    // grey 29.07 -> 29
        {0, 0, 255, 255, 29, false},
        {0, 1, 0, 255, 1, false},      // grey 0.587 rounds up to 1
    };
    for (const auto& c : cases) {
        const auto bytes = data(PcxEncoder::encodePcx1Bpp(RgbaImage(1, 1, c.r, c.g, c.b, c.a), true, c.threshold));
        // One data byte and the zero pad byte; a white 0xFF needs a run count.
        const std::vector<std::uint8_t> expected = c.dark ? std::vector<std::uint8_t>{0x7F, 0x00}
                                                          : std::vector<std::uint8_t>{0xC1, 0xFF, 0x00};
        EXPECT_EQ(bytes, expected) << int(c.r) << "," << int(c.g) << "," << int(c.b) << " < " << c.threshold;
    }
}

TEST(Pcx, HalfwayGreysFollowTheDoubleFormula)
{
    // Exact halves (grey ending in .5) are where the double sum decides the rounding.
    const RgbaImage img = labeltest::boundaryColours(500, 60000);
    for (int threshold : {60, 128, 200}) {
        const auto pcx = PcxEncoder::encodePcx1Bpp(img, false, threshold);
        // Decode the run-length data back to lines.
        const int lineBytes = PcxEncoder::bytesPerLine(img.width);
        std::vector<std::uint8_t> lines;
        for (std::size_t i = 128; i < pcx.size();) {
            if (pcx[i] >= 0xC0) {
                lines.insert(lines.end(), pcx[i] & 0x3F, pcx[i + 1]);
                i += 2;
            } else {
                lines.push_back(pcx[i++]);
            }
        }
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(lineBytes) * img.height);
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                const auto* p = img.at(x, y);
                const bool dark = std::round((0.299 * p[0] + 0.587 * p[1]) + 0.114 * p[2]) < threshold;
                const bool bit = lines[static_cast<std::size_t>(y) * lineBytes + x / 8] & (0x80 >> (x % 8));
                ASSERT_EQ(bit, dark) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]) << " < " << threshold;
            }
    }
}

TEST(Pcx, InvalidImagesAreRefused)
{
    EXPECT_THROW(PcxEncoder::encodePcx1Bpp(RgbaImage(), true, 128), std::invalid_argument);
    EXPECT_THROW(PcxEncoder::encodePcx1Bpp(RgbaImage(70000, 1), true, 128), std::invalid_argument);
}

namespace {

// Reads a PCX file with an independent tool and returns one byte per pixel
// (0 black, 255 white), or nothing when no reader is available.
struct ReaderResult {
    bool available = false;
    int width = 0, height = 0;
    QByteArray grey;
};

QString python()
{
    // The system interpreter has the distribution's Pillow; an interpreter found first on
    // PATH may not.
    if (QFileInfo::exists("/usr/bin/python3"))
        return "/usr/bin/python3";
    return QStandardPaths::findExecutable("python3");
}

ReaderResult readWithPillow(const QString& path)
{
    ReaderResult r;
    const QString py = python();
    if (py.isEmpty())
        return r;
    QProcess p;
    p.start(py, {"-c",
                 "import sys\n"
                 "from PIL import Image\n"
                 "im = Image.open(sys.argv[1])\n"
                 "assert im.format == 'PCX', im.format\n"
                 "im = im.convert('L')\n"
                 "sys.stdout.write('%d %d\\n' % im.size)\n"
                 "sys.stdout.flush()\n"
                 "sys.stdout.buffer.write(im.tobytes())\n",
                 path});
    if (!p.waitForFinished(30000))
        return r;
    if (p.exitCode() != 0) {
        if (p.readAllStandardError().contains("No module named 'PIL'"))
            return r;
        ADD_FAILURE() << "Pillow failed to read the PCX file";
        return r;
    }
    const QByteArray out = p.readAllStandardOutput();
    const int nl = out.indexOf('\n');
    const QList<QByteArray> dims = out.left(nl).split(' ');
    r.available = true;
    r.width = dims.value(0).toInt();
    r.height = dims.value(1).toInt();
    r.grey = out.mid(nl + 1);
    return r;
}

ReaderResult readWithImageMagick(const QString& path, int width, int height)
{
    ReaderResult r;
    QString tool = QStandardPaths::findExecutable("convert-im6.q16");
    if (tool.isEmpty())
        tool = QStandardPaths::findExecutable("convert");
    if (tool.isEmpty())
        return r;
    QProcess p;
    p.start(tool, {"pcx:" + path, "-colorspace", "gray", "-depth", "8", "gray:-"});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        ADD_FAILURE() << "ImageMagick failed to read the PCX file: " << p.readAllStandardError().toStdString();
        return r;
    }
    r.available = true;
    r.width = width;
    r.height = height;
    r.grey = p.readAllStandardOutput();
    return r;
}

} // namespace

TEST(Pcx, IndependentReadersSeeTheSamePixels)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::mt19937 rng(99);
    struct Size {
        int w, h;
    };
    bool anyReader = false;
    for (const Size s : {Size{1, 1}, Size{10, 3}, Size{17, 5}, Size{64, 64}, Size{203, 97}}) {
        const RgbaImage img = labeltest::randomImage(rng, s.w, s.h, s.w > 20);
        const auto pcx = PcxEncoder::encodePcx1Bpp(img, true, 128);
        const QString path = dir.filePath(QString("img_%1x%2.pcx").arg(s.w).arg(s.h));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(pcx.data()), static_cast<qint64>(pcx.size()));
        f.close();

        QByteArray expected;
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                const auto* p = img.at(x, y);
                const bool dark = std::round((0.299 * p[0] + 0.587 * p[1]) + 0.114 * p[2]) < 128;
                expected.append(static_cast<char>(dark ? 0 : 255));
            }
        // Pillow reads a set bit as white, which is what our inverted palette says.
        const ReaderResult pil = readWithPillow(path);
        if (pil.available) {
            anyReader = true;
            EXPECT_EQ(pil.width, s.w);
            EXPECT_EQ(pil.height, s.h);
            EXPECT_TRUE(pil.grey == expected) << "Pillow " << s.w << "x" << s.h;
        }
        // ImageMagick ignores the palette of 1-bit files and shows a set bit as black, so
        // it must see exactly the negative of the image.
        const ReaderResult im = readWithImageMagick(path, s.w, s.h);
        if (im.available) {
            anyReader = true;
            QByteArray negative = expected;
            for (char& c : negative)
                c = static_cast<char>(255 - static_cast<unsigned char>(c));
            EXPECT_TRUE(im.grey == negative) << "ImageMagick " << s.w << "x" << s.h;
        }
    }
    if (!anyReader)
        GTEST_SKIP() << "neither Pillow nor ImageMagick is installed";
}
