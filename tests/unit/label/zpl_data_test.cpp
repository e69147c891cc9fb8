// The two data encodings of the ^GFA field and the steps that feed them.
#include "label_test_support.h"

#include <QByteArray>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using labeltest::decodeZ64;
using labeltest::decodeZplAscii;

TEST(ZplRepeatCount, LettersForEveryKindOfCount)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {1, "G"},    {2, "H"},    {19, "Y"},   {20, "g"},   {21, "gG"},  {39, "gY"},  {40, "h"},
        {41, "hG"},  {399, "yY"}, {400, "z"},  {401, "zG"}, {420, "zg"}, {800, "zz"}, {1234, "zzzgT"},
    };
    for (const auto& [count, letters] : cases)
        EXPECT_EQ(ZplGfaTestAccess::mapCode(count), letters) << count;
}

TEST(ZplAscii, WorkedExampleRows)
{
    const std::vector<std::uint8_t> rows = {0xFF, 0x00, 0xFF, 0x00, 0x0F, 0xF0, 0x00, 0x00, 0xAA, 0xAB};
    EXPECT_EQ(ZplGfaTestAccess::encodeASCII(rows, 16), "HF,:0HF,,IAB");
}

TEST(ZplAscii, RowRulesAndRunsAcrossRows)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int paddedWidth;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"run continues into next row", {0x0F, 0xFF}, 8, "0IF"},
        {"equal white rows: comma then colons", {0, 0, 0}, 8, ",::"},
        {"first row never a colon", {0x12}, 8, "12"},
        {"row without trailing zeros unchanged", {0x12, 0x34}, 16, "1234"},
        {"trailing zero digits become a comma", {0x10, 0x00}, 16, "1,"},
        {"row ending in zero then a different row", {0xF0, 0x0F}, 8, "F,0F"},
        {"all-black row", {0xFF, 0xFF, 0xFF}, 24, "LF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZplGfaTestAccess::encodeASCII(c.bytes, c.paddedWidth), c.expected) << c.name;
    // 1234 equal digits in one row: the count goes out in "z" letters first.
    std::vector<std::uint8_t> row(617, 0xEE);
    EXPECT_EQ(ZplGfaTestAccess::encodeASCII(row, 617 * 8), "zzzgTE");
    // 401 equal digits across a row boundary: a row of 400 sevens, then a row "71000...".
    std::vector<std::uint8_t> two(400, 0x00);
    std::fill_n(two.begin(), 200, 0x77);
    two[200] = 0x71;
    EXPECT_EQ(ZplGfaTestAccess::encodeASCII(two, 200 * 8), "zG71,");
}

TEST(ZplAscii, PackingOfAThirteenPixelRow)
{
    // 13 pixels give 2 bytes per row; the 3 fill bits at the end stay 0 even when black.
    const MonochromeImage black = ZplGfaTestAccess::binarize(RgbaImage(13, 2, 0, 0, 0));
    EXPECT_EQ(black.paddedWidth, 16);
    EXPECT_EQ(black.bytes, (std::vector<std::uint8_t>{0xFF, 0xF8, 0xFF, 0xF8}));

    // Alternating black and white columns survive the sharpening: 1010 1010 / 1010 1000.
    RgbaImage stripes(13, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 13; x += 2) {
            auto* p = stripes.at(x, y);
            p[0] = p[1] = p[2] = 0;
        }
    EXPECT_EQ(ZplGfaTestAccess::binarize(stripes).bytes, (std::vector<std::uint8_t>{0xAA, 0xA8, 0xAA, 0xA8}));
    EXPECT_EQ(ZplGfaTestAccess::encodeASCII(black.bytes, black.paddedWidth), "IF8:");
}

TEST(ZplZ64, CompressedBase64WithLowerCaseCrc)
{
    const std::vector<std::uint8_t> bytes(400, 0);
    const std::string z64 = ZplGfaTestAccess::encodeZ64(bytes);
    EXPECT_EQ(decodeZ64(z64), bytes);
    // Known CRC-16/XMODEM check value of "123456789" is 0x31C3.
    EXPECT_EQ(ZplGfaTestAccess::crc("123456789"), "31c3");
    EXPECT_EQ(ZplGfaTestAccess::crc(""), "0000");
    // The stream is a zlib stream at level 6: header 78 9C.
    const std::size_t colon = z64.rfind(':');
    const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(z64.substr(5, colon - 5)));
    ASSERT_GE(raw.size(), 2);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x78);
    EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x9C);
}

// Reference grey plane and unsharp mask, written as plainly as possible: every output is
// the rounded average of its nine clamped neighbours, no sliding sums.
static std::vector<std::uint8_t> referenceBlurPass(const std::vector<std::uint8_t>& in, int w, int h, bool horizontal)
{
    std::vector<std::uint8_t> out(in.size());
    const double weight = 1.0 / 9;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int sum = 0;
            for (int k = -4; k <= 4; ++k) {
                const int xx = horizontal ? std::clamp(x + k, 0, w - 1) : x;
                const int yy = horizontal ? y : std::clamp(y + k, 0, h - 1);
                sum += in[static_cast<std::size_t>(yy) * w + xx];
            }
            out[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(std::round(sum * weight));
        }
    return out;
}

// What anti-aliased black on white looks like: runs of one grey level (R = G = B) of any
// length, many of them white, and rows that repeat the row above.
static RgbaImage greyRunsImage(std::mt19937& rng, int w, int h)
{
    RgbaImage img(w, h);
    std::uniform_int_distribution<int> level(0, 255), runLength(1, 24), chance(0, 3);
    for (int y = 0; y < h; ++y) {
        if (y > 0 && chance(rng) == 0) {
            std::copy_n(img.at(0, y - 1), static_cast<std::size_t>(w) * 4, img.at(0, y));
            continue;
        }
        for (int x = 0; x < w;) {
            const auto v = static_cast<std::uint8_t>(chance(rng) == 0 ? 255 : level(rng));
            for (int n = runLength(rng); n > 0 && x < w; --n, ++x) {
                auto* p = img.at(x, y);
                p[0] = p[1] = p[2] = v;
            }
        }
    }
    return img;
}

TEST(ZplPipeline, BinarisationMatchesPlainReference)
{
    std::mt19937 rng(42);
    const std::vector<std::pair<int, int>> sizes = {{1, 1}, {3, 2}, {9, 9}, {13, 7}, {64, 33}, {101, 57}};
    for (const auto& [w, h] : sizes) {
        for (int kind = 0; kind < 3; ++kind) {
            const RgbaImage img = kind == 2 ? greyRunsImage(rng, w, h) : labeltest::randomImage(rng, w, h, kind == 1);
            std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const auto* p = img.at(x, y);
                    const double g = std::clamp((0.299 * p[0] + 0.587 * p[1]) + 0.114 * p[2], 0.0, 255.0);
                    grey[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(g);
                }
            ASSERT_EQ(ZplGfaTestAccess::grayscale(img), grey);
            const auto blurred = referenceBlurPass(referenceBlurPass(grey, w, h, true), w, h, false);
            std::vector<std::uint8_t> sharp(grey.size());
            for (std::size_t i = 0; i < grey.size(); ++i)
                sharp[i] = static_cast<std::uint8_t>(std::clamp(2 * grey[i] - blurred[i], 0, 255));
            ASSERT_EQ(ZplGfaTestAccess::unsharp(grey, w, h), sharp) << w << "x" << h;

            const int bytesPerRow = (w + 7) / 8;
            std::vector<std::uint8_t> packed(static_cast<std::size_t>(bytesPerRow) * h, 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (sharp[static_cast<std::size_t>(y) * w + x] < 191)
                        packed[static_cast<std::size_t>(y) * bytesPerRow + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            const MonochromeImage m = ZplGfaTestAccess::binarize(img);
            EXPECT_EQ(m.paddedWidth, bytesPerRow * 8);
            EXPECT_EQ(m.bytes, packed) << w << "x" << h;
        }
    }
}

TEST(ZplPipeline, GreyOfWholeNumberColoursFollowsTheDoubleFormula)
{
    // Where the exact grey is a whole number, the double sum may fall just below it and
    // truncate one lower; the encoder must give what the double formula gives.
    const RgbaImage img = labeltest::boundaryColours(0, 60000);
    const auto grey = ZplGfaTestAccess::grayscale(img);
    int belowExact = 0;
    for (std::size_t i = 0; i < grey.size(); ++i) {
        const auto* p = img.pixels.data() + i * 4;
        const double d = std::clamp((0.299 * p[0] + 0.587 * p[1]) + 0.114 * p[2], 0.0, 255.0);
        ASSERT_EQ(grey[i], static_cast<std::uint8_t>(d)) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        belowExact += static_cast<unsigned>(static_cast<std::uint8_t>(d)) * 1000 < 299u * p[0] + 587u * p[1] + 114u * p[2];
    }
    EXPECT_GT(belowExact, 0) << "the sample should contain colours where the doubles land below";
}

TEST(ZplPipeline, AsciiAndZ64DecodeBackToThePackedRows)
{
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> side(1, 160);
    for (int n = 0; n < 60; ++n) {
        const int w = side(rng), h = side(rng);
        const RgbaImage img = labeltest::randomImage(rng, w, h, n % 2 == 0);
        const MonochromeImage m = ZplGfaTestAccess::binarize(img);
        const int bytesPerRow = m.paddedWidth / 8;
        EXPECT_EQ(decodeZplAscii(ZplGfaTestAccess::encodeASCII(m.bytes, m.paddedWidth), bytesPerRow, h), m.bytes)
            << w << "x" << h;
        EXPECT_EQ(decodeZ64(ZplGfaTestAccess::encodeZ64(m.bytes)), m.bytes) << w << "x" << h;
    }
    // Raw random bytes too, whose rows are rarely white and never tidy.
    for (int n = 0; n < 30; ++n) {
        const int bytesPerRow = 1 + n % 13;
        const int rows = 1 + n * 3;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(bytesPerRow) * rows);
        std::uniform_int_distribution<int> pick(0, 5);
        for (auto& b : bytes) {
            const int p = pick(rng);
            b = p == 0 ? 0x00 : p == 1 ? 0xFF : p == 2 ? 0x0F : static_cast<std::uint8_t>(rng());
        }
        if (rows > 3) // some duplicate rows
            std::copy_n(bytes.begin(), bytesPerRow, bytes.begin() + bytesPerRow);
        EXPECT_EQ(decodeZplAscii(ZplGfaTestAccess::encodeASCII(bytes, bytesPerRow * 8), bytesPerRow, rows), bytes);
    }
}
