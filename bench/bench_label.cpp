// Label encoders on label-sized images: 799 x 400 dots is a 100 x 50 mm label at 203 dpi.
#include "conversion/image_decoding.h"
#include "label/bicubic_resampler.h"
#include "label/pcx_encoder.h"
#include "label/png_decoder.h"
#include "label/zpl_gfa.h"

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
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

// The whole path a script takes: read the PNG file, decode it (the quick decoder, which
// takes plain 8-bit PNGs), hand the pixels to the encoder, get the label text.
void BM_PngFileToZpl(benchmark::State& state, bool quickDecoder)
{
    QTemporaryDir dir;
    const RgbaImage img = labelImage(799, 400);
    const QImage q(img.pixels.data(), img.width, img.height, img.width * 4, QImage::Format_RGBA8888);
    const QString path = dir.filePath("label.png");
    if (!q.save(path, "PNG")) {
        state.SkipWithError("could not write the PNG file");
        return;
    }
    const ZplEncodeOptions o = defaults("ASCII");
    for (auto _ : state) {
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        const QByteArray bytes = f.readAll();
        std::optional<RgbaImage> pixels;
        if (quickDecoder)
            pixels = PngDecoder::decodeCommon(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                              static_cast<std::size_t>(bytes.size()));
        if (!pixels) {
            QImage decoded;
            decoded.loadFromData(bytes, "PNG");
            pixels = imagedecoding::toRgba(decoded);
        }
        std::string text = ZplGfa::encode(*pixels, o);
        benchmark::DoNotOptimize(text);
    }
    state.counters["png_bytes"] = static_cast<double>(QFileInfo(path).size());
}
BENCHMARK_CAPTURE(BM_PngFileToZpl, QuickDecoder, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PngFileToZpl, QtDecoder, false)->Unit(benchmark::kMillisecond);

// The PNG decoding alone, to tell how much of the file-to-ZPL path is ours.
void BM_PngDecodeOnly(benchmark::State& state)
{
    QTemporaryDir dir;
    const RgbaImage img = labelImage(799, 400);
    const QImage q(img.pixels.data(), img.width, img.height, img.width * 4, QImage::Format_RGBA8888);
    const QString path = dir.filePath("label.png");
    if (!q.save(path, "PNG")) {
        state.SkipWithError("could not write the PNG file");
        return;
    }
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    for (auto _ : state) {
        if (state.range(0)) {
            auto pixels = PngDecoder::decodeCommon(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                   static_cast<std::size_t>(bytes.size()));
            benchmark::DoNotOptimize(pixels);
        } else {
            QImage decoded;
            decoded.loadFromData(bytes, "PNG");
            benchmark::DoNotOptimize(decoded.constBits());
        }
    }
}
// 1: the quick decoder; 0: Qt's PNG reader.
BENCHMARK(BM_PngDecodeOnly)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
