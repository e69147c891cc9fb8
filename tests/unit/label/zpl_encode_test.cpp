// The whole ZPL label: fitting, offsets, methods, logging and the background path.
#include "label_test_support.h"

#include "label/label_math.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

using labeltest::parseGfa;

namespace {

ZplEncodeOptions options(const std::string& method, double wMm, double hMm, double hOff = 0, double vOff = 0)
{
    ZplEncodeOptions o;
    o.method = method;
    o.labelWidthMm = wMm;
    o.labelHeightMm = hMm;
    o.horizontalOffsetMm = hOff;
    o.verticalOffsetMm = vOff;
    return o;
}

} // namespace

TEST(MmToDots, RoundsHalvesAwayFromZero)
{
    EXPECT_EQ(mmToDots(100), 799);
    EXPECT_EQ(mmToDots(50), 400);
    EXPECT_EQ(mmToDots(1), 8);
    EXPECT_EQ(mmToDots(-1), -8);
    EXPECT_EQ(mmToDots(0), 0);
    EXPECT_EQ(mmToDots(2.5, 25.4), 3);   // exactly half
    EXPECT_EQ(mmToDots(-2.5, 25.4), -3);
    EXPECT_THROW(mmToDots(std::nan("")), std::invalid_argument);
    EXPECT_THROW(mmToDots(1e12), std::out_of_range);
}

TEST(ZplEncode, WorkedExampleWhiteLabel)
{
    const RgbaImage white(80, 40);
    const std::string text = ZplGfa::encode(white, options("ASCII", 10, 5, 1, 0));
    EXPECT_EQ(text, "^XA^LH0,0^PW88^LL40^FO8,0^GFA,400,400,10," + std::string(",") + std::string(39, ':') + "^FS^XZ");
}

TEST(ZplEncode, DefaultsAreA100By50MmLabelAt203Dpi)
{
    ZplEncodeOptions o;
    o.method = "Z64";
    const std::string text = ZplGfa::encode(RgbaImage(799, 400), o);
    EXPECT_EQ(text.rfind("^XA^LH0,0^PW799^LL400^FO0,0^GFA,40000,40000,100,:Z64:", 0), 0u) << text.substr(0, 60);
    EXPECT_EQ(labeltest::decodeZ64(parseGfa(text).data), std::vector<std::uint8_t>(40000, 0));
}

TEST(ZplEncode, ScaleEdgesDecideResampling)
{
    // At 254 dpi one millimetre is ten dots, so label sizes in dots are exact.
    struct Case {
        int imageWidth;
        int labelDots;
        int expectedWidth; // fitted width in pixels
    };
    const std::vector<Case> cases = {
        {1000, 979, 979},  // scale 0.979: resampled
        {100, 98, 100},    // 0.98: kept
        {100, 102, 100},   // 1.02: kept
        {1000, 1021, 1021}, // 1.021: resampled
    };
    for (const auto& c : cases) {
        ZplEncodeOptions o = options("ASCII", c.labelDots / 10.0, 1000);
        o.dpi = 254;
        const std::string text = ZplGfa::encode(RgbaImage(c.imageWidth, 10), o);
        const auto gfa = parseGfa(text);
        const int bytesPerRow = (c.expectedWidth + 7) / 8;
        EXPECT_EQ(gfa.bytesPerRow, bytesPerRow) << c.imageWidth << " -> " << c.labelDots;
        const long long rows = c.expectedWidth == c.imageWidth ? 10 : std::llround(10.0 * c.labelDots / c.imageWidth);
        EXPECT_EQ(gfa.total, bytesPerRow * rows) << c.imageWidth << " -> " << c.labelDots;
    }
}

TEST(ZplEncode, FittingKeepsAspectAndTopLeftOrigin)
{
    // 400 x 400 into 799 x 400 dots: scale 1.0 by height, the width ends short.
    const std::string kept = ZplGfa::encode(RgbaImage(400, 400), options("ASCII", 100, 50));
    EXPECT_EQ(parseGfa(kept).bytesPerRow, 50);
    EXPECT_NE(kept.find("^PW799^LL400^FO0,0"), std::string::npos);
    // 1600 x 800 down to 799 x 400 (scale 0.499375: 799 x 399.5 -> 400 rows).
    const std::string down = ZplGfa::encode(RgbaImage(1600, 800, 0, 0, 0), options("ASCII", 100, 50));
    const auto gfa = parseGfa(down);
    EXPECT_EQ(gfa.bytesPerRow, 100);
    EXPECT_EQ(gfa.total, 100 * 400);
    // All black stays all black after resampling: each row 799 ones then one fill bit.
    const auto rows = labeltest::decodeZplAscii(gfa.data, 100, 400);
    ASSERT_EQ(rows.size(), 40000u);
    EXPECT_EQ(rows[0], 0xFF);
    EXPECT_EQ(rows[99], 0xFE);
    EXPECT_EQ(rows[39999], 0xFE);
}

TEST(ZplEncode, OffsetsMoveTheFieldAndOnlyPositiveOnesGrowTheLabel)
{
    const RgbaImage img(80, 40);
    struct Case {
        double h, v, nonPrint;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {1, 0, 0, "^PW88^LL40^FO8,0"},
        {-1, 0, 0, "^PW80^LL40^FO-8,0"},
        {0, -2, 0, "^PW80^LL40^FO0,-16"},
        {0, 2, 0, "^PW80^LL56^FO0,16"},
        {1, 1, 1, "^PW96^LL48^FO16,8"},
        {-1, 0, 1, "^PW80^LL40^FO0,0"},
    };
    for (const auto& c : cases) {
        ZplEncodeOptions o = options("ASCII", 10, 5, c.h, c.v);
        o.nonPrintableWidthMm = c.nonPrint;
        const std::string text = ZplGfa::encode(img, o);
        EXPECT_NE(text.find(std::string("^XA^LH0,0") + c.expected + "^GFA,"), std::string::npos) << text.substr(0, 40);
    }
}

TEST(ZplEncode, AlphaIsIgnored)
{
    // Pure black with alpha 0 prints black; white with alpha 0 stays white.
    const std::string black = ZplGfa::encode(RgbaImage(16, 8, 0, 0, 0, 0), options("ASCII", 2, 1, 0, 0));
    EXPECT_EQ(parseGfa(black).data, "JF:::::::"); // "FFFF" then 7 repeats
    const std::string white = ZplGfa::encode(RgbaImage(16, 8, 255, 255, 255, 0), options("ASCII", 2, 1));
    EXPECT_EQ(parseGfa(white).data, ",:::::::");
}

TEST(ZplEncode, UnsupportedMethodsAreRejected)
{
    for (const std::string method : {"ascii", "z64", "B64", ""}) {
        try {
            ZplGfa::encode(RgbaImage(8, 8), options(method, 1, 1));
            ADD_FAILURE() << "accepted " << method;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "Method '" + method + "' is not supported (Z64, ASCII)");
        }
    }
}

TEST(ZplEncode, InvalidImagesAndSizesFailClearly)
{
    EXPECT_THROW(ZplGfa::encode(RgbaImage(), options("ASCII", 10, 5)), std::invalid_argument);
    RgbaImage shortBuffer(10, 10);
    shortBuffer.pixels.resize(10);
    EXPECT_THROW(ZplGfa::encode(shortBuffer, options("ASCII", 10, 5)), std::invalid_argument);
    EXPECT_THROW(ZplGfa::encode(RgbaImage(10, 10), options("ASCII", 0, 5)), std::invalid_argument);
    EXPECT_THROW(ZplGfa::encode(RgbaImage(10, 10), options("ASCII", -5, 5)), std::invalid_argument);
    EXPECT_THROW(ZplGfa::encode(RgbaImage(10, 10), options("ASCII", std::nan(""), 5)), std::invalid_argument);
    // A 10000 x 1 strip on a 100 x 50 mm label would shrink to zero rows.
    EXPECT_THROW(ZplGfa::encode(RgbaImage(10000, 1), options("ASCII", 100, 50)), std::invalid_argument);
    // A tiny image blown up to an absurd label is refused instead of exhausting memory.
    EXPECT_THROW(ZplGfa::encode(RgbaImage(2, 2), options("ASCII", 100000, 100000)), std::invalid_argument);
}

TEST(ZplEncode, EqualInputsGiveIdenticalText)
{
    std::mt19937 rng(3);
    const RgbaImage img = labeltest::randomImage(rng, 300, 170);
    for (const char* method : {"ASCII", "Z64"}) {
        const auto o = options(method, 60, 30, 0.5, -0.5);
        EXPECT_EQ(ZplGfa::encode(img, o), ZplGfa::encode(img, o));
    }
}

TEST(ZplEncode, LogsItsStepsUnderItsCategory)
{
    labeltest::LogCapture logs;
    ZplGfa::encode(RgbaImage(80, 40), options("ASCII", 10, 5, 1, 0), logs.sink());
    using L = LabelLogLevel;
    EXPECT_TRUE(logs.has(L::info, "📊 [ZplGfa] Iniciando encode - tamanho da imagem: 80x40"));
    EXPECT_TRUE(logs.has(L::debug,
                         "📊 [ZplGfa] mm→dots: horiz_mm=1.0 vert_mm=0.0 → horiz=8 vert=0 nonPrint=0 labelWidthDots=80 "
                         "labelHeightDots=40"));
    EXPECT_TRUE(logs.has(L::debug, "📊 [ZplGfa] Resize skipped (scale=1.0 ≈ 1.0)"));
    EXPECT_TRUE(logs.has(L::info, "📊 [ZplGfa] Iniciando _binarizeImage (Pipeline Direto) para imagem 80x40"));
    EXPECT_TRUE(logs.has(L::info, "  📊 [_unsharpMask] Extract: "));
    EXPECT_TRUE(logs.has(L::info, "📊 [ZplGfa] Threshold 75% (191): "));
    EXPECT_TRUE(logs.has(L::info, "📊 [ZplGfa] Iniciando _encodeASCII - tamanho do buffer: 400 bytes, largura: 80"));
    EXPECT_TRUE(logs.has(L::debug, "📊 [ZplGfa] PW/LL: pw=88 ll=40 (base=80x40 + offset=8x0)"));
    EXPECT_TRUE(logs.has(L::debug, "📊 [ZplGfa] FO: x=8 y=0"));
    EXPECT_TRUE(logs.has(L::info, "📊 [ZplGfa] Tempo total encode: "));

    labeltest::LogCapture resized;
    ZplGfa::encode(RgbaImage(1600, 800), options("Z64", 100, 50), resized.sink());
    EXPECT_TRUE(resized.has(L::debug, "📊 [ZplGfa] Resized 1600x800 → 799x400 (scale=0.4994, cubic)"));
    EXPECT_TRUE(resized.has(L::console, "📊 [ZplGfa] Iniciando _encodeZ64 - tamanho do buffer: 40000 bytes"));
}

TEST(ZplEncodeAsync, SameTextAsEncodeWithItsOwnCopyOfThePixels)
{
    std::mt19937 rng(11);
    RgbaImage img = labeltest::randomImage(rng, 240, 120, true);
    const std::string expected = ZplGfa::encode(img, options("ASCII", 30, 15, 1.5, 2));

    labeltest::LogCapture logs;
    std::vector<std::future<std::string>> futures;
    for (int i = 0; i < 6; ++i)
        futures.push_back(ZplGfa::encodeAsync(img, 30.0, 15.0, 1.5, 2, logs.sink()));
    // The caller's image may change at once without touching the queued jobs.
    std::fill(img.pixels.begin(), img.pixels.end(), 0);
    for (auto& f : futures)
        EXPECT_EQ(f.get(), expected);
    EXPECT_TRUE(logs.has(LabelLogLevel::info, "📊 [ZplGfa] encodeAsync: Raw bytes copy "));
    EXPECT_TRUE(logs.has(LabelLogLevel::info, "📊 [ZplGfa] encodeAsync: Total "));

    // Absent label sizes mean 100 x 50 mm.
    const std::string defaults = ZplGfa::encodeAsync(RgbaImage(799, 400), std::nullopt, std::nullopt, 0, 0).get();
    EXPECT_EQ(defaults.rfind("^XA^LH0,0^PW799^LL400^FO0,0^GFA,40000,40000,100,", 0), 0u);
}

TEST(ZplEncodeAsync, WorkerErrorsReachTheCaller)
{
    auto f = ZplGfa::encodeAsync(RgbaImage(), 10.0, 5.0, 0, 0);
    EXPECT_THROW(f.get(), std::invalid_argument);
}

TEST(ZplEncodeAsync, PreparedJobOwnsItsPixelsAndRunsOnAnyThread)
{
    RgbaImage img(80, 40);
    std::function<std::string()> job = ZplGfa::prepareAsync(img, 10.0, 5.0, 1.0, 0.0);
    std::fill(img.pixels.begin(), img.pixels.end(), 0); // the caller's image changes at once
    std::string text;
    std::thread([&] { text = job(); }).join();
    EXPECT_EQ(text, "^XA^LH0,0^PW88^LL40^FO8,0^GFA,400,400,10," + std::string(",") + std::string(39, ':') + "^FS^XZ");

    std::function<std::string()> bad = ZplGfa::prepareAsync(RgbaImage(), 10.0, 5.0, 0, 0);
    EXPECT_THROW(bad(), std::invalid_argument);
}

TEST(ZplEncodeAsync, SharedJobUsesTheCallersPixelsWithoutACopy)
{
    std::mt19937 rng(5);
    auto image = std::make_shared<const RgbaImage>(labeltest::randomImage(rng, 240, 120, true));
    const std::string expected = ZplGfa::encode(*image, options("ASCII", 30, 15, 1.5, 2));
    const std::weak_ptr<const RgbaImage> watch = image;

    labeltest::LogCapture logs;
    std::function<std::string()> job = ZplGfa::prepareShared(std::move(image), 30.0, 15.0, 1.5, 2, logs.sink());
    // The job holds the very image the caller made, and keeps it after the caller let go.
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(watch.use_count(), 1);
    std::string text;
    std::thread([&] { text = job(); }).join();
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(logs.has(LabelLogLevel::info, "📊 [ZplGfa] encodeAsync: Raw bytes copy "));
    EXPECT_TRUE(logs.has(LabelLogLevel::info, "📊 [ZplGfa] encodeAsync: Total "));
    job = nullptr;
    EXPECT_TRUE(watch.expired());

    std::function<std::string()> none = ZplGfa::prepareShared(nullptr, 10.0, 5.0, 0, 0);
    EXPECT_THROW(none(), std::invalid_argument);
}
