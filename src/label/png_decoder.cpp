#include "label/png_decoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

bool typeIs(const std::uint8_t* type, const char* name)
{
    return std::memcmp(type, name, 4) == 0;
}

inline std::uint8_t paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = p > a ? p - a : a - p;
    const int pb = p > b ? p - b : b - p;
    const int pc = p > c ? p - c : c - p;
    if (pa <= pb && pa <= pc)
        return static_cast<std::uint8_t>(a);
    if (pb <= pc)
        return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

#if defined(__SSE2__)
// Paeth predictor on eight 16-bit lanes: a is the left byte, b the one above, c above-left.
inline __m128i paethLanes(__m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i bc = _mm_sub_epi16(b, c);
    const __m128i ac = _mm_sub_epi16(a, c);
    const __m128i abc = _mm_add_epi16(bc, ac);
    const __m128i pa = _mm_max_epi16(bc, _mm_sub_epi16(zero, bc));
    const __m128i pb = _mm_max_epi16(ac, _mm_sub_epi16(zero, ac));
    const __m128i pc = _mm_max_epi16(abc, _mm_sub_epi16(zero, abc));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i useC = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_and_si128(useC, c), _mm_andnot_si128(useC, b));
    return _mm_or_si128(_mm_and_si128(notA, bOrC), _mm_andnot_si128(notA, a));
}

// Sub, Average and Paeth for 3- and 4-byte pixels, one pixel per step in 16-bit lanes.
// The arithmetic is the same exact integer arithmetic as the byte loops below.
template <std::size_t Bpp>
void unfilterPixels(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t len)
{
    const __m128i zero = _mm_setzero_si128();
    auto load = [&](const std::uint8_t* p) {
        std::uint32_t v = 0;
        std::memcpy(&v, p, Bpp);
        return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(v)), zero);
    };
    auto store = [&](std::uint8_t* p, __m128i v) {
        const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v, zero)));
        std::memcpy(p, &packed, Bpp);
    };
    const __m128i low = _mm_set1_epi16(0xFF);
    __m128i a = zero; // left pixel, already unfiltered
    __m128i c = zero; // upper-left pixel
    for (std::size_t i = 0; i + Bpp <= len; i += Bpp) {
        const __m128i raw = load(cur + i);
        __m128i predictor;
        if (filter == 1) {
            predictor = a;
        } else {
            const __m128i b = load(prev + i);
            if (filter == 3) {
                predictor = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
            } else {
                predictor = paethLanes(a, b, c);
            }
            c = b;
        }
        a = _mm_and_si128(_mm_add_epi16(raw, predictor), low);
        store(cur + i, a);
    }
}

// Sub and Paeth for 4-byte pixels, four pixels per step where the row allows it. Sub is a
// running sum of pixels: two shifted adds give the sums within the step, and the last
// pixel of the step carries over. Paeth predicts from the left pixel alone wherever the
// row above repeats its own left pixel (b = c makes the left distance zero), which is most
// of a label; other steps take the pixel-by-pixel form. Byte arithmetic wraps as the
// format wants.
bool unfilterRgba(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t len)
{
    const std::size_t groups = len / 16;
    __m128i last = _mm_setzero_si128(); // the previous pixel, in all four 32-bit lanes
    auto runningSum = [&last](__m128i raw) {
        __m128i x = _mm_add_epi8(raw, _mm_slli_si128(raw, 4));
        x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi8(x, last);
        last = _mm_shuffle_epi32(x, 0xFF);
        return x;
    };
    std::size_t i = 0;
    if (filter == 1) {
        for (std::size_t k = 0; k < groups; ++k, i += 16) {
            const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + i), runningSum(raw));
        }
        // What is left of the line, pixel by pixel from the carried pixel.
        std::uint32_t left = static_cast<std::uint32_t>(_mm_cvtsi128_si32(last));
        for (; i + 4 <= len; i += 4) {
            std::uint8_t px[4];
            std::memcpy(px, &left, 4);
            for (int b = 0; b < 4; ++b)
                cur[i + b] = static_cast<std::uint8_t>(cur[i + b] + px[b]);
            std::memcpy(&left, cur + i, 4);
        }
        return true;
    }
    // Paeth.
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = _mm_set1_epi16(0xFF);
    for (; i + 4 <= len;) {
        if (i + 16 <= len) {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i));
            const __m128i c = i == 0 ? _mm_slli_si128(b, 4) : _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev + i - 4));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(b, c)) == 0xFFFF) {
                const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur + i));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(cur + i), runningSum(raw));
                i += 16;
                continue;
            }
        }
        // Four pixels (or what is left) one at a time, in 16-bit lanes.
        const std::size_t end = std::min(len, i + 16);
        __m128i a = _mm_unpacklo_epi8(last, zero);
        std::uint32_t upLeft = 0;
        if (i > 0)
            std::memcpy(&upLeft, prev + i - 4, 4);
        __m128i cw = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(upLeft)), zero);
        for (; i + 4 <= end; i += 4) {
            std::uint32_t rawBits = 0, upBits = 0;
            std::memcpy(&rawBits, cur + i, 4);
            std::memcpy(&upBits, prev + i, 4);
            const __m128i raw = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(rawBits)), zero);
            const __m128i bw = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(upBits)), zero);
            const __m128i predictor = paethLanes(a, bw, cw);
            a = _mm_and_si128(_mm_add_epi16(raw, predictor), low);
            cw = bw;
            const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(a, zero)));
            std::memcpy(cur + i, &packed, 4);
        }
        last = _mm_shuffle_epi32(_mm_packus_epi16(a, zero), 0x00);
    }
    return true;
}
#endif

// Undoes one scan line's filter in place; `prev` is the previous unfiltered line (zeros
// for the first). False for an unknown filter type.
bool unfilter(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t len, std::size_t bpp)
{
#if defined(__SSE2__)
    if ((filter == 1 || filter == 4) && bpp == 4)
        return unfilterRgba(filter, cur, prev, len);
    if ((filter == 1 || filter == 3 || filter == 4) && (bpp == 3 || bpp == 4)) {
        if (bpp == 4)
            unfilterPixels<4>(filter, cur, prev, len);
        else
            unfilterPixels<3>(filter, cur, prev, len);
        return true;
    }
#endif
    switch (filter) {
    case 0:
        return true;
    case 1:
        for (std::size_t i = bpp; i < len; ++i)
            cur[i] = static_cast<std::uint8_t>(cur[i] + cur[i - bpp]);
        return true;
    case 2:
        for (std::size_t i = 0; i < len; ++i)
            cur[i] = static_cast<std::uint8_t>(cur[i] + prev[i]);
        return true;
    case 3:
        for (std::size_t i = 0; i < bpp; ++i)
            cur[i] = static_cast<std::uint8_t>(cur[i] + (prev[i] >> 1));
        for (std::size_t i = bpp; i < len; ++i)
            cur[i] = static_cast<std::uint8_t>(cur[i] + ((cur[i - bpp] + prev[i]) >> 1));
        return true;
    case 4:
        for (std::size_t i = 0; i < bpp; ++i)
            cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(0, prev[i], 0));
        for (std::size_t i = bpp; i < len; ++i)
            cur[i] = static_cast<std::uint8_t>(cur[i] + paeth(cur[i - bpp], prev[i], prev[i - bpp]));
        return true;
    default:
        return false;
    }
}

void expandLine(const std::uint8_t* in, std::uint8_t* out, std::size_t width, int colourType)
{
    switch (colourType) {
    case 0: // grey
        for (std::size_t x = 0; x < width; ++x, out += 4) {
            out[0] = out[1] = out[2] = in[x];
            out[3] = 255;
        }
        break;
    case 4: // grey + alpha
        for (std::size_t x = 0; x < width; ++x, out += 4, in += 2) {
            out[0] = out[1] = out[2] = in[0];
            out[3] = in[1];
        }
        break;
    case 2: // RGB
        for (std::size_t x = 0; x < width; ++x, out += 4, in += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 255;
        }
        break;
    default: // RGBA
        std::memcpy(out, in, width * 4);
        break;
    }
}

// Decompresses the whole zlib stream of the image data into exactly `size` bytes. The
// header is checked here and the raw deflate data decompressed without its trailing
// Adler-32: the chunk CRCs already guard the data. False for a broken stream or one that
// gives more or fewer bytes than the image needs.
bool inflateImageData(const std::vector<std::uint8_t>& zdata, std::uint8_t* out, std::size_t size)
{
    if (zdata.size() < 2)
        return false;
    const unsigned cmf = zdata[0], flg = zdata[1];
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20))
        return false;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    if (!d)
        return false;
    std::size_t produced = 0;
    const libdeflate_result rc = libdeflate_deflate_decompress(d, zdata.data() + 2, zdata.size() - 2, out, size, &produced);
    libdeflate_free_decompressor(d);
    return rc == LIBDEFLATE_SUCCESS && produced == size;
}

} // namespace

std::optional<RgbaImage> PngDecoder::decodeCommon(const std::uint8_t* data, std::size_t size)
{
    if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0)
        return std::nullopt;

    std::size_t pos = 8;
    std::uint32_t width = 0, height = 0;
    int colourType = -1;
    std::size_t channels = 0;
    bool seenHeader = false, seenData = false, dataDone = false, finished = false;
    std::vector<std::uint8_t> zdata;

    while (!finished) {
        if (size - pos < 12)
            return std::nullopt;
        const std::uint32_t length = be32(data + pos);
        const std::uint8_t* type = data + pos + 4;
        if (length > 0x7FFFFFFFu || size - pos - 12 < length)
            return std::nullopt;
        const std::uint8_t* body = data + pos + 8;
        const bool critical = (type[0] & 0x20) == 0;
        if (critical) {
            const std::uint32_t crc = libdeflate_crc32(0, type, length + 4);
            if (crc != be32(body + length))
                return std::nullopt;
        }
        pos += 12 + static_cast<std::size_t>(length);

        if (!seenHeader) {
            if (!typeIs(type, "IHDR") || length != 13)
                return std::nullopt;
            width = be32(body);
            height = be32(body + 4);
            const int depth = body[8];
            colourType = body[9];
            if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu)
                return std::nullopt;
            if (std::uint64_t(width) * height > kMaxPixels)
                return std::nullopt;
            if (depth != 8 || body[10] != 0 || body[11] != 0 || body[12] != 0)
                return std::nullopt;
            switch (colourType) {
            case 0: channels = 1; break;
            case 2: channels = 3; break;
            case 4: channels = 2; break;
            case 6: channels = 4; break;
            default: return std::nullopt;
            }
            seenHeader = true;
            continue;
        }

        if (typeIs(type, "IDAT")) {
            if (dataDone)
                return std::nullopt; // data chunks must be consecutive
            seenData = true;
            zdata.insert(zdata.end(), body, body + length);
            continue;
        }
        if (seenData)
            dataDone = true;

        if (typeIs(type, "IEND")) {
            finished = true;
        } else if (typeIs(type, "tRNS")) {
            return std::nullopt; // colour-key transparency: left to the general codec
        } else if (typeIs(type, "PLTE")) {
            // A suggested palette for truecolour images; not needed.
        } else if (critical) {
            return std::nullopt; // unknown critical chunk, or a second IHDR
        }
    }
    if (!seenData)
        return std::nullopt;

    // Each scan line is one filter byte and width * channels samples.
    const std::size_t lineBytes = static_cast<std::size_t>(width) * channels;
    const std::size_t filteredSize = (lineBytes + 1) * height;
    RgbaImage image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    const std::size_t outSize = static_cast<std::size_t>(width) * height * 4;

    if (colourType == 6) {
        // RGBA lines are the output lines plus their filter byte: decompress straight into
        // the image and close the gaps line by line (each line moves left by its index + 1
        // bytes, never onto a line not yet read), saving a second image-sized buffer.
        image.pixels.resize(filteredSize);
        if (!inflateImageData(zdata, image.pixels.data(), filteredSize))
            return std::nullopt;
        const std::vector<std::uint8_t> zeros(lineBytes, 0);
        const std::uint8_t* prev = zeros.data();
        for (std::uint32_t row = 0; row < height; ++row) {
            std::uint8_t* line = image.pixels.data() + static_cast<std::size_t>(row) * (lineBytes + 1);
            if (!unfilter(line[0], line + 1, prev, lineBytes, channels))
                return std::nullopt;
            std::uint8_t* target = image.pixels.data() + static_cast<std::size_t>(row) * lineBytes;
            std::memmove(target, line + 1, lineBytes);
            prev = target;
        }
        image.pixels.resize(outSize);
        return image;
    }

    std::unique_ptr<std::uint8_t[]> filtered(new (std::nothrow) std::uint8_t[filteredSize]);
    if (!filtered || !inflateImageData(zdata, filtered.get(), filteredSize))
        return std::nullopt;
    image.pixels.resize(outSize);
    const std::vector<std::uint8_t> zeros(lineBytes, 0);
    const std::uint8_t* prev = zeros.data();
    for (std::uint32_t row = 0; row < height; ++row) {
        std::uint8_t* line = filtered.get() + static_cast<std::size_t>(row) * (lineBytes + 1);
        if (!unfilter(line[0], line + 1, prev, lineBytes, channels))
            return std::nullopt;
        expandLine(line + 1, image.at(0, static_cast<int>(row)), width, colourType);
        prev = line + 1;
    }
    return image;
}

namespace {

// Bytes of one pass of `width` x `height` pixels: each line one filter byte and its samples.
std::uint64_t passBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bitsPerPixel)
{
    if (width == 0 || height == 0)
        return 0;
    return height * (1 + (width * bitsPerPixel + 7) / 8);
}

} // namespace

bool PngDecoder::inflatesWithinHeader(const std::uint8_t* data, std::size_t size)
{
    if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0)
        return true;
    if (be32(data + 8) != 13 || !typeIs(data + 12, "IHDR"))
        return true;
    const std::uint8_t* ihdr = data + 16;
    const std::uint64_t width = be32(ihdr);
    const std::uint64_t height = be32(ihdr + 4);
    const int depth = ihdr[8];
    const int colourType = ihdr[9];
    const bool interlaced = ihdr[12] == 1;
    int channels = 0;
    switch (colourType) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 3: channels = 1; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return true;
    }
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16)
        return true;
    // A picture beyond the pixel bound is refused for its size before anything is decoded.
    if (width == 0 || height == 0 || width * height > kMaxPixels)
        return true;
    const std::uint64_t bits = static_cast<std::uint64_t>(depth) * channels;
    std::uint64_t need = 0;
    if (!interlaced) {
        need = passBytes(width, height, bits);
    } else {
        // Adam7: each pass takes every xStep-th pixel from xStart of every yStep-th line from yStart.
        static constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
        for (const auto& pass : kPasses) {
            const std::uint64_t w = width > std::uint64_t(pass[0]) ? (width - pass[0] + pass[2] - 1) / pass[2] : 0;
            const std::uint64_t h = height > std::uint64_t(pass[1]) ? (height - pass[1] + pass[3] - 1) / pass[3] : 0;
            need += passBytes(w, h, bits);
        }
    }

    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        return true;
    std::uint8_t scratch[16 * 1024];
    std::uint64_t produced = 0;
    bool within = true;
    bool ended = false;
    std::size_t pos = 8;
    while (!ended && size - pos >= 12) {
        const std::uint32_t length = be32(data + pos);
        if (length > 0x7FFFFFFFu || size - pos - 12 < length)
            break;
        const std::uint8_t* type = data + pos + 4;
        const std::uint8_t* body = data + pos + 8;
        pos += 12 + static_cast<std::size_t>(length);
        if (typeIs(type, "IEND"))
            break;
        if (!typeIs(type, "IDAT"))
            continue;
        zs.next_in = const_cast<Bytef*>(body);
        zs.avail_in = length;
        while (zs.avail_in > 0) {
            zs.next_out = scratch;
            zs.avail_out = sizeof scratch;
            const int rc = inflate(&zs, Z_NO_FLUSH);
            produced += sizeof scratch - zs.avail_out;
            if (produced > need) {
                within = false;
                ended = true;
                break;
            }
            if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) {
                ended = true;
                break;
            }
            if (rc == Z_BUF_ERROR && zs.avail_in > 0)
                break;
        }
    }
    inflateEnd(&zs);
    return within;
}

