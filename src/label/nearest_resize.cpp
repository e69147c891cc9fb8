#include "label/nearest_resize.h"

#include "label/label_math.h"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

RgbaImage resizeNearest(const RgbaImage& image, int width, int height)
{
    if (!image.isValid())
        throw std::invalid_argument("invalid image");
    if (width < 1 || height < 1)
        throw std::invalid_argument("target size must be at least 1 x 1");
    RgbaImage out(width, height);
    // Source column of every target column, computed once (64-bit: width * source width
    // may pass 2^31 for large pictures).
    std::vector<int> columns(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x)
        columns[static_cast<std::size_t>(x)] =
            static_cast<int>(static_cast<long long>(x) * image.width / width);
    for (int y = 0; y < height; ++y) {
        const int sy = static_cast<int>(static_cast<long long>(y) * image.height / height);
        const std::uint8_t* src = image.at(0, sy);
        std::uint8_t* dst = out.at(0, y);
        for (int x = 0; x < width; ++x)
            std::memcpy(dst + static_cast<std::size_t>(x) * 4, src + static_cast<std::size_t>(columns[static_cast<std::size_t>(x)]) * 4, 4);
    }
    return out;
}

int proportionalHeight(int width, int sourceWidth, int sourceHeight)
{
    if (width < 1 || sourceWidth < 1 || sourceHeight < 1)
        throw std::invalid_argument("sizes must be at least 1");
    const double h = roundHalfAwayFromZero(static_cast<double>(width) * sourceHeight / sourceWidth);
    if (h > std::numeric_limits<int>::max())
        throw std::out_of_range("height too large");
    return h < 1 ? 1 : static_cast<int>(h);
}
