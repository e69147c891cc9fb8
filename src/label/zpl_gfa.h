#pragma once

#include "label/label_log.h"
#include "label/monochrome_image.h"
#include "label/rgba_image.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Parameters of one ZPL label; lengths in millimetres. The defaults are the ones used when
// a caller leaves a value out.
struct ZplEncodeOptions {
    std::string method;               // "ASCII" or "Z64", case-sensitive
    double dpi = 203.0;
    double labelWidthMm = 100.0;
    double labelHeightMm = 50.0;
    double horizontalOffsetMm = 0.0;  // moves the graphic right (negative: left)
    double verticalOffsetMm = 0.0;    // moves the graphic down (negative: up)
    double nonPrintableWidthMm = 0.0; // extra horizontal shift added to the offset
};

// Turns one raster image into a complete ZPL label (^XA ... ^XZ) that prints the image
// as a single ^GFA graphic field: fit to the label, grayscale, unsharp mask, threshold,
// pack to 1 bit, then ASCII hex with ZPL compression or zlib + Base64 ("Z64").
// Stateless: equal inputs give byte-identical text.
class ZplGfa {
public:
    // Largest raster (in pixels) the encoder will create when fitting an image to a label.
    static constexpr std::int64_t kMaxFittedPixels = 64LL * 1024 * 1024;

    // Runs wholly on the calling thread. Throws std::invalid_argument for an unsupported
    // method ("Method '<m>' is not supported (Z64, ASCII)"), an invalid image or an
    // unusable label size, and std::out_of_range for lengths too large to convert to dots.
    static std::string encode(const RgbaImage& image, const ZplEncodeOptions& options,
                              const LabelLogSink& log = {});

    // Encodes on a bounded pool of worker threads with method "ASCII", 203 dpi and no
    // non-printable width. The pixels are copied before this returns, so the caller may
    // drop or change its image at once. Errors of the worker are re-raised by future::get().
    // `log` is called from the worker thread.
    static std::future<std::string> encodeAsync(const RgbaImage& image, std::optional<double> labelWidthMm,
                                                std::optional<double> labelHeightMm, double horizontalOffsetMm,
                                                double verticalOffsetMm, LabelLogSink log = {});

    // The work of encodeAsync, for a caller with a worker pool of its own: the pixels are
    // copied now (the "Raw bytes copy" line), and the returned job encodes them on whichever
    // thread runs it (the "Worker" and "Total" lines), throwing what encode() throws.
    static std::function<std::string()> prepareAsync(const RgbaImage& image, std::optional<double> labelWidthMm,
                                                     std::optional<double> labelHeightMm, double horizontalOffsetMm,
                                                     double verticalOffsetMm, LabelLogSink log = {});
    // The same job over pixels the caller shares and no longer changes: nothing is copied
    // and nothing is done on the calling thread, which matters for an event loop handing a
    // 64-megapixel image to a worker. The job keeps the image alive until it has run.
    static std::function<std::string()> prepareShared(std::shared_ptr<const RgbaImage> image,
                                                      std::optional<double> labelWidthMm,
                                                      std::optional<double> labelHeightMm, double horizontalOffsetMm,
                                                      double verticalOffsetMm, LabelLogSink log = {});

private:
    friend struct ZplGfaTestAccess;

    // One grey byte per pixel, row after row; stands for an image whose R = G = B.
    struct GreyPlane {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> grey;
    };

    static RgbaImage _fitToLabel(const RgbaImage& image, int labelWidthDots, int labelHeightDots,
                                 const LabelLogSink& log);
    static MonochromeImage _binarizeImage(const RgbaImage& image, const LabelLogSink& log);
    static GreyPlane _grayscale(const RgbaImage& image);
    static GreyPlane _unsharpMask(GreyPlane image, const LabelLogSink& log);
    static void _applyThreshold(GreyPlane& image);
    static MonochromeImage _packImageToBits(const GreyPlane& image);
    static std::string _encodeASCII(const std::vector<std::uint8_t>& bytes, int paddedWidth,
                                    const LabelLogSink& log);
    static std::string _getMapCodeValues(std::int64_t count);
    static std::string _encodeZ64(const std::vector<std::uint8_t>& bytes, const LabelLogSink& log);
    static std::string _calculateCRC(const std::string& text);
    static std::string _zplEncodeWorker(const RgbaImage& image, const ZplEncodeOptions& options,
                                        const LabelLogSink& log);
};
