#pragma once

#include <cstdint>
#include <vector>

// A packed 1-bit raster: rows top to bottom, each paddedWidth / 8 bytes; the most
// significant bit of a byte is the leftmost pixel; 1 = black (printed) dot. Fill bits at
// or beyond the real width are 0.
struct MonochromeImage {
    std::vector<std::uint8_t> bytes;
    int paddedWidth = 0;
};
