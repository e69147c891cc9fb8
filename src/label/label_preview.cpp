#include "label/label_preview.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>

namespace labelpreview {
namespace {

constexpr std::int64_t kMaxGraphicBytes = kMaxDots / 8;

struct Placed {
    int x = 0;
    int y = 0;
    int bytesPerRow = 0;
    int rows = 0;
    std::vector<std::uint8_t> bits; // packed rows, most significant bit leftmost, 1 = black
};

struct Format {
    int labelHomeX = 0;
    int labelHomeY = 0;
    int fieldX = 0;
    int fieldY = 0;
    int printWidth = 0;  // 0: not given
    int labelLength = 0; // 0: not given
    std::vector<Placed> graphics;
};

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

// The comma-separated parameter `index` of a command as a non-negative number; nullopt
// when it is missing, empty or not a plain number.
std::optional<std::int64_t> numberAt(std::string_view args, int index)
{
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        const std::size_t comma = args.find(',', start);
        if (comma == std::string_view::npos)
            return std::nullopt;
        start = comma + 1;
    }
    std::size_t end = args.find(',', start);
    if (end == std::string_view::npos)
        end = args.size();
    std::string_view text = args.substr(start, end - start);
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    if (text.empty() || text.size() > 12)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

int clampSide(std::optional<std::int64_t> value, int fallback)
{
    if (!value)
        return fallback;
    return static_cast<int>(std::min<std::int64_t>(*value, kMaxSide));
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// ZPL's compressed hexadecimal: G..Y repeat the next digit 1..19 times, g..z 20..400
// times (letters add up); "," ends the row with zeros, "!" with ones, ":" repeats the row
// above. Runs may cross row ends.
bool decodeAscii(std::string_view data, int bytesPerRow, int rows, std::vector<std::uint8_t>& out)
{
    out.assign(static_cast<std::size_t>(bytesPerRow) * static_cast<std::size_t>(rows), 0);
    const std::int64_t hexPerRow = std::int64_t(bytesPerRow) * 2;
    std::int64_t row = 0;
    std::int64_t col = 0;
    std::int64_t repeat = 0;
    auto put = [&](int nibble) {
        std::uint8_t& byte = out[static_cast<std::size_t>(row * bytesPerRow + col / 2)];
        byte = static_cast<std::uint8_t>(byte | (col % 2 == 0 ? nibble << 4 : nibble));
        if (++col == hexPerRow) {
            col = 0;
            ++row;
        }
    };
    for (const char c : data) {
        if (row >= rows)
            break;
        if (const int v = hexValue(c); v >= 0) {
            std::int64_t count = repeat > 0 ? repeat : 1;
            repeat = 0;
            const std::int64_t left = (rows - row) * hexPerRow - col;
            count = std::min(count, left);
            for (std::int64_t k = 0; k < count; ++k)
                put(v);
        } else if (c >= 'G' && c <= 'Y') {
            repeat += c - 'G' + 1;
        } else if (c >= 'g' && c <= 'z') {
            repeat += std::int64_t(c - 'g' + 1) * 20;
        } else if (c == ',') {
            repeat = 0;
            col = 0;
            ++row;
        } else if (c == '!') {
            repeat = 0;
            const std::int64_t fill = hexPerRow - col;
            for (std::int64_t k = 0; k < fill; ++k)
                put(15);
        } else if (c == ':') {
            repeat = 0;
            if (col != 0)
                return false;
            if (row > 0)
                std::memcpy(out.data() + row * bytesPerRow, out.data() + (row - 1) * bytesPerRow, static_cast<std::size_t>(bytesPerRow));
            ++row;
        } else if (!isSpace(c)) {
            return false;
        }
        if (repeat > (std::int64_t(rows) + 1) * hexPerRow)
            return false;
    }
    return true;
}

bool decodeBase64(std::string_view text, std::vector<std::uint8_t>& out)
{
    out.clear();
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else if (c == '=')
            break;
        else if (isSpace(c))
            continue;
        else
            return false;
        acc = (acc << 6) | std::uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// ":Z64:<base64 of zlib data>:<crc>" or ":B64:<base64>:<crc>" into exactly `size` bytes.
bool decodeBase64Field(std::string_view data, std::size_t size, std::vector<std::uint8_t>& out)
{
    const bool zipped = data.substr(0, 5) == ":Z64:";
    data.remove_prefix(5);
    const std::size_t colon = data.find(':');
    std::vector<std::uint8_t> raw;
    if (!decodeBase64(data.substr(0, colon), raw))
        return false;
    if (!zipped) {
        if (raw.size() < size)
            return false;
        raw.resize(size);
        out = std::move(raw);
        return true;
    }
    out.assign(size, 0);
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const bool full = z.avail_out == 0;
    inflateEnd(&z);
    return full && (rc == Z_STREAM_END || rc == Z_OK || rc == Z_BUF_ERROR);
}

// "A,<total bytes>,<field bytes>,<bytes per row>,<data>" of a ^GF command.
std::optional<Placed> readGraphic(std::string_view args, const Format& format)
{
    if (args.empty() || upper(args.front()) != 'A')
        return std::nullopt;
    const auto total = numberAt(args, 1);
    const auto perRow = numberAt(args, 3);
    if (!total || !perRow || *total < 1 || *perRow < 1 || *total > kMaxGraphicBytes || *perRow * 8 > kMaxSide)
        return std::nullopt;
    std::size_t dataStart = 0;
    for (int i = 0; i < 4; ++i) {
        dataStart = args.find(',', dataStart);
        if (dataStart == std::string_view::npos)
            return std::nullopt;
        ++dataStart;
    }
    std::string_view data = args.substr(dataStart);
    while (!data.empty() && isSpace(data.front()))
        data.remove_prefix(1);

    Placed placed;
    placed.x = format.labelHomeX + format.fieldX;
    placed.y = format.labelHomeY + format.fieldY;
    placed.bytesPerRow = static_cast<int>(*perRow);
    placed.rows = static_cast<int>((*total + *perRow - 1) / *perRow);
    if (placed.rows > kMaxSide)
        return std::nullopt;
    const std::size_t size = static_cast<std::size_t>(placed.bytesPerRow) * static_cast<std::size_t>(placed.rows);
    if (data.substr(0, 5) == ":Z64:" || data.substr(0, 5) == ":B64:") {
        if (!decodeBase64Field(data, static_cast<std::size_t>(*total), placed.bits))
            return std::nullopt;
        placed.bits.resize(size, 0);
    } else if (!decodeAscii(data, placed.bytesPerRow, placed.rows, placed.bits)) {
        return std::nullopt;
    }
    return placed;
}

std::optional<LabelRaster> render(const Format& format)
{
    std::int64_t width = format.printWidth;
    std::int64_t height = format.labelLength;
    if (width == 0 || height == 0) {
        for (const Placed& g : format.graphics) {
            if (format.printWidth == 0)
                width = std::max<std::int64_t>(width, std::int64_t(g.x) + std::int64_t(g.bytesPerRow) * 8);
            if (format.labelLength == 0)
                height = std::max<std::int64_t>(height, std::int64_t(g.y) + g.rows);
        }
    }
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || width * height > kMaxDots)
        return std::nullopt;
    LabelRaster raster;
    raster.width = static_cast<int>(width);
    raster.height = static_cast<int>(height);
    raster.dots.assign(static_cast<std::size_t>(width * height), 0);
    for (const Placed& g : format.graphics) {
        const int graphicWidth = g.bytesPerRow * 8;
        for (int r = 0; r < g.rows; ++r) {
            const std::int64_t y = std::int64_t(g.y) + r;
            if (y >= height)
                break;
            const std::uint8_t* bits = g.bits.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(g.bytesPerRow);
            std::uint8_t* line = raster.dots.data() + y * width;
            for (int c = 0; c < graphicWidth; ++c) {
                const std::int64_t x = std::int64_t(g.x) + c;
                if (x >= width)
                    break;
                if (bits[c / 8] & (0x80 >> (c % 8)))
                    line[x] = 1;
            }
        }
    }
    return raster;
}

std::optional<LabelRaster> decodeZpl(std::string_view job)
{
    std::vector<LabelRaster> labels;
    Format format;
    bool inFormat = false;
    const std::size_t n = job.size();
    std::size_t i = 0;
    while (i < n) {
        const char c = job[i];
        if (c != '^' && c != '~') {
            ++i;
            continue;
        }
        if (i + 2 >= n)
            break;
        const char a = upper(job[i + 1]);
        const char b = upper(job[i + 2]);
        std::size_t end = i + 3;
        while (end < n && job[end] != '^' && job[end] != '~')
            ++end;
        const std::string_view args = job.substr(i + 3, end - (i + 3));
        i = end;
        if (c == '~')
            continue;
        if (a == 'X' && b == 'A') {
            format = Format{};
            inFormat = true;
        } else if (a == 'X' && b == 'Z') {
            if (inFormat && !format.graphics.empty()) {
                std::optional<LabelRaster> label = render(format);
                if (!label)
                    return std::nullopt;
                labels.push_back(std::move(*label));
            }
            inFormat = false;
        } else if (!inFormat) {
            continue;
        } else if (a == 'L' && b == 'H') {
            format.labelHomeX = clampSide(numberAt(args, 0), 0);
            format.labelHomeY = clampSide(numberAt(args, 1), 0);
        } else if (a == 'F' && b == 'O') {
            format.fieldX = clampSide(numberAt(args, 0), 0);
            format.fieldY = clampSide(numberAt(args, 1), 0);
        } else if (a == 'P' && b == 'W') {
            format.printWidth = clampSide(numberAt(args, 0), 0);
        } else if (a == 'L' && b == 'L') {
            format.labelLength = clampSide(numberAt(args, 0), 0);
        } else if (a == 'G' && b == 'F') {
            std::optional<Placed> graphic = readGraphic(args, format);
            if (!graphic)
                return std::nullopt;
            format.graphics.push_back(std::move(*graphic));
            std::int64_t held = 0;
            for (const Placed& g : format.graphics)
                held += std::int64_t(g.bits.size());
            if (held > kMaxGraphicBytes)
                return std::nullopt;
        }
    }
    if (labels.empty())
        return std::nullopt;
    if (labels.size() == 1)
        return std::move(labels.front());
    std::int64_t width = 0;
    std::int64_t height = 0;
    for (const LabelRaster& l : labels) {
        width = std::max<std::int64_t>(width, l.width);
        height += l.height;
    }
    if (height > kMaxSide || width * height > kMaxDots)
        return std::nullopt;
    LabelRaster all;
    all.width = static_cast<int>(width);
    all.height = static_cast<int>(height);
    all.dots.assign(static_cast<std::size_t>(width * height), 0);
    std::int64_t top = 0;
    for (const LabelRaster& l : labels) {
        for (int y = 0; y < l.height; ++y)
            std::memcpy(all.dots.data() + (top + y) * width, l.dots.data() + std::int64_t(y) * l.width, static_cast<std::size_t>(l.width));
        top += l.height;
    }
    return all;
}

unsigned le16(const std::uint8_t* p)
{
    return unsigned(p[0]) | (unsigned(p[1]) << 8);
}

// The PCX file after a PPLA "store image" command (STX "I" ... CR LF).
std::optional<LabelRaster> decodePpla(std::string_view job)
{
    const std::size_t command = job.find("\x02I");
    if (command == std::string_view::npos)
        return std::nullopt;
    const std::size_t lineEnd = job.find("\r\n", command);
    if (lineEnd == std::string_view::npos || lineEnd - command > 64)
        return std::nullopt;
    const std::string_view pcx = job.substr(lineEnd + 2);
    if (pcx.size() < 128)
        return std::nullopt;
    const auto* h = reinterpret_cast<const std::uint8_t*>(pcx.data());
    if (h[0] != 10 || h[2] != 1 || h[3] != 1 || h[65] != 1)
        return std::nullopt;
    const unsigned xMin = le16(h + 4);
    const unsigned yMin = le16(h + 6);
    const unsigned xMax = le16(h + 8);
    const unsigned yMax = le16(h + 10);
    const unsigned lineBytes = le16(h + 66);
    if (xMax < xMin || yMax < yMin)
        return std::nullopt;
    const std::int64_t width = std::int64_t(xMax) - xMin + 1;
    const std::int64_t height = std::int64_t(yMax) - yMin + 1;
    if (width > kMaxSide || height > kMaxSide || width * height > kMaxDots || std::int64_t(lineBytes) * 8 < width)
        return std::nullopt;

    // Which bit value is black: the header palette says, else PCX's own habit (0 = black).
    const int grey0 = h[16] * 299 + h[17] * 587 + h[18] * 114;
    const int grey1 = h[19] * 299 + h[20] * 587 + h[21] * 114;
    const bool oneIsBlack = grey0 != grey1 ? grey1 < grey0 : false;

    const std::size_t wanted = static_cast<std::size_t>(lineBytes) * static_cast<std::size_t>(height);
    std::vector<std::uint8_t> lines;
    lines.reserve(wanted);
    std::size_t at = 128;
    while (lines.size() < wanted && at < pcx.size()) {
        const auto byte = static_cast<std::uint8_t>(pcx[at++]);
        if ((byte & 0xC0) == 0xC0) {
            if (at >= pcx.size())
                return std::nullopt;
            const auto value = static_cast<std::uint8_t>(pcx[at++]);
            const std::size_t count = std::min<std::size_t>(byte & 0x3F, wanted - lines.size());
            lines.insert(lines.end(), count, value);
        } else {
            lines.push_back(byte);
        }
    }
    if (lines.size() < wanted)
        return std::nullopt;

    LabelRaster raster;
    raster.width = static_cast<int>(width);
    raster.height = static_cast<int>(height);
    raster.dots.assign(static_cast<std::size_t>(width * height), 0);
    for (std::int64_t y = 0; y < height; ++y) {
        const std::uint8_t* line = lines.data() + y * lineBytes;
        for (std::int64_t x = 0; x < width; ++x) {
            const bool one = (line[x / 8] & (0x80 >> (x % 8))) != 0;
            raster.dots[static_cast<std::size_t>(y * width + x)] = one == oneIsBlack ? 1 : 0;
        }
    }
    return raster;
}

} // namespace

std::optional<LabelRaster> decode(std::string_view job)
{
    try {
        if (std::optional<LabelRaster> zpl = decodeZpl(job))
            return zpl;
        return decodePpla(job);
    } catch (...) {
        // Only allocation can throw here; a job too large to show simply has no preview.
        return std::nullopt;
    }
}

bool hasImage(std::string_view job)
{
    for (std::size_t i = 0; i + 3 < job.size(); ++i)
        if (job[i] == '^' && upper(job[i + 1]) == 'G' && upper(job[i + 2]) == 'F' && upper(job[i + 3]) == 'A')
            return true;
    const std::size_t command = job.find("\x02I");
    if (command == std::string_view::npos)
        return false;
    const std::size_t lineEnd = job.find("\r\n", command);
    return lineEnd != std::string_view::npos && lineEnd + 2 < job.size() && job[lineEnd + 2] == 10;
}

int countPages(std::string_view job)
{
    int formats = 0;
    for (std::size_t i = 0; i + 2 < job.size(); ++i)
        if (job[i] == '^' && upper(job[i + 1]) == 'X' && upper(job[i + 2]) == 'A')
            ++formats;
    return std::max(formats, 1);
}

} // namespace labelpreview
