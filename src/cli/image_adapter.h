#pragma once

#include "label/rgba_image.h"

#include <QImage>

// Bridges Qt images to the label encoders, which take plain 8-bit RGBA.

// The image's pixels as straight (not premultiplied) RGBA. Colour values of transparent
// pixels are kept where the source format keeps them. An empty result for a null image.
RgbaImage rgbaFromQImage(const QImage& image);

// The image drawn over opaque white with ordinary source-over blending, so transparent
// areas become white; every alpha of the result is 255.
RgbaImage rgbaOverWhite(const QImage& image);
