#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// An 8-bit RGBA raster: 4 bytes per pixel (R, G, B, A), rows top to bottom with no gaps.
// The label encoders take this instead of any toolkit's image type, so they stay portable
// and can be driven straight from raw bytes.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    RgbaImage() = default;
    // A width x height image filled with one colour (opaque white by default).
    RgbaImage(int w, int h, std::uint8_t r = 255, std::uint8_t g = 255, std::uint8_t b = 255, std::uint8_t a = 255);

    std::uint8_t* at(int x, int y) { return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
    const std::uint8_t* at(int x, int y) const { return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4; }

    // True when both sides are at least 1 and the buffer holds exactly width * height pixels.
    bool isValid() const;
};
