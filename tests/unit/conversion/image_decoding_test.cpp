// Image files to label pixels: whichever decoder takes a file (the quick PNG decoder or Qt's
// readers) and whether the painter is skipped, the pixels come out the same.
#include "conversion/image_decoding.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <gtest/gtest.h>

#include <cstring>

#include <zlib.h>

namespace {

using imagedecoding::DecodeError;

QByteArray encoded(const QImage& image, const char* format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(QImageWriter(&buffer, format).write(image)) << format;
    return out;
}

// Text, a gradient and shapes, with translucent parts when `alpha` (anti-aliased edges
// over transparency, as label software draws them).
QImage picture(QImage::Format format, bool alpha)
{
    QImage img(61, 37, format);
    img.fill(alpha ? Qt::transparent : Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 61, 0);
    g.setColorAt(0, QColor(255, 0, 0, alpha ? 40 : 255));
    g.setColorAt(1, QColor(0, 0, 255, 255));
    p.fillRect(0, 20, 61, 17, g);
    p.setPen(QPen(QColor(0, 0, 0, alpha ? 160 : 255), 2));
    p.drawEllipse(QPointF(30, 12), 20, 9);
    p.drawText(4, 14, QStringLiteral("Ab9"));
    p.end();
    return img;
}

std::vector<std::uint8_t> rgbaOf(const QImage& image)
{
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    std::vector<std::uint8_t> out;
    for (int y = 0; y < rgba.height(); ++y)
        out.insert(out.end(), rgba.constScanLine(y), rgba.constScanLine(y) + rgba.width() * 4);
    return out;
}

// The codec's own result, the reference every fast path must meet.
std::vector<std::uint8_t> codecOverWhite(const QByteArray& file)
{
    return rgbaOf(imagedecoding::overWhite(QImage::fromData(file)));
}

struct FileCase {
    const char* name;
    QByteArray file;
    QByteArray format; // what decodeRgba must report
    bool quick;        // the quick PNG decoder takes it
};

std::vector<FileCase> files()
{
    QImage palette = picture(QImage::Format_RGB32, false).convertToFormat(QImage::Format_Indexed8);
    QImage grey16 = picture(QImage::Format_RGB32, false).convertToFormat(QImage::Format_Grayscale16);
    return {
        {"RGBA PNG", encoded(picture(QImage::Format_ARGB32, true), "png"), "png", true},
        {"opaque RGB PNG", encoded(picture(QImage::Format_RGB32, false), "png"), "png", true},
        {"palette PNG", encoded(palette, "png"), "png", false},
        {"16-bit grey PNG", encoded(grey16, "png"), "png", false},
        {"24-bit BMP", encoded(picture(QImage::Format_RGB888, false), "bmp"), "bmp", false},
        {"32-bit BMP with alpha", encoded(picture(QImage::Format_ARGB32, true), "bmp"), "bmp", false},
        {"8-bit BMP", encoded(palette, "bmp"), "bmp", false},
    };
}

TEST(ImageDecoding, EveryDecoderGivesTheCodecsPixels)
{
    for (const FileCase& c : files()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(imagedecoding::quickPng(c.file).has_value(), c.quick);

        const auto decoded = imagedecoding::decodeRgba(c.file);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->format, c.format);
        EXPECT_EQ(decoded->pixels.pixels, rgbaOf(QImage::fromData(c.file)));

        // Over white: the quick decoder and the skipped painter meet the painter's result.
        const auto flat = imagedecoding::decodeOverWhite(c.file);
        ASSERT_TRUE(flat.has_value());
        EXPECT_EQ(flat->pixels, codecOverWhite(c.file));
        EXPECT_EQ(imagedecoding::rgbaOverWhite(QImage::fromData(c.file)).pixels, codecOverWhite(c.file));
    }
}

TEST(ImageDecoding, TranslucentPixelsAreBlendedNotDropped)
{
    // Half-transparent black over white is a mid grey, fully transparent red is white.
    QImage img(2, 1, QImage::Format_ARGB32);
    img.setPixel(0, 0, qRgba(0, 0, 0, 128));
    img.setPixel(1, 0, qRgba(255, 0, 0, 0));
    const auto flat = imagedecoding::decodeOverWhite(encoded(img, "png"));
    ASSERT_TRUE(flat.has_value());
    EXPECT_NEAR(flat->pixels[0], 127, 1);
    EXPECT_EQ(flat->pixels[3], 255);
    EXPECT_EQ(std::vector<std::uint8_t>(flat->pixels.begin() + 4, flat->pixels.end()),
              (std::vector<std::uint8_t>{255, 255, 255, 255}));
    // Without flattening the colour of the transparent pixel is kept.
    const auto straight = imagedecoding::decodeRgba(encoded(img, "png"));
    ASSERT_TRUE(straight.has_value());
    EXPECT_EQ(straight->pixels.pixels[4], 255);
    EXPECT_EQ(straight->pixels.pixels[7], 0);
}

// A PNG whose header claims `w` x `h`, with the pixel data of a small picture behind it.
QByteArray pngHeaderOnly(quint32 w, quint32 h)
{
    QByteArray png = encoded(picture(QImage::Format_RGB32, false), "png");
    auto put = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    };
    put(16, w);
    put(20, h);
    // The header's checksum (CRC-32 of type and data), so that readers believe the size.
    quint32 crc = 0xffffffffu;
    for (int i = 12; i < 29; ++i) {
        crc ^= static_cast<quint8>(png[i]);
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    put(29, crc ^ 0xffffffffu);
    return png;
}

void putBe32(QByteArray& out, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((v >> (24 - 8 * i)) & 0xff));
}

void appendChunk(QByteArray& png, const char* type, const QByteArray& body)
{
    putBe32(png, static_cast<quint32>(body.size()));
    const QByteArray typed = QByteArray(type, 4) + body;
    png += typed;
    putBe32(png, static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), static_cast<uInt>(typed.size()))));
}

// A PNG of the given header whose image data is `raw` (filter bytes and samples) deflated.
QByteArray pngWithData(quint32 w, quint32 h, int depth, int colourType, bool interlaced, const QByteArray& raw)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    putBe32(header, w);
    putBe32(header, h);
    header += static_cast<char>(depth);
    header += static_cast<char>(colourType);
    header += '\0';
    header += '\0';
    header += static_cast<char>(interlaced ? 1 : 0);
    appendChunk(png, "IHDR", header);
    QByteArray zdata(static_cast<qsizetype>(compressBound(static_cast<uLong>(raw.size()))), '\0');
    uLongf zsize = static_cast<uLongf>(zdata.size());
    compress2(reinterpret_cast<Bytef*>(zdata.data()), &zsize, reinterpret_cast<const Bytef*>(raw.constData()),
              static_cast<uLong>(raw.size()), 9);
    zdata.resize(static_cast<qsizetype>(zsize));
    appendChunk(png, "IDAT", zdata);
    appendChunk(png, "IEND", {});
    return png;
}

TEST(ImageDecoding, ImageDataPastWhatTheHeaderNeedsIsRefusedBeforeAnyCodecInflatesIt)
{
    // Kinds the quick decoder leaves to the codec: 16-bit grey (a line is 1 + 2 bytes) and an
    // interlaced 3 x 3 grey picture (its seven passes need 15 bytes together).
    const QByteArray bomb(8 * 1024 * 1024, '\0');
    struct Case {
        const char* name;
        QByteArray png;
        bool decodes;
    } cases[] = {
        {"16-bit grey, exact data", pngWithData(1, 1, 16, 0, false, QByteArray(3, '\0')), true},
        {"16-bit grey, 8 MiB of zeros", pngWithData(1, 1, 16, 0, false, bomb), false},
        {"interlaced, exact data", pngWithData(3, 3, 8, 0, true, QByteArray(15, '\0')), true},
        {"interlaced, one byte more", pngWithData(3, 3, 8, 0, true, QByteArray(16, '\0')), false},
        {"8-bit RGBA, 8 MiB of zeros", pngWithData(1, 1, 8, 6, false, bomb), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.png.size(), 64 * 1024);
        DecodeError error;
        const auto decoded = imagedecoding::decodeRgba(c.png, {}, &error);
        EXPECT_EQ(decoded.has_value(), c.decodes);
        if (!c.decodes) {
            EXPECT_EQ(error.kind, DecodeError::Kind::damaged);
            // Every way in refuses it, the codec asked by name too.
            EXPECT_TRUE(imagedecoding::decode(c.png, "png").isNull());
            EXPECT_FALSE(imagedecoding::decodeOverWhite(c.png, {"png", "bmp"}).has_value());
        }
    }
}

TEST(ImageDecoding, FailuresSayWhy)
{
    const QByteArray png = encoded(picture(QImage::Format_ARGB32, true), "png");
    const QByteArray bmp = encoded(picture(QImage::Format_RGB888, false), "bmp");
    struct Case {
        const char* name;
        QByteArray data;
        QList<QByteArray> formats;
        DecodeError::Kind kind;
    } cases[] = {
        {"empty", {}, {}, DecodeError::Kind::unrecognised},
        {"text", "hello, this is not a picture at all", {}, DecodeError::Kind::unrecognised},
        {"BMP where only PNG is taken", bmp, {"png"}, DecodeError::Kind::unrecognised},
        {"truncated PNG", png.left(png.size() / 2), {}, DecodeError::Kind::damaged},
        {"truncated PNG, PNG then BMP", png.left(png.size() / 2), {"png", "bmp"}, DecodeError::Kind::damaged},
        {"100000 x 100000 PNG", pngHeaderOnly(100000, 100000), {}, DecodeError::Kind::tooLarge},
        // A cut BMP is refused like a cut PNG, not padded into a label.
        {"truncated BMP", bmp.left(bmp.size() - 100), {}, DecodeError::Kind::damaged},
        {"truncated BMP, BMP only", bmp.left(60), {"bmp"}, DecodeError::Kind::damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled with another kind first, so a failure that sets nothing shows.
        const auto other = c.kind == DecodeError::Kind::unrecognised ? DecodeError::Kind::damaged
                                                                      : DecodeError::Kind::unrecognised;
        DecodeError error{other, {}, {}, {}};
        EXPECT_FALSE(imagedecoding::decodeRgba(c.data, c.formats, &error).has_value());
        EXPECT_EQ(error.kind, c.kind);
        DecodeError flatError{other, {}, {}, {}};
        EXPECT_FALSE(imagedecoding::decodeOverWhite(c.data, c.formats, &flatError).has_value());
        EXPECT_EQ(flatError.kind, c.kind);
        if (c.kind == DecodeError::Kind::tooLarge) {
            EXPECT_EQ(error.size, QSize(100000, 100000));
        }
    }
}

} // namespace
