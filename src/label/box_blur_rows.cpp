#include "label/box_blur_rows.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace boxblur {

namespace {

#if defined(__SSE2__)
// (sum + 4) / 9 for 16-bit sums up to 32763: the high half of (sum + 4) * 7282 equals the
// quotient over that whole range (7282 / 65536 exceeds 1 / 9 by less than the margin the
// remainder leaves).
inline __m128i average9(__m128i sums)
{
    return _mm_mulhi_epu16(_mm_add_epi16(sums, _mm_set1_epi16(4)), _mm_set1_epi16(7282));
}

inline __m128i load8(const std::uint8_t* p)
{
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
#endif

} // namespace

void horizontal(const std::uint8_t* in, std::uint8_t* out, int w)
{
    constexpr int r = kRadius;
    auto at = [&](int x) { return static_cast<unsigned>(in[std::clamp(x, 0, w - 1)]); };
    int x = 0;
#if defined(__SSE2__)
    // Columns whose whole window lies inside the row, eight at a time.
    for (x = r; x + 8 + r <= w; x += 8) {
        __m128i sum = load8(in + x - r);
        for (int k = 1 - r; k <= r; ++k)
            sum = _mm_add_epi16(sum, load8(in + x + k));
        const __m128i avg = average9(sum);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(avg, avg));
    }
    for (int e = 0; e < std::min(r, w); ++e) {
        unsigned sum = 0;
        for (int k = -r; k <= r; ++k)
            sum += at(e + k);
        out[e] = boxblur::average9(sum);
    }
    x = std::max(x, std::min(r, w));
#endif
    // What is left: a window sliding along the row.
    if (x >= w)
        return;
    unsigned sum = 0;
    for (int k = -r; k <= r; ++k)
        sum += at(x + k);
    for (; x < w; ++x) {
        out[x] = boxblur::average9(sum);
        sum += at(x + 1 + r) - at(x - r);
    }
}

void vertical(std::uint16_t* sums, const std::uint8_t* add, const std::uint8_t* sub, std::uint8_t* blurred, int w)
{
    int x = 0;
#if defined(__SSE2__)
    for (; x + 8 <= w; x += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + x));
        const __m128i avg = average9(s);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(blurred + x), _mm_packus_epi16(avg, avg));
        const __m128i next = _mm_sub_epi16(_mm_add_epi16(s, load8(add + x)), load8(sub + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + x), next);
    }
#endif
    for (; x < w; ++x) {
        blurred[x] = boxblur::average9(sums[x]);
        sums[x] = static_cast<std::uint16_t>(sums[x] + add[x] - sub[x]);
    }
}

void sharpen(std::uint8_t* row, const std::uint8_t* blurred, int w)
{
    int x = 0;
#if defined(__SSE2__)
    // 2 G - B lies in -255 .. 510; the saturating pack clamps it to 0 .. 255.
    for (; x + 8 <= w; x += 8) {
        const __m128i g = load8(row + x);
        const __m128i v = _mm_sub_epi16(_mm_add_epi16(g, g), load8(blurred + x));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(row + x), _mm_packus_epi16(v, v));
    }
#endif
    for (; x < w; ++x)
        row[x] = static_cast<std::uint8_t>(std::clamp(2 * int(row[x]) - int(blurred[x]), 0, 255));
}

} // namespace boxblur
