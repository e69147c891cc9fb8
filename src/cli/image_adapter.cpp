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
    switch (image.format()) {
    case QImage::Format_RGBA8888:
    case QImage::Format_RGBX8888:
        return copyRows(image);
    case QImage::Format_ARGB32:
    case QImage::Format_RGB32: {
        // What the PNG, BMP and WEBP readers give: one 0xAARRGGBB word per pixel. Unpacked
        // here in one pass instead of a format conversion plus a copy.
        const bool opaque = image.format() == QImage::Format_RGB32;
        RgbaImage out;
        out.width = image.width();
        out.height = image.height();
        out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
        std::uint8_t* o = out.pixels.data();
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x, o += 4) {
                const QRgb px = line[x];
                o[0] = static_cast<std::uint8_t>(qRed(px));
                o[1] = static_cast<std::uint8_t>(qGreen(px));
                o[2] = static_cast<std::uint8_t>(qBlue(px));
                o[3] = opaque ? 255 : static_cast<std::uint8_t>(qAlpha(px));
            }
        }
        return out;
    }
    default:
        return copyRows(image.convertToFormat(QImage::Format_RGBA8888));
    }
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
