#include "label/bicubic_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Where the platform can pick a function version at load time, the two hot loops also
// get an AVX2 build (4 doubles per instruction). AVX2 brings no fused multiply-add, so
// both builds compute exactly the same values.
#if defined(__x86_64__) && defined(__linux__)
#define BREVINDO_WIDE_VERSIONS __attribute__((target_clones("avx2", "default")))
#else
#define BREVINDO_WIDE_VERSIONS
#endif

namespace {

// Truncation toward zero, then 0..255. Interpolated values stay far inside the int
// range (the cubic overshoots its inputs by well under 2x).
inline std::uint8_t toChannel(double v)
{
    const int t = static_cast<int>(v);
    return static_cast<std::uint8_t>(t < 0 ? 0 : (t > 255 ? 255 : t));
}

// Where one destination column (or row) reads the source: the centre index, the four
// neighbour indices (-1 when outside the image) and the powers of the fraction.
struct Tap {
    int centre = 0;
    bool inside = true; // all four neighbours lie inside the image
    std::array<int, 4> index{};
    double t = 0, t2 = 0, t3 = 0;
};

std::vector<Tap> buildTaps(int sourceSize, int targetSize)
{
    std::vector<Tap> taps(static_cast<std::size_t>(targetSize));
    for (int i = 0; i < targetSize; ++i) {
        const double s = static_cast<double>(i) * sourceSize / targetSize;
        const double f = std::floor(s);
        Tap& t = taps[static_cast<std::size_t>(i)];
        t.centre = static_cast<int>(f);
        t.t = s - f;
        t.t2 = t.t * t.t;
        t.t3 = t.t * t.t * t.t;
        for (int k = 0; k < 4; ++k) {
            const int idx = t.centre - 1 + k;
            if (idx < 0 || idx >= sourceSize) {
                t.index[static_cast<std::size_t>(k)] = -1;
                t.inside = false;
            } else {
                t.index[static_cast<std::size_t>(k)] = idx;
            }
        }
    }
    return taps;
}

inline double interpolate(const Tap& tap, double pm, double p0, double p1, double p2)
{
    return BicubicResampler::cubic(tap.t, tap.t2, tap.t3, pm, p0, p1, p2);
}

// One destination pixel the long way: used where the neighbourhood crosses the border,
// where the out-of-image rule makes the taps depend on both coordinates.
void samplePixel(const RgbaImage& src, const Tap& tx, const Tap& ty, std::uint8_t* out)
{
    const std::uint8_t* centre = src.at(tx.centre, ty.centre);
    for (int c = 0; c < 4; ++c) {
        double rows[4];
        for (int j = 0; j < 4; ++j) {
            const int ry = ty.index[static_cast<std::size_t>(j)];
            double p[4];
            for (int i = 0; i < 4; ++i) {
                const int cx = tx.index[static_cast<std::size_t>(i)];
                p[i] = (cx < 0 || ry < 0) ? centre[c] : src.at(cx, ry)[c];
            }
            rows[j] = interpolate(tx, p[0], p[1], p[2], p[3]);
        }
        out[c] = toChannel(interpolate(ty, rows[0], rows[1], rows[2], rows[3]));
    }
}

// The horizontal step of one source line for the interior columns [xBegin, xEnd). With
// byte inputs every bracket of the cubic is a small whole number, which the doubles hold
// exactly: computing the brackets in integers gives the very same value as cubic() while
// the doubles only do the final blend. The pointers never overlap, which lets the
// compiler vectorise.
BREVINDO_WIDE_VERSIONS void horizontalLine(const std::uint8_t* __restrict line, const Tap* __restrict cols, int xBegin, int xEnd,
                    double* __restrict out)
{
    for (int x = xBegin; x < xEnd; ++x) {
        const Tap& t = cols[x];
        const std::uint8_t* p = line + static_cast<std::size_t>(t.index[0]) * 4;
        double* o = out + static_cast<std::size_t>(x) * 4;
        for (int c = 0; c < 4; ++c) {
            const int pm = p[c], p0 = p[c + 4], p1 = p[c + 8], p2 = p[c + 12];
            const double a = -pm + p1;
            const double b = 2 * pm - 5 * p0 + 4 * p1 - p2;
            const double d = -pm + 3 * p0 - 3 * p1 + p2;
            o[c] = p0 + 0.5 * (t.t * a + t.t2 * b + t.t3 * d);
        }
    }
}

// The vertical step for a run of channel values of one destination line.
BREVINDO_WIDE_VERSIONS void verticalLine(const double* __restrict h0, const double* __restrict h1, const double* __restrict h2,
                  const double* __restrict h3, double t, double t2, double t3, std::uint8_t* __restrict out,
                  std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        out[i] = toChannel(BicubicResampler::cubic(t, t2, t3, h0[i], h1[i], h2[i], h3[i]));
}

} // namespace

RgbaImage BicubicResampler::resize(const RgbaImage& src, int tw, int th)
{
    if (!src.isValid())
        throw std::invalid_argument("Imagem de origem inválida para redimensionar");
    if (tw < 1 || th < 1)
        throw std::invalid_argument("Tamanho de destino inválido: " + std::to_string(tw) + "x" + std::to_string(th));

    RgbaImage dst;
    dst.width = tw;
    dst.height = th;
    dst.pixels.resize(static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4);

    const std::vector<Tap> cols = buildTaps(src.width, tw);
    const std::vector<Tap> rows = buildTaps(src.height, th);

    // Interior columns form one contiguous range (the taps move monotonically).
    int xBegin = tw, xEnd = tw;
    for (int x = 0; x < tw; ++x) {
        if (cols[static_cast<std::size_t>(x)].inside) {
            xBegin = x;
            break;
        }
    }
    for (int x = xBegin; x < tw; ++x) {
        if (!cols[static_cast<std::size_t>(x)].inside) {
            xEnd = x;
            break;
        }
    }

    // The horizontal step of an interior column does not depend on the destination row,
    // so each source row is interpolated once per destination column and kept in a small
    // ring (the four rows one destination row needs are consecutive, hence distinct mod 4).
    const std::size_t rowDoubles = static_cast<std::size_t>(tw) * 4;
    std::vector<double> ring(rowDoubles * 4);
    std::array<int, 4> ringRow{-1, -1, -1, -1};
    auto horizontalRow = [&](int sy) -> const double* {
        double* h = ring.data() + rowDoubles * static_cast<std::size_t>(sy & 3);
        if (ringRow[static_cast<std::size_t>(sy & 3)] == sy)
            return h;
        ringRow[static_cast<std::size_t>(sy & 3)] = sy;
        horizontalLine(src.at(0, sy), cols.data(), xBegin, xEnd, h);
        return h;
    };

    for (int y = 0; y < th; ++y) {
        const Tap& ty = rows[static_cast<std::size_t>(y)];
        std::uint8_t* out = dst.at(0, y);
        if (!ty.inside) {
            for (int x = 0; x < tw; ++x)
                samplePixel(src, cols[static_cast<std::size_t>(x)], ty, out + static_cast<std::size_t>(x) * 4);
            continue;
        }
        for (int x = 0; x < xBegin; ++x)
            samplePixel(src, cols[static_cast<std::size_t>(x)], ty, out + static_cast<std::size_t>(x) * 4);
        for (int x = xEnd; x < tw; ++x)
            samplePixel(src, cols[static_cast<std::size_t>(x)], ty, out + static_cast<std::size_t>(x) * 4);
        if (xBegin >= xEnd)
            continue;
        const double* h0 = horizontalRow(ty.index[0]);
        const double* h1 = horizontalRow(ty.index[1]);
        const double* h2 = horizontalRow(ty.index[2]);
        const double* h3 = horizontalRow(ty.index[3]);
        const std::size_t first = static_cast<std::size_t>(xBegin) * 4;
        verticalLine(h0 + first, h1 + first, h2 + first, h3 + first, ty.t, ty.t2, ty.t3, out + first,
                     static_cast<std::size_t>(xEnd - xBegin) * 4);
    }
    return dst;
}
