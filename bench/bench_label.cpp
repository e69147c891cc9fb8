// Label encoders on label-sized images: 799 x 400 dots is a 100 x 50 mm label at 203 dpi.
#include "conversion/image_decoding.h"
#include "conversion/pdf_rasterizer.h"
#include "conversion/raster_pipeline.h"
#include "label/bicubic_resampler.h"
#include "label/pcx_encoder.h"
#include "label/zpl_gfa.h"
#include "label_drawing.h"

#include <QByteArray>
#include <QGuiApplication>
#include <benchmark/benchmark.h>

#include <optional>
#include <random>

namespace {

// Something that looks like a shipping label: a frame, text-like blocks, a barcode and a
// photo-like grey area, so the encoders meet runs, repeats and noise as they do in use.
RgbaImage labelImage(int w, int h)
{
    RgbaImage img(w, h);
    std::mt19937 rng(5);
    auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t v) {
        for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x) {
                auto* p = img.at(x, y);
                p[0] = p[1] = p[2] = v;
            }
    };
    const int s = w / 799 > 0 ? w / 799 : 1;
    fill(0, 0, w, 6 * s, 0);
    fill(0, h - 6 * s, w, h, 0);
    fill(0, 0, 6 * s, h, 0);
    fill(w - 6 * s, 0, w, h, 0);
    // "Text": rows of small glyph-sized blocks.
    std::uniform_int_distribution<int> glyph(0, 3);
    for (int line = 0; line < 6; ++line)
        for (int c = 0; c < 40; ++c)
            if (glyph(rng))
                fill((20 + c * 14) * s, (20 + line * 26) * s, (20 + c * 14 + 10) * s, (20 + line * 26 + 16) * s, 0);
    // Barcode.
    std::uniform_int_distribution<int> bar(1, 4);
    for (int x = 40 * s; x < 560 * s;) {
        const int wBar = bar(rng) * 2 * s;
        fill(x, 200 * s, x + wBar, 330 * s, 0);
        x += wBar + bar(rng) * 2 * s;
    }
    // Photo-like area: a gradient with noise.
    std::uniform_int_distribution<int> noise(-20, 20);
    for (int y = 190 * s; y < 380 * s && y < h; ++y)
        for (int x = 600 * s; x < 780 * s && x < w; ++x) {
            auto* p = img.at(x, y);
            const int v = std::clamp((x - 600 * s) * 255 / (180 * s) + noise(rng), 0, 255);
            p[0] = static_cast<std::uint8_t>(v);
            p[1] = static_cast<std::uint8_t>(255 - v);
            p[2] = static_cast<std::uint8_t>(v / 2);
        }
    return img;
}

ZplEncodeOptions defaults(const char* method)
{
    ZplEncodeOptions o;
    o.method = method;
    return o;
}

void BM_EncodeLabelSized(benchmark::State& state, const char* method)
{
    const RgbaImage img = labelImage(799, 400);
    const ZplEncodeOptions o = defaults(method);
    std::size_t size = 0;
    for (auto _ : state) {
        std::string text = ZplGfa::encode(img, o);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["zpl_bytes"] = static_cast<double>(size);
}
BENCHMARK_CAPTURE(BM_EncodeLabelSized, ASCII, "ASCII")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeLabelSized, Z64, "Z64")->Unit(benchmark::kMillisecond);

void BM_EncodeResampled(benchmark::State& state, const char* method)
{
    const RgbaImage img = labelImage(1600, 800);
    const ZplEncodeOptions o = defaults(method);
    for (auto _ : state) {
        std::string text = ZplGfa::encode(img, o);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK_CAPTURE(BM_EncodeResampled, ASCII, "ASCII")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeResampled, Z64, "Z64")->Unit(benchmark::kMillisecond);

void BM_Resample1600x800To799x400(benchmark::State& state)
{
    const RgbaImage img = labelImage(1600, 800);
    for (auto _ : state) {
        RgbaImage out = BicubicResampler::resize(img, 799, 400);
        benchmark::DoNotOptimize(out.pixels.data());
    }
}
BENCHMARK(BM_Resample1600x800To799x400)->Unit(benchmark::kMillisecond);

void BM_Pcx799x400(benchmark::State& state)
{
    const RgbaImage img = labelImage(799, 400);
    for (auto _ : state) {
        auto pcx = PcxEncoder::encodePcx1Bpp(img, true, 128);
        benchmark::DoNotOptimize(pcx.data());
    }
}
BENCHMARK(BM_Pcx799x400)->Unit(benchmark::kMillisecond);

// The whole path of an uploaded label: the PNG file drawn the way label software draws one
// (RGBA, anti-aliased text, barcode, QR-like block), decoded as the conversions decode it (the
// quick decoder for plain PNGs) and encoded to the ZPL label text.
void BM_LabelPngToZpl(benchmark::State& state, int width, const char* method)
{
    const QByteArray png = benchlabel::png(width);
    const ZplEncodeOptions o = defaults(method);
    std::size_t size = 0;
    for (auto _ : state) {
        const auto pixels = imagedecoding::decodeRgba(png, {QByteArrayLiteral("png"), QByteArrayLiteral("bmp")});
        if (!pixels) {
            state.SkipWithError("the label PNG did not decode");
            return;
        }
        std::string text = ZplGfa::encode(pixels->pixels, o);
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["png_bytes"] = static_cast<double>(png.size());
    state.counters["zpl_bytes"] = static_cast<double>(size);
}
BENCHMARK_CAPTURE(BM_LabelPngToZpl, 799x400_ASCII, 799, "ASCII")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LabelPngToZpl, 799x400_Z64, 799, "Z64")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LabelPngToZpl, 1598x800_ASCII, 1598, "ASCII")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LabelPngToZpl, 1598x800_Z64, 1598, "Z64")->Unit(benchmark::kMillisecond);

// The decoding alone: the quick decoder, and Qt's PNG reader for comparison.
void BM_LabelPngDecode(benchmark::State& state, int width, bool quick)
{
    const QByteArray png = benchlabel::png(width);
    for (auto _ : state) {
        if (quick) {
            auto pixels = imagedecoding::quickPng(png);
            if (!pixels) {
                state.SkipWithError("the quick decoder refused the label PNG");
                return;
            }
            benchmark::DoNotOptimize(pixels->pixels.data());
        } else {
            RgbaImage pixels = imagedecoding::toRgba(imagedecoding::decode(png, "png"));
            benchmark::DoNotOptimize(pixels.pixels.data());
        }
    }
}
BENCHMARK_CAPTURE(BM_LabelPngDecode, 799x400_quick, 799, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LabelPngDecode, 799x400_qt, 799, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LabelPngDecode, 1598x800_quick, 1598, true)->Unit(benchmark::kMillisecond);

// A one-page label PDF (vector text and barcode) to ZPL as "/convert/pdf-to-zpl" does it:
// the first page at 203 dpi, black and white, as a BMP, then that BMP as a label.
void BM_LabelPdfToZpl(benchmark::State& state)
{
    const QByteArray pdf = benchlabel::pdf();
    const ZplEncodeOptions o = defaults("ASCII");
    for (auto _ : state) {
        const PdfRasterizer raster(pdf);
        const QByteArray bmp = rasterpipeline::monochromeBmp(raster.renderPage(0, 203.0));
        const auto pixels = imagedecoding::decodeRgba(bmp, {QByteArrayLiteral("png"), QByteArrayLiteral("bmp")});
        if (!pixels) {
            state.SkipWithError("the rendered page did not decode");
            return;
        }
        std::string text = ZplGfa::encode(pixels->pixels, o);
        benchmark::DoNotOptimize(text);
    }
    state.counters["pdf_bytes"] = static_cast<double>(pdf.size());
}
BENCHMARK(BM_LabelPdfToZpl)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Text is drawn with the platform's fonts: an offscreen application provides them.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
