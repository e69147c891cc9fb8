#pragma once

#include "label/rgba_image.h"

#include <cstdint>
#include <vector>

// Writes 1-bit PCX files (version 5, one plane, run-length coded) for PPLA printers.
class PcxEncoder {
public:
    // A dot is dark when round(0.299 R + 0.587 G + 0.114 B) < threshold (alpha is not
    // consulted). invert = true: bits start at 1 (white) and dark dots clear them, palette
    // entry 0 black and 1 white; invert = false: bits start at 0 and dark dots set them,
    // palette entry 0 white and 1 black. Throws std::invalid_argument for an invalid image
    // or one wider or taller than the 16-bit header fields can describe (65536).
    static std::vector<std::uint8_t> encodePcx1Bpp(const RgbaImage& image, bool invert, int threshold);

    // Bytes per scan line of a given width: ceil(width / 8) rounded up to an even number.
    static int bytesPerLine(int width);
};
