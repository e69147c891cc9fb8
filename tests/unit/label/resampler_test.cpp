// The optimised bicubic resampler against the plain per-pixel form of the same method.
#include "label_test_support.h"

#include "label/bicubic_resampler.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Every destination pixel computed on its own, straight from the definition.
RgbaImage referenceResize(const RgbaImage& src, int tw, int th)
{
    RgbaImage dst(tw, th);
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            const double sx = static_cast<double>(x) * src.width / tw;
            const double sy = static_cast<double>(y) * src.height / th;
            const int ix = static_cast<int>(std::floor(sx));
            const int iy = static_cast<int>(std::floor(sy));
            const double dx = sx - std::floor(sx);
            const double dy = sy - std::floor(sy);
            // Catmull-Rom between p0 and p1 from the neighbours p[-1] .. p[2].
            auto cubic = [](double d, double pm, double p0, double p1, double p2) {
                return p0 + 0.5 * (d * (-pm + p1) + d * d * (2 * pm - 5 * p0 + 4 * p1 - p2)
                                   + d * d * d * (-pm + 3 * p0 - 3 * p1 + p2));
            };
            for (int c = 0; c < 4; ++c) {
                double rowValue[4];
                for (int j = 0; j < 4; ++j) {
                    double p[4];
                    for (int i = 0; i < 4; ++i) {
                        const int px = ix - 1 + i, py = iy - 1 + j;
                        const bool outside = px < 0 || py < 0 || px >= src.width || py >= src.height;
                        p[i] = outside ? src.at(ix, iy)[c] : src.at(px, py)[c];
                    }
                    rowValue[j] = cubic(dx, p[0], p[1], p[2], p[3]);
                }
                const double v = cubic(dy, rowValue[0], rowValue[1], rowValue[2], rowValue[3]);
                dst.at(x, y)[c] = static_cast<std::uint8_t>(std::clamp(std::trunc(v), 0.0, 255.0));
            }
        }
    }
    return dst;
}

} // namespace

TEST(BicubicResampler, InterpolatesLikeCatmullRom)
{
    // Halfway between 0 and 100 with neighbours 0 and 100: the Catmull-Rom value is 50;
    // a quarter of the way with a linear ramp stays on the ramp.
    EXPECT_DOUBLE_EQ(BicubicResampler::cubic(0.5, 0.25, 0.125, 0, 0, 100, 100), 50.0);
    EXPECT_DOUBLE_EQ(BicubicResampler::cubic(0.25, 0.0625, 0.015625, 0, 10, 20, 30), 12.5);
    // Overshoot next to a step: negative lobe below 0 before truncation and clamping.
    EXPECT_LT(BicubicResampler::cubic(0.5, 0.25, 0.125, 100, 0, 0, 0), 0.0);
    // A 1 x 4 ramp doubled: integer positions keep their value, halves follow the curve.
    RgbaImage ramp(4, 1);
    for (int x = 0; x < 4; ++x)
        ramp.at(x, 0)[0] = static_cast<std::uint8_t>(x * 60);
    const RgbaImage up = BicubicResampler::resize(ramp, 8, 1);
    std::vector<int> red;
    for (int x = 0; x < 8; ++x)
        red.push_back(up.at(x, 0)[0]);
    // x=0: left neighbour outside -> centre 0; x=7 (sx 3.5): right neighbours outside.
    EXPECT_EQ(red, (std::vector<int>{0, 26, 60, 90, 120, 157, 180, 183}));
}

TEST(BicubicResampler, ByteIdenticalToThePlainFormOnRandomImages)
{
    std::mt19937 rng(1234);
    struct Size {
        int sw, sh, tw, th;
    };
    std::vector<Size> sizes = {
        {1, 1, 5, 3},    {2, 2, 1, 1},   {3, 5, 7, 2},    {4, 4, 4, 4},     {5, 3, 12, 9},
        {64, 32, 31, 16}, {100, 80, 203, 161}, {160, 80, 79, 40}, {37, 91, 12, 30}, {200, 7, 399, 14},
        // Threefold enlargements: fractions of 1/3 make many exact results whole numbers,
        // where any change in the order of the floating-point steps shows after truncation.
        {30, 20, 90, 60}, {17, 11, 51, 33}, {64, 40, 192, 120},
    };
    std::uniform_int_distribution<int> side(1, 90);
    for (int n = 0; n < 25; ++n)
        sizes.push_back({side(rng), side(rng), side(rng), side(rng)});
    for (const auto& s : sizes) {
        for (bool blocky : {false, true}) {
            const RgbaImage src = labeltest::randomImage(rng, s.sw, s.sh, blocky);
            const RgbaImage fast = BicubicResampler::resize(src, s.tw, s.th);
            ASSERT_EQ(fast.width, s.tw);
            ASSERT_EQ(fast.height, s.th);
            EXPECT_TRUE(fast.pixels == referenceResize(src, s.tw, s.th).pixels)
                << s.sw << "x" << s.sh << " -> " << s.tw << "x" << s.th;
        }
    }
}

TEST(BicubicResampler, FlatImagesStayFlatAndBadSizesFail)
{
    const RgbaImage grey(33, 17, 120, 60, 30, 200);
    const RgbaImage up = BicubicResampler::resize(grey, 70, 40);
    for (int i = 0; i < 70 * 40; ++i) {
        const auto* p = up.pixels.data() + i * 4;
        ASSERT_EQ(p[0], 120);
        ASSERT_EQ(p[3], 200);
    }
    EXPECT_THROW(BicubicResampler::resize(grey, 0, 5), std::invalid_argument);
    EXPECT_THROW(BicubicResampler::resize(RgbaImage(), 5, 5), std::invalid_argument);
}
