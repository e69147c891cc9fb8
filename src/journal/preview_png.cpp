#include "journal/preview_png.h"

#include "label/label_preview.h"

#include <QBuffer>
#include <QImage>

#include <cstring>

std::optional<QByteArray> previewPng(const QByteArray& job)
{
    const std::optional<LabelRaster> raster =
        labelpreview::decode(std::string_view(job.constData(), static_cast<std::size_t>(job.size())));
    if (!raster)
        return std::nullopt;
    // One bit per pixel: index 0 white, 1 black.
    QImage image(raster->width, raster->height, QImage::Format_Mono);
    if (image.isNull())
        return std::nullopt;
    image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    for (int y = 0; y < raster->height; ++y) {
        uchar* line = image.scanLine(y);
        std::memset(line, 0, static_cast<std::size_t>(image.bytesPerLine()));
        const std::uint8_t* dots = raster->dots.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(raster->width);
        for (int x = 0; x < raster->width; ++x)
            if (dots[x])
                line[x >> 3] = uchar(line[x >> 3] | (0x80 >> (x & 7)));
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return std::nullopt;
    return png;
}
