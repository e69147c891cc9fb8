#include "label/zpl_gfa.h"

#include "label/bicubic_resampler.h"
#include "label/box_blur_rows.h"
#include "label/label_math.h"
#include "label/label_worker_pool.h"

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

const std::string kCategory = "zpl_gfa";

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void emit(const LabelLogSink& log, LabelLogLevel level, const std::string& message)
{
    if (log)
        log(level, kCategory, message);
}

std::string ms(long long value)
{
    return std::to_string(value) + "ms";
}

// Times one step of the encoder and reports it when the step's scope ends: `text`, the
// elapsed time, then `tail()` when given. A step left by an exception reports nothing.
class StepTimer {
public:
    StepTimer(const LabelLogSink& log, LabelLogLevel level, std::string text, std::function<std::string()> tail = {})
        : m_log(log), m_level(level), m_text(std::move(text)), m_tail(std::move(tail)),
          m_exceptions(std::uncaught_exceptions())
    {
    }
    ~StepTimer()
    {
        if (std::uncaught_exceptions() > m_exceptions)
            return;
        try {
            emit(m_log, m_level, m_text + ms(elapsedMs()) + (m_tail ? m_tail() : std::string()));
        } catch (...) {
            // A log line is never worth a failed encode.
        }
    }
    StepTimer(const StepTimer&) = delete;
    StepTimer& operator=(const StepTimer&) = delete;

    long long elapsedMs() const { return msSince(m_start); }

private:
    const LabelLogSink& m_log;
    LabelLogLevel m_level;
    std::string m_text;
    std::function<std::string()> m_tail;
    int m_exceptions;
    Clock::time_point m_start = Clock::now();
};

// Hex digits of every byte value, upper case as the data text wants them.
constexpr std::array<std::array<char, 2>, 256> makeHexTable()
{
    constexpr char digits[] = "0123456789ABCDEF";
    std::array<std::array<char, 2>, 256> t{};
    for (int v = 0; v < 256; ++v)
        t[static_cast<std::size_t>(v)] = {digits[v >> 4], digits[v & 15]};
    return t;
}
constexpr auto kHexTable = makeHexTable();

constexpr std::array<std::uint16_t, 256> makeCrcTable()
{
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned crc = i << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) : (crc << 1);
        t[i] = static_cast<std::uint16_t>(crc & 0xFFFF);
    }
    return t;
}
constexpr auto kCrcTable = makeCrcTable();

std::string base64(const std::uint8_t* data, std::size_t size)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = unsigned(data[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The repeat-count letters for every count up to 400.
const std::array<std::string, 401>& mapCodeTable()
{
    static const auto table = [] {
        std::array<std::string, 401> t;
        for (int k = 1; k <= 400; ++k) {
            const int tens = (k / 20) * 20;
            const int ones = k % 20;
            std::string s;
            if (tens > 0)
                s += static_cast<char>('g' + tens / 20 - 1);
            if (ones > 0)
                s += static_cast<char>('G' + ones - 1);
            t[static_cast<std::size_t>(k)] = s;
        }
        return t;
    }();
    return table;
}

// The grey of every R = G = B colour by the double formula: for some levels the doubles
// land just below the level itself.
const std::array<std::uint8_t, 256>& greyOfGreyTable()
{
    static const auto table = [] {
        std::array<std::uint8_t, 256> t{};
        for (int v = 0; v < 256; ++v) {
            const auto c = static_cast<std::uint8_t>(v);
            t[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::clamp(greyLevel(c, c, c), 0.0, 255.0));
        }
        return t;
    }();
    return table;
}

// Grey value extraction window: radius round(2 * sigma) for sigma 2.0, limited to 1..10.
constexpr int kBlurRadius = 4;
constexpr int kThreshold = 191;

} // namespace

std::string ZplGfa::_getMapCodeValues(std::int64_t count)
{
    std::string out;
    if (count < 1)
        return out;
    while (count > 400) {
        out += 'z';
        count -= 400;
    }
    out += mapCodeTable()[static_cast<std::size_t>(count)];
    return out;
}

std::string ZplGfa::_calculateCRC(const std::string& text)
{
    unsigned crc = 0;
    for (const char ch : text) {
        const unsigned c = static_cast<unsigned char>(ch);
        crc = ((crc << 8) ^ kCrcTable[((crc >> 8) ^ c) & 0xFF]) & 0xFFFF;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", crc);
    return buf;
}

std::string ZplGfa::_encodeZ64(const std::vector<std::uint8_t>& bytes, const LabelLogSink& log)
{
    const StepTimer whole(log, LabelLogLevel::console, "📊 [ZplGfa] Tempo para _encodeZ64: ");
    emit(log, LabelLogLevel::console,
         "📊 [ZplGfa] Iniciando _encodeZ64 - tamanho do buffer: " + std::to_string(bytes.size()) + " bytes");
    uLongf destLen = compressBound(static_cast<uLong>(bytes.size()));
    std::vector<std::uint8_t> compressed(destLen);
    const int rc = compress2(compressed.data(), &destLen, bytes.data(), static_cast<uLong>(bytes.size()), 6);
    if (rc != Z_OK)
        throw std::runtime_error("Falha ao compactar os dados da imagem (zlib " + std::to_string(rc) + ")");
    const std::string b64 = base64(compressed.data(), destLen);
    std::string out;
    out.reserve(b64.size() + 10);
    out += ":Z64:";
    out += b64;
    out += ':';
    out += _calculateCRC(b64);
    return out;
}

std::string ZplGfa::_encodeASCII(const std::vector<std::uint8_t>& bytes, int paddedWidth, const LabelLogSink& log)
{
    const auto start = Clock::now();
    emit(log, LabelLogLevel::info,
         "📊 [ZplGfa] Iniciando _encodeASCII - tamanho do buffer: " + std::to_string(bytes.size())
             + " bytes, largura: " + std::to_string(paddedWidth));
    const std::size_t bytesPerRow = paddedWidth > 0 ? static_cast<std::size_t>(paddedWidth) / 8 : 0;
    if (bytesPerRow == 0)
        return {};
    const std::size_t rows = bytes.size() / bytesPerRow;
    const std::size_t hexPerRow = bytesPerRow * 2;

    // Every row as hexadecimal text.
    std::string hex(rows * hexPerRow, '\0');
    {
        const StepTimer step(log, LabelLogLevel::info, "📊 [ZplGfa] Hex encoding: ");
        for (std::size_t i = 0; i < rows * bytesPerRow; ++i) {
            const auto& h = kHexTable[bytes[i]];
            hex[2 * i] = h[0];
            hex[2 * i + 1] = h[1];
        }
    }

    // Rows repeat often on a label: a row equal to the one above is ":", and the trailing
    // zero digits of any other row shrink to a single ",".
    std::string lines;
    {
        const StepTimer step(log, LabelLogLevel::info, "📊 [ZplGfa] Line compress: ");
        // Written through a pointer into room for the worst case (every row whole plus a
        // mark), then cut to what was written.
        lines.resize(hex.size() + rows);
        char* w = lines.data();
        for (std::size_t r = 0; r < rows; ++r) {
            const char* row = hex.data() + r * hexPerRow;
            if (r > 0 && std::memcmp(row, row - hexPerRow, hexPerRow) == 0) {
                *w++ = ':';
                continue;
            }
            std::size_t len = hexPerRow;
            while (len > 0 && row[len - 1] == '0')
                --len;
            std::memcpy(w, row, len);
            w += len;
            if (len < hexPerRow)
                *w++ = ',';
        }
        lines.resize(static_cast<std::size_t>(w - lines.data()));
    }

    // Runs of one digit become a repeat count over the whole text; ",", ":" and "!" are
    // never counted.
    const StepTimer step(log, LabelLogLevel::info, "📊 [ZplGfa] RLE + total _encodeASCII: ",
                         [start] { return " / " + ms(msSince(start)); });
    const auto& codes = mapCodeTable();
    // A run of k >= 2 digits takes at most k characters as letters plus the digit, so the
    // text never grows: it is written in place of a copy of the same size.
    std::string out(lines.size(), '\0');
    char* w = out.data();
    const char* in = lines.data();
    const std::size_t n = lines.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = in[i];
        if (c == ',' || c == ':' || c == '!') {
            *w++ = c;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && in[j] == c)
            ++j;
        const std::size_t k = j - i;
        if (k >= 2 && k <= 400) {
            const std::string& code = codes[k];
            std::memcpy(w, code.data(), code.size());
            w += code.size();
        } else if (k > 400) {
            const std::string code = _getMapCodeValues(static_cast<std::int64_t>(k));
            std::memcpy(w, code.data(), code.size());
            w += code.size();
        }
        *w++ = c;
        i = j;
    }
    out.resize(static_cast<std::size_t>(w - out.data()));
    return out;
}

namespace {

// grey = trunc((0.299 R + 0.587 G) + 0.114 B) in doubles, for one RGBA pixel.
inline std::uint8_t greyOf(const std::uint8_t* p, const std::array<std::uint8_t, 256>& greyOfGrey)
{
    // Anti-aliased black on white is all greys; their exact sum is always a whole number,
    // the case below that needs the doubles, so they come from a table.
    if (p[0] == p[1] && p[1] == p[2])
        return greyOfGrey[p[0]];
    // The exact value is s / 1000 with s = 299 R + 587 G + 114 B; the doubles differ from
    // it by far less than 1/1000, so truncation agrees with s / 1000 unless s is a whole
    // multiple of 1000, where the doubles may land just below. Only then is the double
    // form needed.
    const unsigned s = 299u * p[0] + 587u * p[1] + 114u * p[2];
    const unsigned q = s / 1000;
    if (q * 1000 != s)
        return static_cast<std::uint8_t>(q);
    return static_cast<std::uint8_t>(std::clamp(greyLevel(p[0], p[1], p[2]), 0.0, 255.0));
}

} // namespace

ZplGfa::GreyPlane ZplGfa::_grayscale(const RgbaImage& image)
{
    GreyPlane out;
    out.width = image.width;
    out.height = image.height;
    const auto w = static_cast<std::size_t>(image.width);
    out.grey.resize(w * static_cast<std::size_t>(image.height));
    const auto& greyOfGrey = greyOfGreyTable();
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* p = image.at(0, y);
        std::uint8_t* g = out.grey.data() + static_cast<std::size_t>(y) * w;
        // Half the rows of a label repeat the row above (margins, the bars of a barcode):
        // they repeat its greys too.
        if (y > 0 && std::memcmp(p, p - 4 * w, 4 * w) == 0) {
            std::memcpy(g, g - w, w);
            continue;
        }
        std::size_t i = 0;
#if defined(__SSE2__)
        // Labels are mostly long runs of one colour (alpha aside): eight pixels of one
        // colour take one grey.
        const __m128i rgbOnly = _mm_set1_epi32(0x00FFFFFF);
        for (; i + 8 <= w; i += 8, p += 32) {
            const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), rgbOnly);
            const __m128i b = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), rgbOnly);
            const __m128i first = _mm_shuffle_epi32(a, 0x00);
            if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi32(a, first), _mm_cmpeq_epi32(b, first))) == 0xFFFF) {
                std::memset(g + i, greyOf(p, greyOfGrey), 8);
                continue;
            }
            for (std::size_t k = 0; k < 8; ++k)
                g[i + k] = greyOf(p + 4 * k, greyOfGrey);
        }
#endif
        for (; i < w; ++i, p += 4)
            g[i] = greyOf(p, greyOfGrey);
    }
    return out;
}

ZplGfa::GreyPlane ZplGfa::_unsharpMask(GreyPlane image, const LabelLogSink& log)
{
    const auto start = Clock::now();
    const bool timed = static_cast<bool>(log);
    const int w = image.width;
    const int h = image.height;
    const int r = kBlurRadius;

    // The grey values are already a flat plane; nothing to extract.
    std::uint8_t* g = image.grey.data();
    const auto extractMs = msSince(start);

    // Horizontal pass of one row: a window of 2r + 1 columns, columns outside the row read
    // as the nearest edge column.
    static_assert(kBlurRadius == boxblur::kRadius);
    auto horizontal = [&](const std::uint8_t* in, std::uint8_t* out) { boxblur::horizontal(in, out, w); };

    // The vertical pass needs the horizontal result of rows y - r .. y + r + 1 only, so
    // those rows live in a ring of 2r + 2 lines instead of a whole second plane.
    constexpr int kRing = 2 * kBlurRadius + 2;
    std::vector<std::uint8_t> ring(static_cast<std::size_t>(kRing) * static_cast<std::size_t>(w));
    int computed = -1; // highest row whose horizontal pass is in the ring
    auto blurredRow = [&](int row) -> const std::uint8_t* {
        std::uint8_t* slot = ring.data() + static_cast<std::size_t>(row % kRing) * w;
        while (computed < row) {
            ++computed;
            const std::uint8_t* in = g + static_cast<std::size_t>(computed) * w;
            std::uint8_t* out = ring.data() + static_cast<std::size_t>(computed % kRing) * w;
            // A row equal to the one above blurs the same. The row above is still the
            // plain grey: sharpening only ever reached rows further up.
            if (computed > 0 && std::memcmp(in, in - w, static_cast<std::size_t>(w)) == 0)
                std::memcpy(out, ring.data() + static_cast<std::size_t>((computed - 1) % kRing) * w, static_cast<std::size_t>(w));
            else
                horizontal(in, out);
        }
        return slot;
    };

    std::vector<std::uint16_t> sums(static_cast<std::size_t>(w), 0);
    for (int k = -r; k <= r; ++k) {
        const std::uint8_t* row = blurredRow(std::clamp(k, 0, h - 1));
        for (int x = 0; x < w; ++x)
            sums[static_cast<std::size_t>(x)] = static_cast<std::uint16_t>(sums[static_cast<std::size_t>(x)] + row[x]);
    }
    // Each row: the blur B from the running column sums, then sharpening 2 G - B limited
    // to 0..255 (amount 1.0) written over G, which no later step reads.
    std::vector<std::uint8_t> blurred(static_cast<std::size_t>(w));
    Clock::duration sharpTime{};
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* add = blurredRow(std::min(y + 1 + r, h - 1));
        const std::uint8_t* sub = blurredRow(std::max(y - r, 0));
        boxblur::vertical(sums.data(), add, sub, blurred.data(), w);
        const auto sharpStart = timed ? Clock::now() : Clock::time_point{};
        boxblur::sharpen(g + static_cast<std::size_t>(y) * w, blurred.data(), w);
        if (timed)
            sharpTime += Clock::now() - sharpStart;
    }
    if (timed) {
        const auto totalMs = msSince(start);
        const auto sharpMs = std::chrono::duration_cast<std::chrono::milliseconds>(sharpTime).count();
        emit(log, LabelLogLevel::info,
             "  📊 [_unsharpMask] Extract: " + ms(extractMs) + " Blur: " + ms(std::max(0LL, totalMs - extractMs - sharpMs))
                 + " Sharp: " + ms(sharpMs) + " Total: " + ms(totalMs));
    }
    return image;
}

void ZplGfa::_applyThreshold(GreyPlane& image)
{
    for (std::uint8_t& v : image.grey)
        v = v < kThreshold ? 0 : 255;
}

MonochromeImage ZplGfa::_packImageToBits(const GreyPlane& image)
{
    MonochromeImage out;
    out.paddedWidth = ((image.width + 7) / 8) * 8;
    const std::size_t bytesPerRow = static_cast<std::size_t>(out.paddedWidth) / 8;
    out.bytes.assign(bytesPerRow * static_cast<std::size_t>(image.height), 0);
    const int fullBytes = image.width / 8;
    for (int y = 0; y < image.height; ++y) {
        const std::uint8_t* in = image.grey.data() + static_cast<std::size_t>(y) * image.width;
        std::uint8_t* row = out.bytes.data() + static_cast<std::size_t>(y) * bytesPerRow;
        for (int k = 0; k < fullBytes; ++k) {
            const std::uint8_t* p = in + 8 * k;
            unsigned v = 0;
            for (int l = 0; l < 8; ++l)
                v |= static_cast<unsigned>(p[l] < 128) << (7 - l);
            row[k] = static_cast<std::uint8_t>(v);
        }
        for (int x = fullBytes * 8; x < image.width; ++x)
            if (in[x] < 128)
                row[x >> 3] |= static_cast<std::uint8_t>(0x80u >> (x & 7));
    }
    return out;
}

MonochromeImage ZplGfa::_binarizeImage(const RgbaImage& image, const LabelLogSink& log)
{
    const StepTimer whole(log, LabelLogLevel::info, "📊 [ZplGfa] Tempo total _binarizeImage: ");
    emit(log, LabelLogLevel::info,
         "📊 [ZplGfa] Iniciando _binarizeImage (Pipeline Direto) para imagem " + std::to_string(image.width) + "x"
             + std::to_string(image.height));

    GreyPlane grey;
    {
        const StepTimer step(log, LabelLogLevel::info, "📊 [ZplGfa] Grayscale: ");
        grey = _grayscale(image);
    }
    GreyPlane sharp;
    {
        const StepTimer step(log, LabelLogLevel::info, "📊 [ZplGfa] Sharpen (sigma=2.0): ");
        sharp = _unsharpMask(std::move(grey), log);
    }
    {
        const StepTimer step(log, LabelLogLevel::info, "📊 [ZplGfa] Threshold 75% (191): ");
        _applyThreshold(sharp);
    }
    const StepTimer step(log, LabelLogLevel::info, "📊 [ZplGfa] Bit packing: ");
    return _packImageToBits(sharp);
}

RgbaImage ZplGfa::_fitToLabel(const RgbaImage& image, int labelWidthDots, int labelHeightDots,
                              const LabelLogSink& log)
{
    const double scale = std::min(static_cast<double>(labelWidthDots) / image.width,
                                  static_cast<double>(labelHeightDots) / image.height);
    const double newWidth = roundHalfAwayFromZero(image.width * scale);
    const double newHeight = roundHalfAwayFromZero(image.height * scale);
    if (!(newWidth >= 1 && newHeight >= 1))
        throw std::invalid_argument("A imagem " + std::to_string(image.width) + "x" + std::to_string(image.height)
                                    + " não cabe na etiqueta: o tamanho ajustado seria vazio");
    if (newWidth * newHeight > static_cast<double>(kMaxFittedPixels))
        throw std::invalid_argument("Etiqueta grande demais para a imagem: " + formatLogNumber(newWidth) + "x"
                                    + formatLogNumber(newHeight) + " pontos");
    RgbaImage resized = BicubicResampler::resize(image, static_cast<int>(newWidth), static_cast<int>(newHeight));
    if (log) {
        char scaleText[64];
        std::snprintf(scaleText, sizeof scaleText, "%.4f", scale);
        emit(log, LabelLogLevel::debug,
             "📊 [ZplGfa] Resized " + std::to_string(image.width) + "x" + std::to_string(image.height) + " → "
                 + std::to_string(resized.width) + "x" + std::to_string(resized.height) + " (scale=" + scaleText
                 + ", cubic)");
    }
    return resized;
}

std::string ZplGfa::encode(const RgbaImage& image, const ZplEncodeOptions& o, const LabelLogSink& log)
{
    const StepTimer whole(log, LabelLogLevel::info, "📊 [ZplGfa] Tempo total encode: ");
    emit(log, LabelLogLevel::info,
         "📊 [ZplGfa] Iniciando encode - tamanho da imagem: " + std::to_string(image.width) + "x"
             + std::to_string(image.height));
    if (!image.isValid())
        throw std::invalid_argument("Imagem inválida: " + std::to_string(image.width) + "x"
                                    + std::to_string(image.height) + " com " + std::to_string(image.pixels.size())
                                    + " bytes");
    if (!(std::isfinite(o.dpi) && o.dpi > 0))
        throw std::invalid_argument("Resolução inválida: " + formatLogNumber(o.dpi) + " dpi");

    const int labelWidthDots = mmToDots(o.labelWidthMm, o.dpi);
    const int labelHeightDots = mmToDots(o.labelHeightMm, o.dpi);
    const int h = mmToDots(o.horizontalOffsetMm, o.dpi);
    const int v = mmToDots(o.verticalOffsetMm, o.dpi);
    const int n = mmToDots(o.nonPrintableWidthMm, o.dpi);
    emit(log, LabelLogLevel::debug,
         "📊 [ZplGfa] mm→dots: horiz_mm=" + formatLogNumber(o.horizontalOffsetMm) + " vert_mm="
             + formatLogNumber(o.verticalOffsetMm) + " → horiz=" + std::to_string(h) + " vert=" + std::to_string(v)
             + " nonPrint=" + std::to_string(n) + " labelWidthDots=" + std::to_string(labelWidthDots)
             + " labelHeightDots=" + std::to_string(labelHeightDots));
    if (labelWidthDots < 1 || labelHeightDots < 1)
        throw std::invalid_argument("Tamanho de etiqueta inválido: " + std::to_string(labelWidthDots) + "x"
                                    + std::to_string(labelHeightDots) + " pontos");

    std::optional<RgbaImage> resized;
    {
        const StepTimer step(log, LabelLogLevel::debug, "📊 [ZplGfa] Tempo para redimensionar: ");
        const double scale = std::min(static_cast<double>(labelWidthDots) / image.width,
                                      static_cast<double>(labelHeightDots) / image.height);
        if (scale >= 0.98 && scale <= 1.02)
            emit(log, LabelLogLevel::debug, "📊 [ZplGfa] Resize skipped (scale=" + formatLogNumber(scale) + " ≈ 1.0)");
        else
            resized = _fitToLabel(image, labelWidthDots, labelHeightDots, log);
    }
    const RgbaImage& fitted = resized ? *resized : image;

    MonochromeImage mono;
    {
        const StepTimer step(log, LabelLogLevel::info, "📊 [ZplGfa] Tempo para binarizar (Pipeline 08): ");
        mono = _binarizeImage(fitted, log);
    }

    std::string data;
    {
        const StepTimer step(log, LabelLogLevel::debug, "📊 [ZplGfa] Tempo para codificar usando método " + o.method + ": ");
        if (o.method == "ASCII")
            data = _encodeASCII(mono.bytes, mono.paddedWidth, log);
        else if (o.method == "Z64")
            data = _encodeZ64(mono.bytes, log);
        else
            throw std::invalid_argument("Method '" + o.method + "' is not supported (Z64, ASCII)");
    }

    const StepTimer step(log, LabelLogLevel::debug, "📊 [ZplGfa] Tempo para formatar ZPL: ");
    const std::int64_t x = static_cast<std::int64_t>(h) + n;
    const std::int64_t y = v;
    const std::int64_t pw = x >= 1 ? labelWidthDots + x : labelWidthDots;
    const std::int64_t ll = y >= 1 ? labelHeightDots + y : labelHeightDots;
    const std::size_t total = mono.bytes.size();
    const std::size_t bytesPerRow = static_cast<std::size_t>(mono.paddedWidth) / 8;
    emit(log, LabelLogLevel::debug,
         "📊 [ZplGfa] PW/LL: pw=" + std::to_string(pw) + " ll=" + std::to_string(ll) + " (base="
             + std::to_string(labelWidthDots) + "x" + std::to_string(labelHeightDots) + " + offset="
             + std::to_string(x) + "x" + std::to_string(y) + ")");
    emit(log, LabelLogLevel::debug, "📊 [ZplGfa] FO: x=" + std::to_string(x) + " y=" + std::to_string(y));

    std::string text;
    text.reserve(data.size() + 96);
    text += "^XA^LH0,0^PW";
    text += std::to_string(pw);
    text += "^LL";
    text += std::to_string(ll);
    text += "^FO";
    text += std::to_string(x);
    text += ',';
    text += std::to_string(y);
    text += "^GFA,";
    text += std::to_string(total);
    text += ',';
    text += std::to_string(total);
    text += ',';
    text += std::to_string(bytesPerRow);
    text += ',';
    text += data;
    text += "^FS^XZ";
    return text;
}

std::string ZplGfa::_zplEncodeWorker(const RgbaImage& image, const ZplEncodeOptions& options, const LabelLogSink& log)
{
    return encode(image, options, log);
}

namespace {

ZplEncodeOptions asyncOptions(std::optional<double> labelWidthMm, std::optional<double> labelHeightMm,
                              double horizontalOffsetMm, double verticalOffsetMm)
{
    ZplEncodeOptions options;
    options.method = "ASCII";
    options.dpi = 203.0;
    options.nonPrintableWidthMm = 0.0;
    options.labelWidthMm = labelWidthMm.value_or(100.0);
    options.labelHeightMm = labelHeightMm.value_or(50.0);
    options.horizontalOffsetMm = horizontalOffsetMm;
    options.verticalOffsetMm = verticalOffsetMm;
    return options;
}

// The encoding job over shared pixels; `start` is when the caller asked for it.
std::function<std::string()> sharedJob(std::shared_ptr<const RgbaImage> image, ZplEncodeOptions options,
                                       LabelLogSink log, Clock::time_point start)
{
    return [image = std::move(image), options = std::move(options), log = std::move(log), start]() -> std::string {
        if (!image)
            throw std::invalid_argument("Invalid image");
        const auto workerStart = Clock::now();
        std::string text = ZplGfa::encode(*image, options, log);
        emit(log, LabelLogLevel::info, "📊 [ZplGfa] encodeAsync: Worker " + ms(msSince(workerStart)));
        emit(log, LabelLogLevel::info,
             "📊 [ZplGfa] encodeAsync: Total " + ms(msSince(start)) + " (includes overhead)");
        return text;
    };
}

} // namespace

std::function<std::string()> ZplGfa::prepareShared(std::shared_ptr<const RgbaImage> image,
                                                   std::optional<double> labelWidthMm,
                                                   std::optional<double> labelHeightMm, double horizontalOffsetMm,
                                                   double verticalOffsetMm, LabelLogSink log)
{
    return sharedJob(std::move(image), asyncOptions(labelWidthMm, labelHeightMm, horizontalOffsetMm, verticalOffsetMm),
                     std::move(log), Clock::now());
}

std::function<std::string()> ZplGfa::prepareAsync(const RgbaImage& image, std::optional<double> labelWidthMm,
                                                  std::optional<double> labelHeightMm, double horizontalOffsetMm,
                                                  double verticalOffsetMm, LabelLogSink log)
{
    // A copy of its own, so the caller may reuse its image at once.
    const auto start = Clock::now();
    auto copy = std::make_shared<const RgbaImage>(image);
    emit(log, LabelLogLevel::info,
         "📊 [ZplGfa] encodeAsync: Raw bytes copy " + ms(msSince(start)) + " (" + std::to_string(copy->pixels.size())
             + "B)");
    return sharedJob(std::move(copy), asyncOptions(labelWidthMm, labelHeightMm, horizontalOffsetMm, verticalOffsetMm),
                     std::move(log), start);
}

std::future<std::string> ZplGfa::encodeAsync(const RgbaImage& image, std::optional<double> labelWidthMm,
                                             std::optional<double> labelHeightMm, double horizontalOffsetMm,
                                             double verticalOffsetMm, LabelLogSink log)
{
    return LabelWorkerPool::instance().submit(
        prepareAsync(image, labelWidthMm, labelHeightMm, horizontalOffsetMm, verticalOffsetMm, std::move(log)));
}
