#pragma once

#include "label/rgba_image.h"

#include <QByteArray>
#include <QImage>

#include <cstdint>

// Decoding of uploaded label images with bounds: the image header is read first and a
// picture larger than kMaxImagePixels is refused before any pixel memory is taken, so a
// small file that claims enormous dimensions cannot exhaust memory.
namespace imagedecoding {

// 64 megapixels: far above any label (a 100 x 150 mm label at 300 dpi is 2.6 megapixels).
inline constexpr std::int64_t kMaxImagePixels = 64LL * 1024 * 1024;
// Pixel memory one decode may take (64 megapixels at 4 bytes each).
inline constexpr int kAllocationLimitMb = 256;

// Decodes `data` with the named format only ("png", "bmp"), or with format detection from
// the content when `format` is empty. A null image when the data is not of that format, is
// damaged or truncated, or is larger than the limits. Safe on any thread.
QImage decode(const QByteArray& data, const QByteArray& format = {});

// The image's pixels as straight (not premultiplied) RGBA, colour values of transparent
// pixels kept where the source keeps them. Empty for a null image.
RgbaImage toRgba(const QImage& image);

// The image drawn over opaque white with ordinary source-over blending, so transparent
// areas become white. Format_RGBX8888: every pixel R, G, B, 255.
QImage overWhite(const QImage& image);

// RGBX8888 / RGBA8888 image bytes copied into the encoders' raster type.
RgbaImage rgbaFromRgbx(const QImage& rgbx);

} // namespace imagedecoding
