#pragma once

#include "label/rgba_image.h"

#include <array>

// Bicubic resampling (cubic convolution, a = -0.5, i.e. Catmull-Rom).
//
// Destination pixel (x, y) samples the source at sx = x * sourceWidth / targetWidth,
// sy = y * sourceHeight / targetHeight. Each channel (R, G, B, A) is interpolated over the
// 4 x 4 neighbourhood floor(sx) - 1 .. floor(sx) + 2 by floor(sy) - 1 .. floor(sy) + 2: the
// four rows at fx first, then the four row results at fy. A neighbour outside the image
// takes the value of the centre pixel (floor(sx), floor(sy)). The result is truncated
// toward zero and clamped to 0..255.
class BicubicResampler {
public:
    // Throws std::invalid_argument for an invalid source or a target side below 1.
    static RgbaImage resize(const RgbaImage& source, int targetWidth, int targetHeight);

    // Catmull-Rom interpolation between p0 and p1 at fraction t (t2 = t * t, t3 = t2 * t),
    // in the form p0 + 0.5 * (...) so that a flat neighbourhood gives back exactly p0.
    static double cubic(double t, double t2, double t3, double pm, double p0, double p1, double p2)
    {
        return p0 + 0.5 * (t * (-pm + p1) + t2 * (2 * pm - 5 * p0 + 4 * p1 - p2) + t3 * (-pm + 3 * p0 - 3 * p1 + p2));
    }
};
