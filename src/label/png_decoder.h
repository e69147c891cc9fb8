#pragma once

#include "label/rgba_image.h"

#include <cstddef>
#include <cstdint>
#include <optional>

// A quick decoder for the PNG files labels nearly always arrive as: 8 bits per channel,
// greyscale, greyscale + alpha, RGB or RGBA, not interlaced, without a transparency
// chunk. It gives the same straight RGBA pixels as the general image codec, in less than
// half its time (no copy through intermediate formats, no second checksum of the data).
//
// std::nullopt for every other file, including damaged or truncated ones and images
// larger than kMaxPixels: the caller then hands the bytes to the general codec, which
// decides what they are. It never throws for bad input and never reads outside `data`.
class PngDecoder {
public:
    static constexpr std::uint64_t kMaxPixels = 64ULL * 1024 * 1024;

    static std::optional<RgbaImage> decodeCommon(const std::uint8_t* data, std::size_t size);

    // False when `data` is a PNG whose image data inflates to more than its header needs
    // (height x (1 + row bytes), per pass when interlaced): a few megabytes of zeros can
    // inflate to gigabytes, and a decoder without a bound would inflate all of it. The data
    // is inflated in small steps and only up to that bound. True for everything else (not a
    // PNG, a header of no known layout, broken data: the decoder then says what is wrong).
    static bool inflatesWithinHeader(const std::uint8_t* data, std::size_t size);
};
