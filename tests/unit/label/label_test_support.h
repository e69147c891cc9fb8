#pragma once

#include "label/label_log.h"
#include "label/monochrome_image.h"
#include "label/rgba_image.h"
#include "label/zpl_gfa.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

// Reaches the encoder's internal steps, which the tests check one by one.
struct ZplGfaTestAccess {
    static MonochromeImage binarize(const RgbaImage& image) { return ZplGfa::_binarizeImage(image, {}); }
    static std::vector<std::uint8_t> unsharp(const std::vector<std::uint8_t>& grey, int w, int h)
    {
        ZplGfa::GreyPlane p{w, h, grey};
        return ZplGfa::_unsharpMask(p, {}).grey;
    }
    static std::vector<std::uint8_t> grayscale(const RgbaImage& image) { return ZplGfa::_grayscale(image).grey; }
    static std::string encodeASCII(const std::vector<std::uint8_t>& bytes, int paddedWidth)
    {
        return ZplGfa::_encodeASCII(bytes, paddedWidth, {});
    }
    static std::string encodeZ64(const std::vector<std::uint8_t>& bytes) { return ZplGfa::_encodeZ64(bytes, {}); }
    static std::string mapCode(std::int64_t k) { return ZplGfa::_getMapCodeValues(k); }
    static std::string crc(const std::string& text) { return ZplGfa::_calculateCRC(text); }
};

namespace labeltest {

// Random RGBA pixels; with `blocky` the image is made of flat rectangles and repeated
// rows, which exercises long runs and duplicate-row compression.
RgbaImage randomImage(std::mt19937& rng, int w, int h, bool blocky = false);

// Expands ZPL ASCII graphic data (repeat letters, ",", ":", "!") back to packed rows.
// Fails the current test (and returns what it has) on malformed data.
std::vector<std::uint8_t> decodeZplAscii(const std::string& data, int bytesPerRow, int rows);

// Expands ":Z64:<base64>:<crc>" back to bytes, checking the CRC independently.
std::vector<std::uint8_t> decodeZ64(const std::string& data);

// The ^GFA fields of a whole label text.
struct GfaField {
    long long total = -1;
    long long bytesPerRow = -1;
    std::string data;
};
GfaField parseGfa(const std::string& label);

// Collects log lines from any thread.
struct LogCapture {
    struct Line {
        LabelLogLevel level;
        std::string category;
        std::string message;
    };
    std::mutex mutex;
    std::vector<Line> lines;
    LabelLogSink sink();
    bool has(LabelLogLevel level, const std::string& prefix);
};

} // namespace labeltest

namespace labeltest {

// Every colour whose exact grey 0.299 R + 0.587 G + 0.114 B ends in the given thousandths
// (0 for whole numbers, 500 for halves), laid out one per pixel with a contrasting pixel
// between neighbours, so that each one is computed afresh.
RgbaImage boundaryColours(unsigned thousandths, std::size_t limit);

} // namespace labeltest
