#include "label/label_math.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

double roundHalfAwayFromZero(double value)
{
    return std::round(value); // std::round already rounds halves away from zero
}

int mmToDots(double mm, double dpi)
{
    if (!std::isfinite(mm) || !std::isfinite(dpi))
        throw std::invalid_argument("Medida em milímetros inválida");
    const double dots = roundHalfAwayFromZero((mm / 25.4) * dpi);
    if (!(dots >= static_cast<double>(std::numeric_limits<int>::min())
          && dots <= static_cast<double>(std::numeric_limits<int>::max())))
        throw std::out_of_range("Medida em milímetros fora do intervalo suportado");
    return static_cast<int>(dots);
}

std::string formatLogNumber(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, res.ptr);
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}
