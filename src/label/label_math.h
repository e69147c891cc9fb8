#pragma once

#include <cstdint>
#include <string>

// Rounds to the nearest integer, halves away from zero (2.5 -> 3, -2.5 -> -3).
double roundHalfAwayFromZero(double value);

// Millimetres to printer dots: round((mm / 25.4) * dpi), halves away from zero, in that
// exact order of operations. Throws std::invalid_argument when mm or dpi is not finite and
// std::out_of_range when the result does not fit a 32-bit integer.
int mmToDots(double mm, double dpi = 203.0);

// The grey level used everywhere an image is reduced to grey: (0.299 R + 0.587 G) + 0.114 B.
inline double greyLevel(std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return (0.299 * r + 0.587 * g) + 0.114 * b;
}

// A real number written the way the log lines show it: shortest text that reads back to
// the same value, with ".0" on whole numbers (1.0, 0.5, 12.25, -3.0).
std::string formatLogNumber(double value);
