#pragma once

#include "label/rgba_image.h"

// Nearest-neighbour resampling: the pixel at (x, y) of the result is the source pixel at
// (floor(x * source width / width), floor(y * source height / height)), so a black-and-white
// picture stays black and white and no colour is invented.
// Throws std::invalid_argument for an invalid image or a size below 1 x 1.
RgbaImage resizeNearest(const RgbaImage& image, int width, int height);

// The height that keeps the source's proportions at `width`: round(width * sourceHeight /
// sourceWidth), halves away from zero, at least 1. Throws std::invalid_argument for a
// width or a source side below 1.
int proportionalHeight(int width, int sourceWidth, int sourceHeight);
