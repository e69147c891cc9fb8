// The quick PNG decoder under random input. Raw bytes must never crash it. PNG files
// built here from the input must decode to exactly their own pixels when they lie in the
// decoder's subset and be declined when they do not; damaged ones (with CRCs repaired so
// the damage reaches the decompressor and the line filters) must decode or be declined
// without any sanitizer report, the same way every time.
#include "label/png_decoder.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_png: %s\n", what);
    std::abort();
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    out.push_back(std::uint8_t(v >> 24));
    out.push_back(std::uint8_t(v >> 16));
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

void chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body)
{
    put32(out, static_cast<std::uint32_t>(body.size()));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), body.begin(), body.end());
    put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + typeAt, static_cast<uInt>(body.size() + 4))));
}

// Recomputes every chunk CRC, so that damage inside a chunk is not caught by it.
void repairCrcs(std::vector<std::uint8_t>& png)
{
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::uint32_t len = (std::uint32_t(png[pos]) << 24) | (std::uint32_t(png[pos + 1]) << 16)
            | (std::uint32_t(png[pos + 2]) << 8) | png[pos + 3];
        if (len > png.size() - pos - 12)
            return;
        const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + pos + 4, static_cast<uInt>(len + 4)));
        const std::size_t at = pos + 8 + len;
        png[at] = std::uint8_t(crc >> 24);
        png[at + 1] = std::uint8_t(crc >> 16);
        png[at + 2] = std::uint8_t(crc >> 8);
        png[at + 3] = std::uint8_t(crc);
        pos += 12 + len;
    }
}

int paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    {
        // Raw bytes, in a buffer of exactly their size.
        const std::vector<std::uint8_t> raw(data, data + size);
        const auto first = PngDecoder::decodeCommon(raw.data(), raw.size());
        const auto second = PngDecoder::decodeCommon(raw.data(), raw.size());
        if (first.has_value() != second.has_value() || (first && first->pixels != second->pixels))
            fail("raw input decoded differently twice");
    }

    FuzzedDataProvider in(data, size);
    const int w = in.ConsumeIntegralInRange<int>(1, 70);
    const int h = in.ConsumeIntegralInRange<int>(1, 40);
    static const int colourTypes[] = {0, 2, 4, 6, 6, 6, 3, 1};
    const int colourType = colourTypes[in.ConsumeIntegralInRange<int>(0, 7)];
    const int depth = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? 16 : 8;
    const bool interlaced = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const bool colourKey = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const bool badFilter = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    const int bpp = colourType == 0 ? 1 : colourType == 4 ? 2 : colourType == 2 ? 3 : 4;
    const std::size_t stride = static_cast<std::size_t>(w) * bpp;

    std::vector<std::uint8_t> samples(stride * static_cast<std::size_t>(h));
    const std::vector<std::uint8_t> source = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 512));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = source.empty() ? std::uint8_t(i * 7) : source[i % source.size()];

    std::vector<std::uint8_t> filtered;
    for (int y = 0; y < h; ++y) {
        int f = in.ConsumeIntegralInRange<int>(0, 4);
        if (badFilter && y == h / 2)
            f = 5 + in.ConsumeIntegralInRange<int>(0, 250);
        filtered.push_back(std::uint8_t(f));
        const std::uint8_t* cur = samples.data() + static_cast<std::size_t>(y) * stride;
        const std::uint8_t* up = y > 0 ? cur - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            const int left = i >= std::size_t(bpp) ? cur[i - bpp] : 0;
            const int above = up ? up[i] : 0;
            const int upLeft = up && i >= std::size_t(bpp) ? up[i - bpp] : 0;
            const int pred = f == 1 ? left : f == 2 ? above : f == 3 ? (left + above) / 2 : f == 4 ? paeth(left, above, upLeft) : 0;
            filtered.push_back(std::uint8_t((cur[i] - pred) & 0xFF));
        }
    }
    uLongf zlen = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<std::uint8_t> z(zlen);
    if (compress2(z.data(), &zlen, filtered.data(), static_cast<uLong>(filtered.size()), in.ConsumeIntegralInRange<int>(0, 9)) != Z_OK)
        fail("compress2 failed");
    z.resize(zlen);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    std::vector<std::uint8_t> header;
    put32(header, static_cast<std::uint32_t>(w));
    put32(header, static_cast<std::uint32_t>(h));
    header.insert(header.end(), {std::uint8_t(depth), std::uint8_t(colourType), 0, 0, std::uint8_t(interlaced ? 1 : 0)});
    chunk(png, "IHDR", header);
    if (in.ConsumeBool())
        chunk(png, "tEXt", {'K', 0, 'v'});
    if (colourKey)
        chunk(png, "tRNS", {0, 1, 0, 2, 0, 3});
    const std::size_t piece = in.ConsumeIntegralInRange<std::size_t>(1, z.size() + 1);
    for (std::size_t i = 0; i < z.size(); i += piece)
        chunk(png, "IDAT", std::vector<std::uint8_t>(z.begin() + static_cast<std::ptrdiff_t>(i),
                                                     z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), i + piece))));
    chunk(png, "IEND", {});

    const int damage = in.ConsumeIntegralInRange<int>(0, 3) == 0 ? in.ConsumeIntegralInRange<int>(1, 4) : 0;
    for (int d = 0; d < damage; ++d) {
        const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, png.size() - 1);
        png[at] ^= std::uint8_t(1 + in.ConsumeIntegralInRange<int>(0, 254));
    }
    if (damage && in.ConsumeBool())
        repairCrcs(png);
    if (damage && in.ConsumeBool())
        png.resize(in.ConsumeIntegralInRange<std::size_t>(0, png.size()));

    const auto decoded = PngDecoder::decodeCommon(png.data(), png.size());
    const auto again = PngDecoder::decodeCommon(png.data(), png.size());
    if (decoded.has_value() != again.has_value() || (decoded && decoded->pixels != again->pixels))
        fail("decoded differently twice");
    if (damage)
        return 0;

    const bool inSubset = depth == 8 && !interlaced && !colourKey && !badFilter && colourType != 3 && colourType != 1;
    if (!inSubset) {
        if (decoded)
            fail("a file outside the subset was decoded");
        return 0;
    }
    if (!decoded)
        fail("a plain 8-bit file was declined");
    if (decoded->width != w || decoded->height != h)
        fail("wrong size");
    for (int i = 0; i < w * h; ++i) {
        const std::uint8_t* s = samples.data() + static_cast<std::size_t>(i) * bpp;
        const std::uint8_t* p = decoded->pixels.data() + static_cast<std::size_t>(i) * 4;
        const bool grey = colourType == 0 || colourType == 4;
        const std::uint8_t expected[4] = {s[0], grey ? s[0] : s[1], grey ? s[0] : s[2],
                                          colourType == 4 ? s[1] : colourType == 6 ? s[3] : std::uint8_t(255)};
        if (std::memcmp(p, expected, 4) != 0)
            fail("pixels differ from the file's own");
    }
    return 0;
}
