#include "conversion/image_decoding.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include <cstring>

namespace imagedecoding {

QImage decode(const QByteArray& data, const QByteArray& format)
{
    if (data.isEmpty())
        return {};
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly))
        return {};
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(format.isEmpty());
    reader.setAllocationLimit(kAllocationLimitMb);
    if (!reader.canRead())
        return {};
    // The header is enough to know the size; refuse before decoding anything.
    const QSize size = reader.size();
    if (size.isValid()) {
        if (size.width() <= 0 || size.height() <= 0)
            return {};
        if (static_cast<std::int64_t>(size.width()) * size.height() > kMaxImagePixels)
            return {};
    }
    QImage image = reader.read();
    if (image.isNull())
        return {};
    if (static_cast<std::int64_t>(image.width()) * image.height() > kMaxImagePixels)
        return {};
    return image;
}

RgbaImage rgbaFromRgbx(const QImage& rgbx)
{
    RgbaImage out;
    out.width = rgbx.width();
    out.height = rgbx.height();
    const std::size_t rowBytes = static_cast<std::size_t>(rgbx.width()) * 4;
    out.pixels.resize(rowBytes * static_cast<std::size_t>(rgbx.height()));
    for (int y = 0; y < rgbx.height(); ++y)
        std::memcpy(out.pixels.data() + rowBytes * static_cast<std::size_t>(y), rgbx.constScanLine(y), rowBytes);
    return out;
}

RgbaImage toRgba(const QImage& image)
{
    if (image.isNull())
        return {};
    if (image.format() == QImage::Format_RGBA8888 || image.format() == QImage::Format_RGBX8888)
        return rgbaFromRgbx(image);
    return rgbaFromRgbx(image.convertToFormat(QImage::Format_RGBA8888));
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

} // namespace imagedecoding
