/*
 * Turns image files into ZPL graphic data. The file bytes are decoded to RGBA, the pixels are
 * resized with nearest-neighbour sampling to the target dots, and the result is either encoded
 * with ZplGfa or rendered as a black-and-white preview. Bad sizes, unsupported extensions and
 * decode failures all become ConversionError, whose Portuguese text reaches the client. Callers
 * decode, then resize, then encode or preview.
 */
#include "conversion/image_to_zpl.h"

#include "conversion/conversion_error.h"
#include "conversion/image_decoding.h"
#include "label/label_math.h"
#include "label/nearest_resize.h"
#include "label/zpl_gfa.h"

namespace imagetozpl {

std::int64_t maxPixels()
{
    return ZplGfa::kMaxFittedPixels;
}

QSize targetSize(QSize source, int width, std::optional<int> height)
{
    if (height)
        return {width, *height};
    // Without a height, proportionalHeight derives it from the width and the source's aspect
    // ratio.
    return {width, proportionalHeight(width, source.width(), source.height())};
}

RgbaImage resize(const RgbaImage& image, int width, std::optional<int> height)
{
    // Checked before targetSize so a zero or negative width never reaches the proportional
    // computation.
    if (width < 1 || (height && *height < 1))
        throw ConversionError(QStringLiteral("Tamanho inválido: largura e altura devem ser maiores que zero"));
    const QSize size = targetSize(QSize(image.width, image.height), width, height);
    // The product is taken in 64 bits. The message reports the limit in whole megapixels by
    // integer division.
    if (static_cast<std::int64_t>(size.width()) * size.height() > maxPixels())
        throw ConversionError(QStringLiteral("Tamanho grande demais: %1 x %2 pixels (limite: %3 megapixels)")
                                  .arg(size.width())
                                  .arg(size.height())
                                  .arg(maxPixels() / (1024 * 1024)));
    return resizeNearest(image, size.width(), size.height());
}

QByteArray formatForFileName(const QString& fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // The text after the last dot, lower-cased: "photo.JPG" gives "jpeg" and "a.tar.png" gives
    // "png". A name without a dot yields an empty extension, which throws.
    const QString extension = dot < 0 ? QString() : fileName.mid(dot + 1).toLower();
    if (extension == QLatin1String("png"))
        return QByteArrayLiteral("png");
    if (extension == QLatin1String("jpg") || extension == QLatin1String("jpeg"))
        return QByteArrayLiteral("jpeg");
    if (extension == QLatin1String("bmp"))
        return QByteArrayLiteral("bmp");
    if (extension == QLatin1String("gif"))
        return QByteArrayLiteral("gif");
    throw ConversionError(QStringLiteral("Formato de imagem não suportado: ") + extension);
}

RgbaImage decode(const QByteArray& data, const QByteArray& format)
{
    imagedecoding::DecodeError error;
    // The format becomes a one-item list. An empty format is a list holding an empty name, so Qt's
    // reader detects the format, but the quick PNG path is skipped because that list is neither
    // empty nor contains "png".
    std::optional<imagedecoding::DecodedRgba> decoded = imagedecoding::decodeRgba(data, {format}, &error);
    if (decoded)
        return std::move(decoded->pixels);
    // Only the too-large case gets its own message with the claimed size. Unrecognised and damaged
    // data share the generic message below.
    if (error.kind == imagedecoding::DecodeError::Kind::tooLarge)
        throw ConversionError(QStringLiteral("Imagem muito grande: %1 x %2 pixels (limite: %3 megapixels)")
                                  .arg(error.size.width())
                                  .arg(error.size.height())
                                  .arg(imagedecoding::kMaxImagePixels / (1024 * 1024)));
    throw ConversionError(QStringLiteral("Não foi possível decodificar a imagem"));
}

std::string encode(const RgbaImage& resized, const std::string& method)
{
    ZplEncodeOptions options;
    options.method = method;
    return ZplGfa::encode(resized, options);
}

QImage preview(const RgbaImage& resized)
{
    QImage out(resized.width, resized.height, QImage::Format_Grayscale8);
    for (int y = 0; y < resized.height; ++y) {
        uchar* line = out.scanLine(y);
        for (int x = 0; x < resized.width; ++x) {
            const std::uint8_t* p = resized.at(x, y);
            // Grey level from R, G and B is rounded, then thresholded: above 127 becomes white and
            // anything else black. Alpha is not consulted.
            line[x] = roundHalfAwayFromZero(greyLevel(p[0], p[1], p[2])) > 127 ? 255 : 0;
        }
    }
    return out;
}

} // namespace imagetozpl
