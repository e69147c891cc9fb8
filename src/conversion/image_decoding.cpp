#include "conversion/image_decoding.h"

#include "label/png_decoder.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include <cstring>

namespace imagedecoding {

namespace {

void setError(DecodeError* error, DecodeError::Kind kind, QByteArray format, QString detail = {}, QSize size = {})
{
    if (error)
        *error = DecodeError{kind, std::move(format), std::move(detail), size};
}

std::uint32_t le32(const QByteArray& d, int at)
{
    return static_cast<std::uint32_t>(static_cast<quint8>(d[at])) | static_cast<std::uint32_t>(static_cast<quint8>(d[at + 1])) << 8
           | static_cast<std::uint32_t>(static_cast<quint8>(d[at + 2])) << 16
           | static_cast<std::uint32_t>(static_cast<quint8>(d[at + 3])) << 24;
}

std::uint16_t le16(const QByteArray& d, int at)
{
    return static_cast<std::uint16_t>(static_cast<quint8>(d[at]) | static_cast<quint8>(d[at + 1]) << 8);
}

// An uncompressed BMP whose pixel rows end before its header's height: Qt's reader pads the
// missing rows, which would print a label with part of it blank. Files of other layouts
// (compressed, unknown headers) are left to the reader.
bool truncatedBmp(const QByteArray& data)
{
    if (data.size() < 2 || data[0] != 'B' || data[1] != 'M')
        return false;
    if (data.size() < 30)
        return true;
    const std::uint32_t pixelsAt = le32(data, 10);
    const std::uint32_t dibSize = le32(data, 14);
    std::int64_t width = 0, height = 0;
    int bits = 0;
    std::uint32_t compression = 0;
    if (dibSize == 12) {
        width = le16(data, 18);
        height = le16(data, 20);
        bits = le16(data, 24);
    } else if (dibSize >= 40) {
        if (data.size() < 34)
            return true;
        width = static_cast<std::int32_t>(le32(data, 18));
        height = static_cast<std::int32_t>(le32(data, 22));
        bits = le16(data, 28);
        compression = le32(data, 30);
    } else {
        return false;
    }
    // Plain rows (0) and rows with bit-field masks (3, 6) have a fixed size.
    if (compression != 0 && compression != 3 && compression != 6)
        return false;
    if (width <= 0 || height == 0 || bits <= 0 || bits > 32)
        return false;
    const std::int64_t rowBytes = (width * bits + 31) / 32 * 4;
    const std::int64_t needed = static_cast<std::int64_t>(pixelsAt) + rowBytes * (height < 0 ? -height : height);
    return data.size() < needed;
}

bool tooLarge(const QSize& size)
{
    return static_cast<std::int64_t>(size.width()) * size.height() > kMaxImagePixels;
}

RgbaImage copyRows(const QImage& rgba)
{
    RgbaImage out;
    out.width = rgba.width();
    out.height = rgba.height();
    const std::size_t rowBytes = static_cast<std::size_t>(rgba.width()) * 4;
    out.pixels.resize(rowBytes * static_cast<std::size_t>(rgba.height()));
    for (int y = 0; y < rgba.height(); ++y)
        std::memcpy(out.pixels.data() + rowBytes * static_cast<std::size_t>(y), rgba.constScanLine(y), rowBytes);
    return out;
}

// One 0xAARRGGBB word per pixel, what the PNG, BMP and WEBP readers give, unpacked in one
// pass instead of a format conversion plus a copy.
RgbaImage unpackWords(const QImage& image, bool opaque)
{
    RgbaImage out;
    out.width = image.width();
    out.height = image.height();
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
    std::uint8_t* o = out.pixels.data();
    for (int y = 0; y < out.height; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < out.width; ++x, o += 4) {
            const QRgb px = line[x];
            o[0] = static_cast<std::uint8_t>(qRed(px));
            o[1] = static_cast<std::uint8_t>(qGreen(px));
            o[2] = static_cast<std::uint8_t>(qBlue(px));
            o[3] = opaque ? 255 : static_cast<std::uint8_t>(qAlpha(px));
        }
    }
    return out;
}

// `formatRead` (optional) receives the format the reader took the data for.
QImage decodeAs(const QByteArray& data, const QByteArray& format, DecodeError* error, QByteArray* formatRead)
{
    if (data.isEmpty()) {
        setError(error, DecodeError::Kind::unrecognised, format);
        return {};
    }
    // The quick decoder refuses a PNG whose data inflates past its header's needs; no other
    // decoder gets it either, as those inflate whatever the file holds.
    if (!PngDecoder::inflatesWithinHeader(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                          static_cast<std::size_t>(data.size()))) {
        setError(error, DecodeError::Kind::damaged, QByteArrayLiteral("png"),
                 QStringLiteral("os dados da imagem passam do tamanho declarado no cabeçalho"));
        return {};
    }
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) {
        setError(error, DecodeError::Kind::unrecognised, format);
        return {};
    }
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(format.isEmpty());
    reader.setAllocationLimit(kAllocationLimitMb);
    if (!reader.canRead()) {
        setError(error, DecodeError::Kind::unrecognised, format);
        return {};
    }
    const QByteArray detected = reader.format().isEmpty() ? format : reader.format();
    if (formatRead)
        *formatRead = detected;
    // The header is enough to know the size; refuse before decoding anything.
    const QSize size = reader.size();
    if (size.isValid()) {
        if (size.width() <= 0 || size.height() <= 0) {
            setError(error, DecodeError::Kind::damaged, detected);
            return {};
        }
        if (tooLarge(size)) {
            setError(error, DecodeError::Kind::tooLarge, detected, {}, size);
            return {};
        }
    }
    // Within the size bound, a BMP whose rows end early is damaged (the size answer comes first:
    // it says more than "damaged" about a header that claims a huge picture).
    if (truncatedBmp(data)) {
        setError(error, DecodeError::Kind::damaged, QByteArrayLiteral("bmp"),
                 QStringLiteral("o arquivo termina antes das linhas que o cabeçalho declara"));
        return {};
    }
    QImage image = reader.read();
    if (image.isNull()) {
        setError(error, DecodeError::Kind::damaged, detected, reader.errorString());
        return {};
    }
    if (tooLarge(image.size())) {
        setError(error, DecodeError::Kind::tooLarge, detected, {}, image.size());
        return {};
    }
    return image;
}

bool pngAllowed(const QList<QByteArray>& formats)
{
    return formats.isEmpty() || formats.contains(QByteArrayLiteral("png"));
}

// Qt's readers for each format in turn (one detecting reader when `formats` is empty); the
// first image read goes through `make`.
template <typename Make>
auto firstReader(const QByteArray& data, const QList<QByteArray>& formats, DecodeError* error, Make make)
    -> std::optional<decltype(make(QImage(), QByteArray()))>
{
    const QList<QByteArray> tries = formats.isEmpty() ? QList<QByteArray>{QByteArray()} : formats;
    std::optional<DecodeError> reason;
    for (const QByteArray& format : tries) {
        QByteArray name;
        DecodeError failure;
        const QImage image = decodeAs(data, format, &failure, &name);
        if (!image.isNull())
            return make(image, name);
        // A reader that recognised the data knows best what is wrong with it.
        if (!reason || reason->kind == DecodeError::Kind::unrecognised)
            reason = failure;
    }
    if (error && reason)
        *error = *reason;
    return std::nullopt;
}

} // namespace

QImage decode(const QByteArray& data, const QByteArray& format, DecodeError* error)
{
    return decodeAs(data, format, error, nullptr);
}

std::optional<RgbaImage> quickPng(const QByteArray& data)
{
    return PngDecoder::decodeCommon(reinterpret_cast<const std::uint8_t*>(data.constData()),
                                    static_cast<std::size_t>(data.size()));
}

std::optional<DecodedRgba> decodeRgba(const QByteArray& data, const QList<QByteArray>& formats, DecodeError* error)
{
    if (pngAllowed(formats))
        if (std::optional<RgbaImage> pixels = quickPng(data))
            return DecodedRgba{std::move(*pixels), QByteArrayLiteral("png")};
    return firstReader(data, formats, error, [](const QImage& image, const QByteArray& format) {
        return DecodedRgba{toRgba(image), format};
    });
}

std::optional<RgbaImage> decodeOverWhite(const QByteArray& data, const QList<QByteArray>& formats, DecodeError* error)
{
    if (pngAllowed(formats)) {
        if (std::optional<RgbaImage> pixels = quickPng(data)) {
            const std::uint8_t* p = pixels->pixels.data();
            const std::size_t count = pixels->pixels.size() / 4;
            bool opaque = true;
            for (std::size_t i = 0; i < count && opaque; ++i)
                opaque = p[i * 4 + 3] == 255;
            if (opaque)
                return pixels;
            // Blended by the same painter as the codec's image would be, so both decoders
            // give one result.
            const QImage wrapped(pixels->pixels.data(), pixels->width, pixels->height, pixels->width * 4,
                                 QImage::Format_RGBA8888);
            return copyRows(overWhite(wrapped));
        }
    }
    return firstReader(data, formats, error, [](const QImage& image, const QByteArray&) { return rgbaOverWhite(image); });
}

RgbaImage toRgba(const QImage& image)
{
    if (image.isNull())
        return {};
    switch (image.format()) {
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBX8888:
        return copyRows(image);
    case QImage::Format_ARGB32:
        return unpackWords(image, false);
    case QImage::Format_RGB32:
        return unpackWords(image, true);
    default:
        return copyRows(image.convertToFormat(QImage::Format_RGBA8888));
    }
}

QImage overWhite(const QImage& image)
{
    if (image.isNull())
        return {};
    QImage canvas(image.size(), QImage::Format_RGBX8888);
    if (canvas.isNull())
        return {};
    canvas.fill(Qt::white);
    QPainter painter(&canvas);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.drawImage(0, 0, image);
    painter.end();
    return canvas;
}

RgbaImage rgbaOverWhite(const QImage& image)
{
    if (image.isNull())
        return {};
    if (!image.hasAlphaChannel())
        return toRgba(image);
    // RGBX8888 lays pixels out as R, G, B, 255: exactly the RGBA bytes the encoders want.
    return copyRows(overWhite(image));
}

} // namespace imagedecoding

