// The preview read back from a job's bytes must be the raster the encoders printed, dot for
// dot: ZPL with ASCII compression and with Z64 placed at its field origin inside the label,
// and the PCX of a PPLA job with either palette order.
#include "journal/preview_png.h"
#include "label/label_math.h"
#include "label/label_preview.h"
#include "label/pcx_encoder.h"
#include "label/ppla_job.h"
#include "label/zpl_gfa.h"
#include "label_test_support.h"

#include <QImage>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// Flat black and white areas plus grey noise: long runs, repeated rows and lone dots.
RgbaImage labelImage(int w, int h, unsigned seed)
{
    std::mt19937 rng(seed);
    RgbaImage img = labeltest::randomImage(rng, w, h, true);
    std::uniform_int_distribution<int> xs(0, w - 1), ys(0, h - 1), grey(0, 255);
    for (int n = 0; n < w * h / 40; ++n) {
        auto* p = img.at(xs(rng), ys(rng));
        p[0] = p[1] = p[2] = static_cast<std::uint8_t>(grey(rng) < 100 ? 0 : 255);
    }
    return img;
}

std::string_view view(const std::string& s)
{
    return {s.data(), s.size()};
}

struct ZplCase {
    const char* method;
    double horizontalMm;
    double verticalMm;
};

class ZplPreview : public ::testing::TestWithParam<ZplCase> {};

TEST_P(ZplPreview, EqualsTheEncodedRasterAtItsFieldOrigin)
{
    const ZplCase c = GetParam();
    ZplEncodeOptions options;
    options.method = c.method;
    options.labelWidthMm = 50;
    options.labelHeightMm = 30;
    options.horizontalOffsetMm = c.horizontalMm;
    options.verticalOffsetMm = c.verticalMm;
    // The image is the label's size, so the encoder prints it unscaled and the expected
    // dots are the binarised image itself.
    const int w = mmToDots(50);
    const int h = mmToDots(30);
    const RgbaImage image = labelImage(w, h, 7);
    const std::string job = ZplGfa::encode(image, options);
    const MonochromeImage mono = ZplGfaTestAccess::binarize(image);

    const std::optional<LabelRaster> preview = labelpreview::decode(view(job));
    ASSERT_TRUE(preview);
    const int x0 = mmToDots(c.horizontalMm);
    const int y0 = mmToDots(c.verticalMm);
    EXPECT_EQ(preview->width, w + std::max(0, x0));
    EXPECT_EQ(preview->height, h + std::max(0, y0));
    int mismatches = 0;
    int black = 0;
    const int rowBytes = mono.paddedWidth / 8;
    for (int y = 0; y < preview->height; ++y) {
        for (int x = 0; x < preview->width; ++x) {
            const int gx = x - x0;
            const int gy = y - y0;
            bool expected = false;
            if (gx >= 0 && gy >= 0 && gx < w && gy < h)
                expected = (mono.bytes[std::size_t(gy * rowBytes + gx / 8)] & (0x80 >> (gx % 8))) != 0;
            black += expected;
            mismatches += preview->dark(x, y) != expected;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GT(black, 1000); // a picture, not an empty label
    EXPECT_EQ(labelpreview::countPages(view(job)), 1);
    EXPECT_TRUE(labelpreview::hasImage(view(job)));
}

INSTANTIATE_TEST_SUITE_P(Methods, ZplPreview,
                         ::testing::Values(ZplCase{"ASCII", 0, 0}, ZplCase{"ASCII", 3, 2}, ZplCase{"Z64", 0, 0}, ZplCase{"Z64", 4, 1.5}),
                         [](const auto& info) {
                             return std::string(info.param.method) + (info.param.horizontalMm > 0 ? "_offset" : "_origin");
                         });

class PplaPreview : public ::testing::TestWithParam<bool> {};

TEST_P(PplaPreview, EqualsThePcxDots)
{
    const bool invert = GetParam();
    const RgbaImage image = labelImage(331, 157, 11); // an odd width: padded PCX lines
    const std::vector<std::uint8_t> pcx = PcxEncoder::encodePcx1Bpp(image, invert, 128);
    const std::vector<std::uint8_t> job = PplaJob::wrapPcxIntoPpla(pcx, 30.0, 50.0, 2.0, 1.0);
    const std::string_view bytes(reinterpret_cast<const char*>(job.data()), job.size());

    const std::optional<LabelRaster> preview = labelpreview::decode(bytes);
    ASSERT_TRUE(preview);
    ASSERT_EQ(preview->width, image.width);
    ASSERT_EQ(preview->height, image.height);
    int mismatches = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const auto* p = image.at(x, y);
            const bool dark = roundHalfAwayFromZero(greyLevel(p[0], p[1], p[2])) < 128;
            mismatches += preview->dark(x, y) != dark;
        }
    EXPECT_EQ(mismatches, 0);
    EXPECT_TRUE(labelpreview::hasImage(bytes));
}

INSTANTIATE_TEST_SUITE_P(Palettes, PplaPreview, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? std::string("inverted") : std::string("plain"); });

TEST(LabelPreview, SeveralFormatsAreStackedAndCounted)
{
    ZplEncodeOptions options;
    options.method = "ASCII";
    options.labelWidthMm = 20;
    options.labelHeightMm = 10;
    const RgbaImage black(mmToDots(20), mmToDots(10), 0, 0, 0);
    const std::string one = ZplGfa::encode(black, options);
    const std::string job = one + "\r\n" + one;
    const std::optional<LabelRaster> preview = labelpreview::decode(view(job));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->width, mmToDots(20));
    EXPECT_EQ(preview->height, 2 * mmToDots(10));
    EXPECT_TRUE(preview->dark(0, 0));
    EXPECT_TRUE(preview->dark(preview->width - 1, preview->height - 1));
    EXPECT_EQ(labelpreview::countPages(view(job)), 2);
}

// Hand-written fields: the compression marks and the placement rules one at a time.
TEST(LabelPreview, CompressionMarksAndPlacement)
{
    // 2 bytes a row, 4 rows: "F0F0", then ":" (repeat), then "," (zeros), then "!" (ones).
    const std::optional<LabelRaster> r = labelpreview::decode("^XA^PW20^LL6^LH1,0^FO2,1^GFA,8,8,2,F0F0:,!^FS^XZ");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->width, 20);
    ASSERT_EQ(r->height, 6);
    const auto row = [&](int y) {
        std::string s;
        for (int x = 0; x < r->width; ++x)
            s += r->dark(x, y) ? '#' : '.';
        return s;
    };
    EXPECT_EQ(row(0), "....................");
    EXPECT_EQ(row(1), "...####....####.....");
    EXPECT_EQ(row(2), "...####....####.....");
    EXPECT_EQ(row(3), "....................");
    EXPECT_EQ(row(4), "...################.");
    EXPECT_EQ(row(5), "....................");
}

TEST(LabelPreview, JobsWithoutAReadableImageHaveNone)
{
    const struct {
        const char* name;
        std::string job;
    } cases[] = {
        {"text only", "^XA^FO10,10^A0N,30,30^FDOla^FS^XZ"},
        {"empty", ""},
        {"graphic outside a format", "^FO0,0^GFA,2,2,1,FFFF^FS"},
        {"label too large", "^XA^PW32000^LL32000^GFA,1,1,1,F^FS^XZ"},
        {"bytes per row too large", "^XA^GFA,100000,100000,99999,F^FS^XZ"},
        {"no bytes", "^XA^GFA,0,0,1,^FS^XZ"},
        {"broken Base64", "^XA^GFA,4,4,1,:Z64:@@@@:0000^FS^XZ"},
        {"zlib data that is not", "^XA^GFA,4,4,1,:Z64:AAAAAAAA:0000^FS^XZ"},
        {"row repeat inside a row", "^XA^GFA,4,4,2,F:^FS^XZ"},
        {"foreign characters", "^XA^GFA,4,4,2,FF*F^FS^XZ"},
        {"PPLA without PCX", std::string("\x02n\r\n\x02ICPgfx0\r\nnot a pcx file")},
        {"binary graphic", "^XA^GFB,2,2,1,\xff\xff^FS^XZ"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(labelpreview::decode(c.job)) << c.name;
        EXPECT_FALSE(previewPng(QByteArray::fromStdString(c.job))) << c.name;
    }
    EXPECT_FALSE(labelpreview::hasImage("^XA^FDtexto^FS^XZ"));
}

TEST(LabelPreview, PngHasOnePixelPerDotBlackOnWhite)
{
    const std::optional<QByteArray> png = previewPng(QByteArrayLiteral("^XA^PW16^LL2^FO0,0^GFA,4,4,2,F00F0FF0^FS^XZ"));
    ASSERT_TRUE(png);
    QImage image;
    ASSERT_TRUE(image.loadFromData(*png, "PNG"));
    ASSERT_EQ(image.size(), QSize(16, 2));
    const auto at = [&](int x, int y) { return image.pixelColor(x, y).name(); };
    EXPECT_EQ(at(0, 0), QStringLiteral("#000000"));
    EXPECT_EQ(at(4, 0), QStringLiteral("#ffffff"));
    EXPECT_EQ(at(12, 0), QStringLiteral("#000000"));
    EXPECT_EQ(at(0, 1), QStringLiteral("#ffffff"));
    EXPECT_EQ(at(4, 1), QStringLiteral("#000000"));
}

} // namespace
