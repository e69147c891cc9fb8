#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

// What a printer would draw from a job this agent sent, read back from the job's bytes:
// one byte per dot, rows top to bottom, 1 = black (printed) and 0 = white.
struct LabelRaster {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> dots;

    bool dark(int x, int y) const { return dots[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] != 0; }
};

// Reads the label images out of printer code.
//
// ZPL: every format (^XA ... ^XZ) with at least one ^GFA graphic field becomes a canvas of
// ^PW x ^LL dots (or the graphics' extent where either is missing), white, with each
// graphic drawn at its ^FO origin (plus ^LH). ASCII hexadecimal data with its compression
// (repeat letters G-Y / g-z, "," "!" ":"), ":Z64:" (zlib + Base64) and ":B64:" data are
// read. Several formats are stacked top to bottom.
//
// PPLA: the PCX image stored by the job (STX "I" ... then the PCX file), drawn as it is.
//
// Never throws and never trusts a number in the input: sizes beyond the bounds below or
// data that does not decode give nullopt. Jobs without an image (plain text formats) give
// nullopt as well.
namespace labelpreview {

inline constexpr int kMaxSide = 32000;
inline constexpr std::int64_t kMaxDots = 48LL * 1024 * 1024;

std::optional<LabelRaster> decode(std::string_view job);

// A quick look, without decoding: does the job carry an image field decode() reads?
bool hasImage(std::string_view job);

// Labels in the job: the ZPL formats it holds, else 1.
int countPages(std::string_view job);

} // namespace labelpreview
