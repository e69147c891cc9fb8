// Label encoders under random input: image sizes and pixels, methods, resolutions, label
// sizes and offsets (including negative, huge and non-finite ones). No crash, no sanitizer
// report, only the documented exceptions, and equal inputs give equal bytes.
#include "label/bicubic_resampler.h"
#include "label/label_math.h"
#include "label/pcx_encoder.h"
#include "label/ppla_job.h"
#include "label/zpl_gfa.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_label: %s\n", what);
    std::abort();
}

// A length in millimetres: usually a plausible one, sometimes anything a double can hold.
double millimetres(FuzzedDataProvider& in, double low, double high)
{
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
        return in.ConsumeFloatingPoint<double>();
    case 1: {
        static const double odd[] = {0.0, -0.0, NAN, INFINITY, -INFINITY, 1e300, -1e300, 4e-324, 2.5 * 25.4 / 203};
        return odd[in.ConsumeIntegralInRange<std::size_t>(0, std::size(odd) - 1)];
    }
    default:
        return in.ConsumeFloatingPointInRange<double>(low, high);
    }
}

RgbaImage image(FuzzedDataProvider& in)
{
    const int w = in.ConsumeIntegralInRange<int>(1, 320);
    const int h = in.ConsumeIntegralInRange<int>(1, 320);
    RgbaImage img(w, h);
    // Pixels from the input, repeated when it runs short; a pattern byte decides whether
    // the image is noise or flat areas (which exercise long runs and repeated rows).
    const bool flat = in.ConsumeBool();
    const std::vector<std::uint8_t> bytes = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 4096));
    if (!bytes.empty()) {
        for (std::size_t i = 0; i < img.pixels.size(); ++i) {
            const std::size_t src = flat ? (i / 4 / 97) * 4 + i % 4 : i;
            img.pixels[i] = bytes[src % bytes.size()];
        }
    }
    return img;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const RgbaImage img = image(in);

    ZplEncodeOptions o;
    static const char* const methods[] = {"ASCII", "Z64", "ascii", ""};
    o.method = methods[in.ConsumeIntegralInRange<int>(0, 3)];
    o.dpi = in.ConsumeBool() ? 203.0 : millimetres(in, 50, 600);
    o.labelWidthMm = millimetres(in, -5, 120);
    o.labelHeightMm = millimetres(in, -5, 120);
    o.horizontalOffsetMm = millimetres(in, -30, 30);
    o.verticalOffsetMm = millimetres(in, -30, 30);
    o.nonPrintableWidthMm = millimetres(in, -5, 5);

    // Keep each run quick: skip labels whose fitted raster would be very large (the
    // encoder itself refuses only far larger ones).
    bool encodable = true;
    try {
        const double lw = mmToDots(o.labelWidthMm, o.dpi), lh = mmToDots(o.labelHeightMm, o.dpi);
        const double scale = std::min(lw / img.width, lh / img.height);
        if (std::round(img.width * scale) * std::round(img.height * scale) > 4e6)
            encodable = false;
    } catch (const std::exception&) {
    }
    if (encodable) {
        std::string first, second;
        bool threw = false;
        try {
            first = ZplGfa::encode(img, o);
        } catch (const std::invalid_argument&) {
            threw = true;
        } catch (const std::out_of_range&) {
            threw = true;
        }
        if (!threw) {
            second = ZplGfa::encode(img, o);
            if (first != second)
                fail("ZPL output differs between equal runs");
            if (first.rfind("^XA^LH0,0^PW", 0) != 0 || first.size() < 6 || first.compare(first.size() - 6, 6, "^FS^XZ") != 0)
                fail("ZPL label is not framed by ^XA ... ^FS^XZ");
            if (o.method != "ASCII" && o.method != "Z64")
                fail("unsupported method accepted");
        }
    }

    // Resampling on its own, to small random sizes.
    const int tw = in.ConsumeIntegralInRange<int>(1, 200);
    const int th = in.ConsumeIntegralInRange<int>(1, 200);
    const RgbaImage resized = BicubicResampler::resize(img, tw, th);
    if (resized.width != tw || resized.height != th || !resized.isValid())
        fail("resampled image has the wrong size");

    // PCX and the PPLA job.
    const bool invert = in.ConsumeBool();
    const int threshold = in.ConsumeIntegralInRange<int>(-1, 300);
    const auto pcx = PcxEncoder::encodePcx1Bpp(img, invert, threshold);
    if (pcx != PcxEncoder::encodePcx1Bpp(img, invert, threshold))
        fail("PCX output differs between equal runs");
    // The coded lines must expand to exactly height * bytesPerLine bytes.
    std::size_t expanded = 0;
    for (std::size_t i = 128; i < pcx.size();) {
        if (pcx[i] >= 0xC0) {
            if (i + 1 >= pcx.size())
                fail("PCX run without its byte");
            expanded += pcx[i] & 0x3F;
            i += 2;
        } else {
            ++expanded;
            ++i;
        }
    }
    if (expanded != static_cast<std::size_t>(PcxEncoder::bytesPerLine(img.width)) * img.height)
        fail("PCX data does not expand to the image size");

    const double h = millimetres(in, -10, 3000), v = millimetres(in, -10, 3000);
    if (const auto coords = PplaJob::coordsFromMm(h, v)) {
        if (coords->row.size() != 4 || coords->column.size() != 4)
            fail("PPLA coordinates are not four digits");
    } else if (std::isfinite(h * 203) && std::isfinite(v * 203)) {
        fail("finite PPLA offsets refused");
    }
    try {
        const auto job = PplaJob::wrapPcxIntoPpla(pcx, millimetres(in, 1, 200), millimetres(in, 1, 200), h, v);
        if (job.size() < pcx.size())
            fail("PPLA job shorter than its PCX");
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
