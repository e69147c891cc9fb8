#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

#include <optional>

// DNS message codec for multicast DNS: RFC 1035 wire format with name compression, the
// record types DNS-SD needs (A, AAAA, PTR, SRV, TXT; anything else kept as raw bytes) and
// the mDNS top bit of the class field (cache-flush on records, unicast-response on
// questions). Parsing never trusts the packet: every length, count and compression
// pointer is checked, so hostile input yields an error rather than a crash or a loop.
namespace dns {

constexpr quint16 typeA = 1;
constexpr quint16 typePTR = 12;
constexpr quint16 typeTXT = 16;
constexpr quint16 typeAAAA = 28;
constexpr quint16 typeSRV = 33;
constexpr quint16 typeNSEC = 47;
constexpr quint16 typeANY = 255;
constexpr quint16 classIN = 1;
constexpr quint16 classANY = 255;

constexpr quint16 flagResponse = 0x8000;
constexpr quint16 flagAuthoritative = 0x0400;
constexpr quint16 flagTruncated = 0x0200;

constexpr int maxNameLength = 255; // wire length, length bytes and root included
constexpr int maxLabelLength = 63;
constexpr int maxMessageSize = 9000;

} // namespace dns

// A domain name as its labels (raw bytes, normally UTF-8). DNS-SD instance names may hold
// dots and spaces, so labels are kept apart rather than joined into one text.
class DnsName {
public:
    DnsName() = default;
    explicit DnsName(QList<QByteArray> labels) : m_labels(std::move(labels)) {}
    // Splits at dots; "\." and "\\" stand for a literal dot and backslash inside a label.
    static DnsName fromString(QStringView dotted);

    // Labels joined by dots, with dots and backslashes inside labels escaped.
    QString toString() const;
    const QList<QByteArray>& labels() const { return m_labels; }
    bool isEmpty() const { return m_labels.isEmpty(); }
    QString firstLabel() const;
    // The name without its first `count` labels.
    DnsName parent(int count = 1) const;
    // `label` + "." + this name.
    DnsName child(const QByteArray& label) const;
    // Length on the wire without compression.
    int wireLength() const;
    // Every label 1..63 bytes and at most 255 bytes on the wire.
    bool isValid() const;
    // DNS names compare ASCII case-insensitively.
    bool operator==(const DnsName& other) const;
    // Lower-case ASCII copy joined as length-prefixed labels: a key for maps.
    QByteArray key() const;

private:
    QList<QByteArray> m_labels;
};

struct SrvData {
    quint16 priority = 0;
    quint16 weight = 0;
    quint16 port = 0;
    DnsName target;
};

struct DnsQuestion {
    DnsName name;
    quint16 type = dns::typeANY;
    quint16 qclass = dns::classIN;
    bool unicastResponse = false;
};

struct DnsRecord {
    DnsName name;
    quint16 type = 0;
    quint16 rrclass = dns::classIN;
    bool cacheFlush = false;
    quint32 ttl = 0;

    DnsName ptr;              // PTR
    SrvData srv;              // SRV
    QList<QByteArray> txt;    // TXT: the character strings
    QHostAddress address;     // A, AAAA
    QByteArray rawData;       // other types: the rdata as received

    static DnsRecord makePtr(const DnsName& name, const DnsName& target, quint32 ttl);
    static DnsRecord makeSrv(const DnsName& name, quint16 port, const DnsName& target, quint32 ttl, bool cacheFlush = true);
    static DnsRecord makeTxt(const DnsName& name, const QList<QByteArray>& strings, quint32 ttl, bool cacheFlush = true);
    static DnsRecord makeAddress(const DnsName& name, const QHostAddress& address, quint32 ttl, bool cacheFlush = true);

    // The rdata in canonical form: names uncompressed. Equal for records with the same data.
    QByteArray canonicalData() const;
    bool sameData(const DnsRecord& other) const;
    // Same name, type and class (the identity of an RRset).
    bool sameSet(const DnsRecord& other) const;
};

struct DnsMessage {
    quint16 id = 0;
    quint16 flags = 0;
    QList<DnsQuestion> questions;
    QList<DnsRecord> answers;
    QList<DnsRecord> authorities;
    QList<DnsRecord> additionals;

    bool isResponse() const { return (flags & dns::flagResponse) != 0; }
    // Wire form, compressing names (SRV targets are written in full). Labels longer than
    // 63 bytes are cut; the caller keeps names valid.
    QByteArray encode() const;
    // Parses a whole datagram; std::nullopt (and the reason in `error`) when malformed.
    static std::optional<DnsMessage> parse(const QByteArray& packet, QString* error = nullptr);
};
