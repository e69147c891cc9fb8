#include "label_test_support.h"

#include <QByteArray>
#include <gtest/gtest.h>
#include <zlib.h>

namespace labeltest {

RgbaImage randomImage(std::mt19937& rng, int w, int h, bool blocky)
{
    RgbaImage img(w, h);
    std::uniform_int_distribution<int> byte(0, 255);
    if (!blocky) {
        for (auto& p : img.pixels)
            p = static_cast<std::uint8_t>(byte(rng));
        return img;
    }
    std::uniform_int_distribution<int> xs(0, w - 1), ys(0, h - 1);
    for (int n = 0; n < 12; ++n) {
        const int x0 = xs(rng), y0 = ys(rng);
        const int x1 = std::min(w, x0 + 1 + xs(rng)), y1 = std::min(h, y0 + 1 + ys(rng));
        const auto v = static_cast<std::uint8_t>(byte(rng) < 128 ? 0 : 255);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                auto* p = img.at(x, y);
                p[0] = p[1] = p[2] = v;
            }
    }
    return img;
}

namespace {

int repeatValue(char c)
{
    if (c >= 'G' && c <= 'Y')
        return c - 'G' + 1;
    if (c >= 'g' && c <= 'z')
        return (c - 'g' + 1) * 20;
    return 0;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

std::vector<std::uint8_t> decodeZplAscii(const std::string& data, int bytesPerRow, int rows)
{
    const std::size_t digitsPerRow = static_cast<std::size_t>(bytesPerRow) * 2;
    std::vector<std::string> out;
    std::string current;
    auto finishRow = [&] {
        out.push_back(current);
        current.clear();
    };
    int pending = 0;
    for (char c : data) {
        if (const int r = repeatValue(c)) {
            pending += r;
            continue;
        }
        if (c == ',' || c == '!') {
            EXPECT_EQ(pending, 0) << "repeat count before " << c;
            current.append(digitsPerRow - current.size(), c == ',' ? '0' : 'F');
            finishRow();
        } else if (c == ':') {
            EXPECT_EQ(pending, 0) << "repeat count before ':'";
            EXPECT_TRUE(current.empty()) << "':' in the middle of a row";
            if (out.empty()) {
                ADD_FAILURE() << "':' on the first row";
                current.assign(digitsPerRow, '0');
            } else {
                current = out.back();
            }
            finishRow();
        } else if (hexValue(c) >= 0) {
            const int count = pending ? pending : 1;
            pending = 0;
            for (int i = 0; i < count; ++i) {
                current += c;
                if (current.size() == digitsPerRow)
                    finishRow();
            }
        } else {
            ADD_FAILURE() << "unexpected character '" << c << "'";
            return {};
        }
        pending = (c == ',' || c == ':' || c == '!') ? 0 : pending;
    }
    EXPECT_TRUE(current.empty()) << "incomplete last row";
    EXPECT_EQ(static_cast<int>(out.size()), rows);
    std::vector<std::uint8_t> bytes;
    for (const auto& row : out)
        for (std::size_t i = 0; i + 1 < row.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(hexValue(row[i]) * 16 + hexValue(row[i + 1])));
    return bytes;
}

std::vector<std::uint8_t> decodeZ64(const std::string& data)
{
    if (data.rfind(":Z64:", 0) != 0) {
        ADD_FAILURE() << "no :Z64: prefix";
        return {};
    }
    const std::size_t colon = data.rfind(':');
    const std::string b64 = data.substr(5, colon - 5);
    const std::string crcText = data.substr(colon + 1);
    // CRC-16/XMODEM, bit by bit.
    unsigned crc = 0;
    for (unsigned char c : b64) {
        crc ^= static_cast<unsigned>(c) << 8;
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    char expected[8];
    std::snprintf(expected, sizeof expected, "%04x", crc);
    EXPECT_EQ(crcText, expected);
    const QByteArray compressed = QByteArray::fromBase64(QByteArray::fromStdString(b64), QByteArray::AbortOnBase64DecodingErrors);
    EXPECT_FALSE(compressed.isEmpty());
    std::vector<std::uint8_t> out(1 << 16);
    for (;;) {
        uLongf len = static_cast<uLongf>(out.size());
        const int rc = uncompress(out.data(), &len, reinterpret_cast<const Bytef*>(compressed.constData()),
                                  static_cast<uLong>(compressed.size()));
        if (rc == Z_BUF_ERROR) {
            out.resize(out.size() * 4);
            continue;
        }
        EXPECT_EQ(rc, Z_OK);
        out.resize(len);
        return out;
    }
}

GfaField parseGfa(const std::string& label)
{
    GfaField f;
    const std::size_t at = label.find("^GFA,");
    const std::size_t end = label.rfind("^FS^XZ");
    if (at == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "no ^GFA field in " << label.substr(0, 80);
        return f;
    }
    std::size_t p = at + 5;
    auto number = [&] {
        const std::size_t comma = label.find(',', p);
        const long long v = std::stoll(label.substr(p, comma - p));
        p = comma + 1;
        return v;
    };
    f.total = number();
    EXPECT_EQ(number(), f.total) << "both count fields hold the byte total";
    f.bytesPerRow = number();
    f.data = label.substr(p, end - p);
    return f;
}

LabelLogSink LogCapture::sink()
{
    return [this](LabelLogLevel level, const std::string& category, const std::string& message) {
        std::lock_guard lock(mutex);
        lines.push_back({level, category, message});
    };
}

bool LogCapture::has(LabelLogLevel level, const std::string& prefix)
{
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
        if (l.level == level && l.category == "zpl_gfa" && l.message.rfind(prefix, 0) == 0)
            return true;
    return false;
}

} // namespace labeltest

namespace labeltest {

RgbaImage boundaryColours(unsigned thousandths, std::size_t limit)
{
    std::vector<std::array<std::uint8_t, 3>> colours;
    for (unsigned r = 0; r < 256 && colours.size() < limit; ++r)
        for (unsigned g = 0; g < 256 && colours.size() < limit; ++g)
            for (unsigned b = 0; b < 256 && colours.size() < limit; ++b)
                if ((299 * r + 587 * g + 114 * b) % 1000 == thousandths)
                    colours.push_back({std::uint8_t(r), std::uint8_t(g), std::uint8_t(b)});
    const int width = 512;
    const int height = static_cast<int>((colours.size() * 2 + width - 1) / width);
    RgbaImage img(width, height, 1, 2, 3);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        auto* p = img.pixels.data() + i * 8;
        p[0] = colours[i][0];
        p[1] = colours[i][1];
        p[2] = colours[i][2];
    }
    return img;
}

} // namespace labeltest
