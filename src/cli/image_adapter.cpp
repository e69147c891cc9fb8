#include "cli/image_adapter.h"

#include <QPainter>

#include <cstring>

namespace {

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

} // namespace

RgbaImage rgbaFromQImage(const QImage& image)
{
    if (image.isNull())
        return {};
    if (image.format() == QImage::Format_RGBA8888)
        return copyRows(image);
    return copyRows(image.convertToFormat(QImage::Format_RGBA8888));
}

RgbaImage rgbaOverWhite(const QImage& image)
{
    if (image.isNull())
        return {};
    // RGBX8888 lays pixels out as R, G, B, 255: exactly the RGBA bytes the encoders want.
    QImage canvas(image.size(), QImage::Format_RGBX8888);
    canvas.fill(Qt::white);
    {
        QPainter painter(&canvas);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawImage(0, 0, image);
    }
    return copyRows(canvas);
}
