#include "conversion/raster_pipeline.h"

#include "conversion/conversion_error.h"
#include "conversion/image_decoding.h"
#include "label/pcx_encoder.h"

#include <QBuffer>
#include <QImageWriter>

#include <limits>


namespace rasterpipeline {

namespace {

QByteArray encode(const QImage& image, const char* format)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        throw ConversionError(QStringLiteral("Falha ao codificar a imagem como ") + QString::fromLatin1(format).toUpper()
                              + QStringLiteral(": ") + writer.errorString());
    return out;
}

} // namespace

namespace {

// The grey level truncated, computed exactly in thousandths: in doubles a pure grey 128
// comes out as 127.99999999999999 and would be truncated to 127. The level of a grey pixel
// rounds back to itself, so the pixel is white when that level is above 127.
inline bool whiteAfterGrey(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    const int level = (299 * r + 587 * g + 114 * b) / 1000;
    return level > 127;
}

void putLe16(char* at, std::uint16_t v)
{
    at[0] = static_cast<char>(v & 0xff);
    at[1] = static_cast<char>(v >> 8);
}

void putLe32(char* at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The page as a 24-bit BMP, every pixel already black or white: the bytes Qt's BMP writer
// gives for the same picture, written in one pass without the two format conversions.
QByteArray blackAndWhiteBmp24(const QImage& page, int bytesPerPixel)
{
    const int width = page.width();
    const int height = page.height();
    const std::size_t rowBytes = (static_cast<std::size_t>(width) * 24 + 31) / 32 * 4;
    const std::size_t pixelBytes = rowBytes * static_cast<std::size_t>(height);
    constexpr int kHeaderBytes = 14 + 40;
    if (pixelBytes > static_cast<std::size_t>(std::numeric_limits<qsizetype>::max() / 2))
        throw ConversionError(QStringLiteral("Memória insuficiente para converter a página"));
    QByteArray out(static_cast<qsizetype>(kHeaderBytes + pixelBytes), '\0');
    char* h = out.data();
    h[0] = 'B';
    h[1] = 'M';
    putLe32(h + 2, static_cast<std::uint32_t>(kHeaderBytes + pixelBytes));
    putLe32(h + 10, kHeaderBytes);
    putLe32(h + 14, 40);
    putLe32(h + 18, static_cast<std::uint32_t>(width));
    putLe32(h + 22, static_cast<std::uint32_t>(height));
    putLe16(h + 26, 1);
    putLe16(h + 28, 24);
    putLe32(h + 34, static_cast<std::uint32_t>(pixelBytes));
    putLe32(h + 38, static_cast<std::uint32_t>(page.dotsPerMeterX()));
    putLe32(h + 42, static_cast<std::uint32_t>(page.dotsPerMeterY()));
    // Rows go bottom up; the padding at the end of each row stays zero.
    auto* rows = reinterpret_cast<std::uint8_t*>(h + kHeaderBytes);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* in = page.constScanLine(y);
        std::uint8_t* o = rows + rowBytes * static_cast<std::size_t>(height - 1 - y);
        for (int x = 0; x < width; ++x, in += bytesPerPixel, o += 3) {
            const std::uint8_t v = whiteAfterGrey(in[0], in[1], in[2]) ? 255 : 0;
            o[0] = o[1] = o[2] = v;
        }
    }
    return out;
}

} // namespace

bool isWhiteAfterGrey(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return whiteAfterGrey(r, g, b);
}

void toBlackAndWhite(RgbaImage& image)
{
    const std::size_t count = image.pixels.size() / 4;
    std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const std::uint8_t v = whiteAfterGrey(p[0], p[1], p[2]) ? 255 : 0;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    }
}

QByteArray monochromeBmp(const QImage& page)
{
    // Rendered pages come opaque, four bytes a pixel: straight to the file.
    if (page.format() == QImage::Format_RGBX8888 || page.format() == QImage::Format_RGB888)
        return blackAndWhiteBmp24(page, page.format() == QImage::Format_RGB888 ? 3 : 4);
    QImage bw = page.convertToFormat(QImage::Format_RGB888);
    if (bw.isNull())
        throw ConversionError(QStringLiteral("Memória insuficiente para converter a página"));
    for (int y = 0; y < bw.height(); ++y) {
        std::uint8_t* p = bw.scanLine(y);
        for (int x = 0, width = bw.width(); x < width; ++x, p += 3) {
            const std::uint8_t v = whiteAfterGrey(p[0], p[1], p[2]) ? 255 : 0;
            p[0] = p[1] = p[2] = v;
        }
    }
    return encode(bw, "bmp");
}

QByteArray pngBytes(const QImage& image)
{
    return encode(image, "png");
}

QByteArray bmpBytes(const QImage& image)
{
    return encode(image, "bmp");
}

QByteArray pagePcx(const QImage& page, int threshold)
{
    return toByteArray(PcxEncoder::encodePcx1Bpp(imagedecoding::toRgba(page), false, threshold));
}

QByteArray whiteBmp(int width, int height)
{
    QImage blank(width, height, QImage::Format_RGB888);
    blank.fill(Qt::white);
    return encode(blank, "bmp");
}

} // namespace rasterpipeline
