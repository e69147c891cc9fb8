#include "label/png_decoder.h"

#include <zlib.h>

#include <cstring>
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

// Undoes one scan line's filter in place; `prev` is the previous unfiltered line (zeros
// for the first). False for an unknown filter type.
bool unfilter(std::uint8_t filter, std::uint8_t* cur, const std::uint8_t* prev, std::size_t len, std::size_t bpp)
{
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

// Inflates the image data chunk by chunk, one scan line at a time. The zlib header is
// checked here and the raw deflate data inflated without its trailing Adler-32: the chunk
// CRCs already guard the data.
class LineInflater {
public:
    LineInflater()
    {
        std::memset(&stream_, 0, sizeof stream_);
    }
    ~LineInflater()
    {
        if (started_)
            inflateEnd(&stream_);
    }
    LineInflater(const LineInflater&) = delete;
    LineInflater& operator=(const LineInflater&) = delete;

    // Adds the data of one IDAT chunk.
    void feed(const std::uint8_t* data, std::size_t size)
    {
        pending_ = data;
        pendingSize_ = size;
    }
    // Fills `out` completely; false when more input is needed (`needMore` set) or the
    // stream is broken or ends early.
    bool fill(std::uint8_t* out, std::size_t size, std::size_t& filled, bool& needMore)
    {
        needMore = false;
        while (filled < size) {
            if (!consumeHeader()) {
                if (failed_)
                    return false;
                needMore = true;
                return false;
            }
            if (stream_.avail_in == 0) {
                if (pendingSize_ == 0) {
                    needMore = true;
                    return false;
                }
                const std::size_t chunk = pendingSize_ > 0x40000000u ? 0x40000000u : pendingSize_;
                stream_.next_in = const_cast<Bytef*>(pending_);
                stream_.avail_in = static_cast<uInt>(chunk);
                pending_ += chunk;
                pendingSize_ -= chunk;
            }
            stream_.next_out = out + filled;
            stream_.avail_out = static_cast<uInt>(size - filled);
            const uInt inBefore = stream_.avail_in;
            const int rc = inflate(&stream_, Z_NO_FLUSH);
            const bool progressed = stream_.avail_in != inBefore || size - stream_.avail_out != filled;
            filled = size - stream_.avail_out;
            if (rc == Z_STREAM_END)
                return filled == size;
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return false;
            if (!progressed && stream_.avail_in > 0)
                return false; // stuck with input left: a broken stream
        }
        return true;
    }

private:
    // Reads the two zlib header bytes (possibly split across chunks) and starts a raw
    // inflater. False while they have not arrived or when they are wrong.
    bool consumeHeader()
    {
        if (started_)
            return true;
        while (headerHave_ < 2) {
            if (pendingSize_ == 0)
                return false;
            header_[headerHave_++] = *pending_++;
            --pendingSize_;
        }
        const unsigned cmf = header_[0], flg = header_[1];
        if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20)) {
            failed_ = true;
            return false;
        }
        if (inflateInit2(&stream_, -15) != Z_OK) {
            failed_ = true;
            return false;
        }
        started_ = true;
        return true;
    }

    z_stream stream_;
    bool started_ = false;
    bool failed_ = false;
    std::uint8_t header_[2] = {0, 0};
    int headerHave_ = 0;
    const std::uint8_t* pending_ = nullptr;
    std::size_t pendingSize_ = 0;
};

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

    RgbaImage image;
    std::vector<std::uint8_t> cur, prev;
    std::size_t lineBytes = 0;
    std::uint32_t row = 0;
    std::size_t filled = 0; // bytes of the current filtered line (filter byte first)
    LineInflater inflater;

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
            const auto crc = crc32(crc32(0L, Z_NULL, 0), type, length + 4);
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
            lineBytes = static_cast<std::size_t>(width) * channels;
            continue;
        }

        if (typeIs(type, "IDAT")) {
            if (dataDone)
                return std::nullopt; // data chunks must be consecutive
            if (!seenData) {
                seenData = true;
                image.width = static_cast<int>(width);
                image.height = static_cast<int>(height);
                image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
                cur.assign(lineBytes + 1, 0);
                prev.assign(lineBytes + 1, 0);
            }
            inflater.feed(body, length);
            while (row < height) {
                bool needMore = false;
                if (!inflater.fill(cur.data(), cur.size(), filled, needMore)) {
                    if (needMore)
                        break;
                    return std::nullopt;
                }
                if (!unfilter(cur[0], cur.data() + 1, prev.data() + 1, lineBytes, channels))
                    return std::nullopt;
                expandLine(cur.data() + 1, image.at(0, static_cast<int>(row)), width, colourType);
                std::swap(cur, prev);
                filled = 0;
                ++row;
            }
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
        } else if (critical || typeIs(type, "IHDR")) {
            return std::nullopt; // unknown critical chunk
        }
    }
    if (!seenData || row != height)
        return std::nullopt;
    return image;
}
