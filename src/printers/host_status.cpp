// Host-status answer of a ZPL printer. Field layout, from the ZPL programming guide's "~HS
// Host Status Return":
//
//   String 1 <STX>aaa,b,c,dddd,eee,f,g,h,iii,j,k,l<ETX><CR><LF>
//     aaa  communication (interface) settings
//     b    paper out flag (1 = paper out)                       -> paperOut
//     c    pause flag (1 = pause active)                        -> paused
//     dddd label length in dots
//     eee  number of formats in receive buffer                  -> formatsInBuffer
//     f    buffer full flag (1 = receive buffer full)           -> bufferFull
//     g    communications diagnostic mode flag
//     h    partial format flag
//     iii  unused (always 000)
//     j    corrupt RAM flag
//     k    under temperature flag
//     l    over temperature flag
//   String 2 <STX>mmm,n,o,p,q,r,s,t,uuuuuuuu,v,www<ETX><CR><LF>
//     mmm  function settings
//     n    unused
//     o    head up flag (1 = head in up position)               -> headOpen
//     p    ribbon out flag (1 = ribbon out)                     -> ribbonOut
//     q    thermal transfer mode flag
//     r    print mode (0 rewind, 1 peel-off, 2 tear-off, 3 cutter, 4 applicator, ...)
//     s    print width mode
//     t    label waiting flag (peel-off mode)
//     uuuuuuuu labels remaining in batch                        -> labelsRemaining
//     v    format while printing flag (always 1)
//     www  number of graphic images stored in memory
//   String 3 <STX>xxxx,y<ETX><CR><LF>
//     two numeric fields; nothing in it is reported, but its presence and shape are checked
//     so that a cut-off answer never passes for a whole one.
//
// Every field is a run of decimal digits; the flags read here must be exactly 0 or 1.
#include "printers/host_status.h"

#include <array>
#include <vector>

namespace {

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';
constexpr int kStrings = 3;
constexpr std::array<qsizetype, kStrings> kFieldCounts{12, 11, 2};

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && isBlank(v.front()))
        v = v.sliced(1);
    while (!v.isEmpty() && isBlank(v.back()))
        v.chop(1);
    return v;
}

// The bodies of the <STX>...<ETX> frames; nullopt when anything but blanks lies between,
// before or after them, or a frame is left open.
std::optional<std::vector<QByteArrayView>> frames(QByteArrayView answer)
{
    std::vector<QByteArrayView> out;
    qsizetype i = 0;
    while (i < answer.size()) {
        const char c = answer[i];
        if (isBlank(c)) {
            ++i;
            continue;
        }
        if (c != kStx)
            return std::nullopt;
        const qsizetype end = answer.indexOf(kEtx, i + 1);
        if (end < 0)
            return std::nullopt;
        const QByteArrayView body = answer.sliced(i + 1, end - i - 1);
        if (body.contains(kStx))
            return std::nullopt;
        out.push_back(body);
        i = end + 1;
    }
    return out;
}

// Digits only, after trimming blanks; the value saturates instead of overflowing (eight
// digits is the widest field, but a printer that sends more must not wrap around).
std::optional<long long> number(QByteArrayView field)
{
    field = trimmed(field);
    if (field.isEmpty())
        return std::nullopt;
    long long value = 0;
    for (const char c : field) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (value < 1'000'000'000LL)
            value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<bool> flag(QByteArrayView field)
{
    const QByteArrayView t = trimmed(field);
    if (t == "0")
        return false;
    if (t == "1")
        return true;
    return std::nullopt;
}

std::vector<QByteArrayView> splitFields(QByteArrayView body)
{
    std::vector<QByteArrayView> fields;
    qsizetype start = 0;
    for (;;) {
        const qsizetype comma = body.indexOf(',', start);
        if (comma < 0) {
            fields.push_back(body.sliced(start));
            return fields;
        }
        fields.push_back(body.sliced(start, comma - start));
        start = comma + 1;
    }
}

int clampToInt(long long v)
{
    return v > 2'000'000'000LL ? 2'000'000'000 : static_cast<int>(v);
}

} // namespace

namespace hoststatus {

std::optional<HostStatus> parse(QByteArrayView answer)
{
    const auto bodies = frames(answer);
    if (!bodies || bodies->size() != kStrings)
        return std::nullopt;
    std::array<std::vector<QByteArrayView>, kStrings> fields;
    for (int s = 0; s < kStrings; ++s) {
        fields[s] = splitFields((*bodies)[s]);
        if (static_cast<qsizetype>(fields[s].size()) != kFieldCounts[s])
            return std::nullopt;
        for (const QByteArrayView f : fields[s])
            if (!number(f))
                return std::nullopt;
    }
    const auto& s1 = fields[0];
    const auto& s2 = fields[1];

    const auto paperOut = flag(s1[1]);   // string 1 field b: paper out flag
    const auto paused = flag(s1[2]);     // string 1 field c: pause flag
    const auto formats = number(s1[4]);  // string 1 field eee: formats in receive buffer
    const auto bufferFull = flag(s1[5]); // string 1 field f: buffer full flag
    const auto headUp = flag(s2[2]);     // string 2 field o: head up flag
    const auto ribbonOut = flag(s2[3]);  // string 2 field p: ribbon out flag
    const auto remaining = number(s2[8]); // string 2 field uuuuuuuu: labels remaining in batch
    if (!paperOut || !paused || !formats || !bufferFull || !headUp || !ribbonOut || !remaining)
        return std::nullopt;

    HostStatus status;
    status.paperOut = *paperOut;
    status.paused = *paused;
    status.formatsInBuffer = clampToInt(*formats);
    status.bufferFull = *bufferFull;
    status.headOpen = *headUp;
    status.ribbonOut = *ribbonOut;
    status.labelsRemaining = clampToInt(*remaining);
    return status;
}

bool answerComplete(QByteArrayView received)
{
    qsizetype ends = 0;
    for (const char c : received)
        if (c == kEtx)
            ++ends;
    return ends >= kStrings;
}

QStringList reasonWords(const HostStatus& status)
{
    QStringList words;
    if (status.paperOut)
        words.append(QStringLiteral("Sem papel"));
    if (status.headOpen)
        words.append(QStringLiteral("Cabeça aberta"));
    if (status.paused)
        words.append(QStringLiteral("Pausada"));
    if (status.ribbonOut)
        words.append(QStringLiteral("Sem ribbon"));
    return words;
}

} // namespace hoststatus
