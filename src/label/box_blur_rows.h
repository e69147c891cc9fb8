#pragma once

#include <cstdint>

// Row kernels of the encoder's unsharp mask (a 9 x 9 box blur, then 2 G - B), written so
// that they run 8 or 16 pixels per step where SSE2 is there and give exactly the results of
// the plain per-pixel arithmetic they replace. Window sums of nine bytes never exceed
// 2295, so they live in 16-bit lanes.
namespace boxblur {

// The window of one side of the 9-wide box.
inline constexpr int kRadius = 4;

// round(sum * (1.0 / 9)) for a window sum of nine bytes. A sum over 9 is never exactly
// halfway between two integers and the double product is far closer to sum / 9 than the
// 1/18 that separates it from a half, so the rounding equals the integer (sum + 4) / 9.
inline std::uint8_t average9(unsigned sum)
{
    return static_cast<std::uint8_t>((sum + 4u) / 9u);
}

// Horizontal pass of one row of `w` pixels: out[x] = average9 of in[x - 4 .. x + 4], columns
// outside the row read as the nearest edge column.
void horizontal(const std::uint8_t* in, std::uint8_t* out, int w);

// Vertical step for one output row: blurred[x] = average9(sums[x]); then the window moves
// one row down: sums[x] += add[x] - sub[x].
void vertical(std::uint16_t* sums, const std::uint8_t* add, const std::uint8_t* sub, std::uint8_t* blurred, int w);

// Sharpening with amount 1: row[x] = clamp(2 row[x] - blurred[x], 0, 255).
void sharpen(std::uint8_t* row, const std::uint8_t* blurred, int w);

} // namespace boxblur
