#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// The conversation between the agent and brevindo-pdf-worker over the worker's standard
// input and output. Strictly one request, then its one answer (close has none).
//
// A frame is one type byte, a 32-bit payload length (native byte order: both ends are the
// same build on the same machine) and the payload.
//
//   agent -> worker                          worker -> agent
//   'O' open:   the PDF bytes                'K' ok: int32 page count
//   'S' size:   int32 page                   'K' ok: two doubles, width and height in points
//   'R' render: int32 page, width, height    'P' pixels: int32 width, height, then
//                                                width * height * 4 bytes RGBX, rows packed
//   'C' close:  nothing                      (no answer)
//   any request may instead get              'E' error: UTF-8 text for the client
//
// The agent never trusts an answer beyond its shape: lengths, sizes and page numbers are
// checked against what it asked for.
namespace pdfworker {

enum class Frame : std::uint8_t {
    Open = 'O',
    Size = 'S',
    Render = 'R',
    Close = 'C',
    Ok = 'K',
    Pixels = 'P',
    Error = 'E',
};

constexpr std::size_t kHeaderBytes = 5;
// Largest frame either side accepts: a 64-megapixel page (256 MiB) plus its header, or a
// PDF of up to that size.
constexpr std::uint32_t kMaxPayload = 256u * 1024u * 1024u + 64u;

inline void putHeader(unsigned char* out, Frame type, std::uint32_t length)
{
    out[0] = static_cast<unsigned char>(type);
    std::memcpy(out + 1, &length, sizeof length);
}

inline Frame headerType(const unsigned char* header)
{
    return static_cast<Frame>(header[0]);
}

inline std::uint32_t headerLength(const unsigned char* header)
{
    std::uint32_t length = 0;
    std::memcpy(&length, header + 1, sizeof length);
    return length;
}

template <typename T>
void append(std::vector<unsigned char>& out, T value)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

template <typename T>
bool take(const unsigned char*& at, const unsigned char* end, T& value)
{
    if (static_cast<std::size_t>(end - at) < sizeof value)
        return false;
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return true;
}

} // namespace pdfworker
