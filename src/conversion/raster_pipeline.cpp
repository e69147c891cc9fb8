#include "conversion/raster_pipeline.h"

#include "conversion/conversion_error.h"
#include "conversion/image_decoding.h"
#include "label/pcx_encoder.h"

#include <QBuffer>
#include <QImageWriter>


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

bool isWhiteAfterGrey(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    // The grey level truncated, computed exactly in thousandths: in doubles a pure grey
    // 128 comes out as 127.99999999999999 and would be truncated to 127. The level of a
    // grey pixel rounds back to itself, so the pixel is white when that level is above 127.
    const int level = (299 * r + 587 * g + 114 * b) / 1000;
    return level > 127;
}

void toBlackAndWhite(RgbaImage& image)
{
    const std::size_t count = image.pixels.size() / 4;
    std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0; i < count; ++i, p += 4) {
        const std::uint8_t v = isWhiteAfterGrey(p[0], p[1], p[2]) ? 255 : 0;
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    }
}

QByteArray monochromeBmp(const QImage& page)
{
    QImage bw = page.convertToFormat(QImage::Format_RGB888);
    if (bw.isNull())
        throw ConversionError(QStringLiteral("Memória insuficiente para converter a página"));
    for (int y = 0; y < bw.height(); ++y) {
        std::uint8_t* p = bw.scanLine(y);
        for (int x = 0; x < bw.width(); ++x, p += 3) {
            const std::uint8_t v = isWhiteAfterGrey(p[0], p[1], p[2]) ? 255 : 0;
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
