/*
 * Encodes SNMP GetRequests and decodes GetResponses in BER. Encoding works bottom-up: `integer`
 * and `oid` build element bodies, `tlv` puts a tag and length in front, and `encodeGetRequest`
 * nests bindings, PDU and message. Decoding works top-down with one `Reader` per container. Each
 * reader takes elements off the front, and the caller checks `atEnd` so that no bytes trail.
 * `dottedOid` turns identifier bytes back into text, and `textOf` makes string values printable.
 */
#include "printers/snmp_codec.h"

#include <QStringDecoder>

namespace snmp {
namespace {

constexpr quint8 kInteger = 0x02;
constexpr quint8 kOctetString = 0x04;
constexpr quint8 kNull = 0x05;
constexpr quint8 kOid = 0x06;
constexpr quint8 kSequence = 0x30;
constexpr quint8 kGetRequest = 0xA0;
constexpr quint8 kGetResponse = 0xA2;
constexpr qsizetype kMaxOidBytes = 128;

// Lengths below 128 take one byte. Longer ones take a byte count with the high bit set, then
// big-endian bytes: 300 becomes 0x82 0x01 0x2C.
void appendLength(QByteArray& out, qsizetype length)
{
    if (length < 0x80) {
        out.append(char(length));
        return;
    }
    QByteArray digits;
    for (qsizetype v = length; v > 0; v >>= 8)
        digits.prepend(char(v & 0xFF));
    out.append(char(0x80 | digits.size()));
    out.append(digits);
}

QByteArray tlv(quint8 tag, const QByteArray& value)
{
    QByteArray out;
    out.append(char(tag));
    appendLength(out, value.size());
    out.append(value);
    return out;
}

QByteArray integer(qint32 value)
{
    // Two's complement, big-endian, without redundant leading bytes.
    QByteArray bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes.append(char((quint32(value) >> shift) & 0xFF));
    // A leading byte is dropped only when the next byte's sign bit keeps the value the same. 1
    // becomes 01, 128 stays 00 80, and -1 becomes FF.
    while (bytes.size() > 1 && ((bytes[0] == 0 && !(bytes[1] & 0x80)) || (bytes[0] == char(0xFF) && (bytes[1] & 0x80))))
        bytes.remove(0, 1);
    return tlv(kInteger, bytes);
}

std::optional<QByteArray> oid(const QByteArray& dotted)
{
    const QList<QByteArray> parts = dotted.split('.');
    if (parts.size() < 2)
        return std::nullopt;
    QList<quint32> arcs;
    for (const QByteArray& part : parts) {
        bool ok = false;
        const quint32 arc = part.toUInt(&ok);
        // Rejects empty arcs, as in "1..3", and a leading plus sign.
        if (!ok || part.isEmpty() || part.startsWith('+'))
            return std::nullopt;
        arcs << arc;
    }
    // The bound on the second arc keeps `arcs[0] * 40 + arcs[1]` within 32 bits: 80 + (0xFFFFFFFF
    // - 80).
    if (arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) || arcs[1] > 0xFFFFFFFFu - 80)
        return std::nullopt;
    QByteArray body;
    // Seven bits per byte, most significant first, with the high bit set on every byte but the
    // last: 300 becomes 0x82 0x2C.
    const auto base128 = [&body](quint32 v) {
        QByteArray chunk;
        chunk.prepend(char(v & 0x7F));
        for (v >>= 7; v > 0; v >>= 7)
            chunk.prepend(char(0x80 | (v & 0x7F)));
        body.append(chunk);
    };
    // The first two arcs share one value: "1.3" gives 43.
    base128(arcs[0] * 40 + arcs[1]);
    for (qsizetype i = 2; i < arcs.size(); ++i)
        base128(arcs[i]);
    if (body.size() > kMaxOidBytes)
        return std::nullopt; // no agent would take it, and no answer to it would parse
    return tlv(kOid, body);
}

// A reader over one BER container: each read takes one element off the front.
class Reader {
public:
    explicit Reader(QByteArrayView data) : m_data(data) {}
    bool atEnd() const { return m_pos == m_data.size(); }

    // The next element's tag and contents; false when it does not fit.
    bool next(quint8& tag, QByteArrayView& value)
    {
        // Needs at least a tag byte and a length byte.
        if (m_data.size() - m_pos < 2)
            return false;
        tag = quint8(m_data[m_pos++]);
        if ((tag & 0x1F) == 0x1F)
            return false; // multi-byte tags never occur in SNMP
        quint8 first = quint8(m_data[m_pos++]);
        qsizetype length = first;
        if (first & 0x80) {
            const int count = first & 0x7F;
            // At most four length bytes, so a length never exceeds 32 bits.
            if (count == 0 || count > 4 || m_data.size() - m_pos < count)
                return false; // indefinite or absurd length
            length = 0;
            for (int i = 0; i < count; ++i)
                length = (length << 8) | quint8(m_data[m_pos++]);
        }
        if (length < 0 || length > m_data.size() - m_pos)
            return false;
        value = m_data.sliced(m_pos, length);
        m_pos += length;
        return true;
    }

    bool expect(quint8 wanted, QByteArrayView& value)
    {
        quint8 tag = 0;
        return next(tag, value) && tag == wanted;
    }

    bool readInteger(qint32& out)
    {
        QByteArrayView value;
        if (!expect(kInteger, value) || value.isEmpty() || value.size() > 4)
            return false;
        // Starts from all ones for a negative first byte, so shifting sign-extends: FF reads as
        // -1, and 00 80 reads as 128.
        qint32 v = (value[0] & 0x80) ? -1 : 0;
        for (char c : value)
            v = qint32((quint32(v) << 8) | quint8(c));
        out = v;
        return true;
    }

private:
    QByteArrayView m_data;
    qsizetype m_pos = 0;
};

// The inverse of `oid`. It accumulates seven bits per byte until a byte without the high bit ends
// an arc.
std::optional<QString> dottedOid(QByteArrayView body)
{
    if (body.isEmpty() || body.size() > kMaxOidBytes)
        return std::nullopt;
    QStringList arcs;
    quint64 value = 0;
    bool first = true;
    for (qsizetype i = 0; i < body.size(); ++i) {
        const quint8 byte = quint8(body[i]);
        value = (value << 7) | (byte & 0x7F);
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
        if (byte & 0x80) {
            if (i + 1 == body.size())
                return std::nullopt; // the last arc is unfinished
            continue;
        }
        if (first) {
            // Values of 80 and above all go under arc 2, as the encoder allows: 43 gives "1.3",
            // and 100 gives "2.20".
            const quint64 top = value < 40 ? 0 : value < 80 ? 1 : 2;
            arcs << QString::number(top) << QString::number(value - top * 40);
            first = false;
        } else {
            arcs << QString::number(value);
        }
        value = 0;
    }
    return arcs.join(QLatin1Char('.'));
}

} // namespace

QByteArray encodeGetRequest(const QByteArray& community, qint32 requestId, const QList<QByteArray>& oids)
{
    QByteArray bindings;
    for (const QByteArray& dotted : oids) {
        const std::optional<QByteArray> encoded = oid(dotted);
        if (!encoded)
            return {};
        // Each binding is a sequence of the identifier and a NULL value.
        bindings.append(tlv(kSequence, *encoded + tlv(kNull, {})));
    }
    // Request id, then zero error-status and error-index, then the bindings.
    const QByteArray pdu = tlv(kGetRequest, integer(requestId) + integer(0) + integer(0) + tlv(kSequence, bindings));
    // Version 1 marks v2c, followed by the community as an octet string.
    return tlv(kSequence, integer(1) + tlv(kOctetString, community) + pdu);
}

std::optional<Response> parseResponse(QByteArrayView datagram)
{
    Reader outer(datagram);
    QByteArrayView message;
    // The datagram must hold exactly one message with nothing after it.
    if (!outer.expect(kSequence, message) || !outer.atEnd())
        return std::nullopt;
    Reader fields(message);
    Response response;
    qint32 version = -1;
    QByteArrayView community;
    QByteArrayView pdu;
    // Accepts version 0 (v1) and 1 (v2c). The community is kept as received for the caller to
    // compare.
    if (!fields.readInteger(version) || (version != 0 && version != 1) || !fields.expect(kOctetString, community)
        || !fields.expect(kGetResponse, pdu) || !fields.atEnd())
        return std::nullopt;
    response.community = community.toByteArray();

    Reader pduFields(pdu);
    QByteArrayView list;
    if (!pduFields.readInteger(response.requestId) || !pduFields.readInteger(response.errorStatus)
        || !pduFields.readInteger(response.errorIndex) || !pduFields.expect(kSequence, list) || !pduFields.atEnd())
        return std::nullopt;

    Reader bindings(list);
    while (!bindings.atEnd()) {
        QByteArrayView binding;
        if (!bindings.expect(kSequence, binding))
            return std::nullopt;
        Reader parts(binding);
        QByteArrayView name;
        quint8 valueTag = 0;
        QByteArrayView value;
        if (!parts.expect(kOid, name) || !parts.next(valueTag, value) || !parts.atEnd())
            return std::nullopt;
        const std::optional<QString> dotted = dottedOid(name);
        if (!dotted)
            return std::nullopt;
        VarBind bind;
        bind.oid = *dotted;
        // Any other value tag leaves `text` empty, though the binding is still listed.
        if (valueTag == kOctetString)
            bind.text = value.toByteArray();
        response.bindings << bind;
        // Past 64 bindings the whole response is rejected.
        if (response.bindings.size() > 64)
            return std::nullopt; // no answer to our few questions has that many
    }
    return response;
}

// Uses the first binding with the wanted identifier and a string value.
QString textOf(const Response& response, const char* oid, int maxLength)
{
    const QString wanted = QString::fromLatin1(oid);
    for (const VarBind& bind : response.bindings) {
        if (bind.oid != wanted || !bind.text)
            continue;
        // Agents send UTF-8 or Latin-1; what is not valid UTF-8 is read as Latin-1.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8.decode(*bind.text);
        // Latin-1 maps every byte, so this fallback always yields text.
        if (utf8.hasError())
            text = QString::fromLatin1(*bind.text);
        for (QChar& c : text)
            if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format || c == QChar::Null)
                c = QLatin1Char(' ');
        // Collapses inner whitespace runs to single spaces and trims the ends.
        text = text.simplified();
        // Trimmed after the cut, so the result may be shorter than `maxLength`.
        if (text.size() > maxLength)
            text = text.left(maxLength).trimmed();
        return text;
    }
    // Empty when no binding has that identifier as a string.
    return {};
}

} // namespace snmp
