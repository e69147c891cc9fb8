/*
 * Recognises and parses a printer's identification answer framed between STX and ETX bytes.
 * answerComplete tells a reader whether a whole frame has arrived. parse splits the frame's text
 * on commas into model, firmware and a dots-per-millimetre figure, which it turns into dpi. Each
 * field keeps only printable ASCII, trimmed and cut to 64 characters. A frame with fewer than
 * three fields or no model yields nothing.
 */
#include "printers/host_identification.h"

#include <QList>

namespace hostid {

namespace {
constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';
constexpr int kMaxField = 64;

// Printable text of one field: control bytes dropped, blanks trimmed, bounded.
QString field(QByteArrayView bytes)
{
    QString text;
    for (char c : bytes)
        if (quint8(c) >= 0x20 && quint8(c) < 0x7F)
            text.append(QLatin1Char(c));
    return text.trimmed().left(kMaxField);
}
} // namespace

bool answerComplete(QByteArrayView received)
{
    const qsizetype start = received.indexOf(kStx);
    // The ETX must come after the first STX; bytes before the STX are ignored.
    return start >= 0 && received.indexOf(kEtx, start + 1) >= 0;
}

std::optional<HostIdentification> parse(QByteArrayView answer)
{
    const qsizetype start = answer.indexOf(kStx);
    if (start < 0)
        return std::nullopt;
    const qsizetype end = answer.indexOf(kEtx, start + 1);
    if (end < 0)
        return std::nullopt;
    const QByteArrayView frame = answer.sliced(start + 1, end - start - 1);
    QList<QByteArrayView> parts;
    qsizetype from = 0;
    for (qsizetype comma = frame.indexOf(','); comma >= 0; comma = frame.indexOf(',', from)) {
        parts << frame.sliced(from, comma - from);
        from = comma + 1;
    }
    parts << frame.sliced(from);
    if (parts.size() < 3)
        return std::nullopt;
    HostIdentification id;
    id.model = field(parts[0]);
    id.firmware = field(parts[1]);
    if (id.model.isEmpty())
        return std::nullopt;
    bool ok = false;
    const int dpm = field(parts[2]).toInt(&ok);
    if (ok) {
        // Known dots-per-millimetre values map to their nominal dpi, for example 8 gives 203; any
        // other number gives 0, and an unreadable field leaves dpi unset by this code.
        switch (dpm) {
        case 6: id.dpi = 152; break;
        case 8: id.dpi = 203; break;
        case 12: id.dpi = 300; break;
        case 24: id.dpi = 600; break;
        default: id.dpi = 0;
        }
    }
    return id;
}

} // namespace hostid
