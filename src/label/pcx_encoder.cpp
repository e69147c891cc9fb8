#include "label/pcx_encoder.h"

#include "label/label_math.h"

#include <stdexcept>
#include <string>

namespace {

void putLe16(std::vector<std::uint8_t>& out, std::size_t at, unsigned value)
{
    out[at] = static_cast<std::uint8_t>(value & 0xFF);
    out[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
}

} // namespace

int PcxEncoder::bytesPerLine(int width)
{
    const int dataBytes = (width + 7) / 8;
    return dataBytes + (dataBytes & 1);
}

std::vector<std::uint8_t> PcxEncoder::encodePcx1Bpp(const RgbaImage& image, bool invert, int threshold)
{
    if (!image.isValid())
        throw std::invalid_argument("Imagem inválida para PCX: " + std::to_string(image.width) + "x"
                                    + std::to_string(image.height));
    if (image.width > 65536 || image.height > 65536)
        throw std::invalid_argument("Imagem grande demais para PCX: " + std::to_string(image.width) + "x"
                                    + std::to_string(image.height));

    const int width = image.width;
    const int height = image.height;
    const std::size_t dataBytes = static_cast<std::size_t>(width + 7) / 8;
    const std::size_t lineBytes = static_cast<std::size_t>(bytesPerLine(width));

    std::vector<std::uint8_t> out(128, 0);
    out[0] = 10; // manufacturer
    out[1] = 5;  // version
    out[2] = 1;  // run-length encoding
    out[3] = 1;  // bits per pixel
    putLe16(out, 4, 0);
    putLe16(out, 6, 0);
    putLe16(out, 8, static_cast<unsigned>(width - 1));
    putLe16(out, 10, static_cast<unsigned>(height - 1));
    putLe16(out, 12, 300);
    putLe16(out, 14, 300);
    const std::uint8_t entry0 = invert ? 0 : 255;
    const std::uint8_t entry1 = invert ? 255 : 0;
    for (int i = 0; i < 3; ++i) {
        out[16 + static_cast<std::size_t>(i)] = entry0;
        out[19 + static_cast<std::size_t>(i)] = entry1;
    }
    out[64] = 0; // reserved
    out[65] = 1; // colour planes
    putLe16(out, 66, static_cast<unsigned>(lineBytes));
    putLe16(out, 68, 1); // palette information

    // Worst case of the run-length code is two bytes per line byte.
    out.reserve(128 + lineBytes * 2 * static_cast<std::size_t>(height));
    // round(0.299 R + 0.587 G + 0.114 B) < threshold, remembered for runs of one colour.
    // The exact grey is s / 1000 with s = 299 R + 587 G + 114 B, and the doubles stay far
    // closer to it than 1/1000: rounding agrees with (s + 500) / 1000 except at an exact
    // half (s ending in 500), where the doubles decide.
    unsigned lastRgb = 0xFFFFFFFFu;
    bool lastDark = false;
    auto isDark = [&](const std::uint8_t* px) {
        const unsigned rgb = px[0] | (unsigned(px[1]) << 8) | (unsigned(px[2]) << 16);
        if (rgb == lastRgb)
            return lastDark;
        const unsigned s = 299u * px[0] + 587u * px[1] + 114u * px[2];
        const double grey = s % 1000 == 500 ? roundHalfAwayFromZero(greyLevel(px[0], px[1], px[2]))
                                            : static_cast<double>((s + 500) / 1000);
        lastRgb = rgb;
        lastDark = grey < threshold;
        return lastDark;
    };
    std::vector<std::uint8_t> line(lineBytes);
    const std::uint8_t start = invert ? 0xFF : 0x00;
    for (int y = 0; y < height; ++y) {
        std::fill(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(dataBytes), start);
        std::fill(line.begin() + static_cast<std::ptrdiff_t>(dataBytes), line.end(), 0);
        const std::uint8_t* p = image.at(0, y);
        for (int x = 0; x < width; ++x, p += 4) {
            if (isDark(p)) {
                const auto mask = static_cast<std::uint8_t>(0x80u >> (x & 7));
                if (invert)
                    line[static_cast<std::size_t>(x) >> 3] &= static_cast<std::uint8_t>(~mask);
                else
                    line[static_cast<std::size_t>(x) >> 3] |= mask;
            }
        }
        // Runs stay inside their line and are at most 63 bytes long.
        std::size_t pos = 0;
        while (pos < lineBytes) {
            const std::uint8_t d = line[pos];
            std::size_t run = 1;
            while (run < 63 && pos + run < lineBytes && line[pos + run] == d)
                ++run;
            if (run == 1 && d < 0xC0) {
                out.push_back(d);
            } else {
                out.push_back(static_cast<std::uint8_t>(0xC0 | run));
                out.push_back(d);
            }
            pos += run;
        }
    }
    return out;
}
