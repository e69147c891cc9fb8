#include "mdns/dns_message.h"

#include <QHash>

namespace {

constexpr int kMaxPointerJumps = 128;

QByteArray lowerAscii(const QByteArray& bytes)
{
    QByteArray out = bytes;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// Labels as they go on the wire: empty labels dropped, long ones cut to 63 bytes.
QList<QByteArray> wireLabels(const DnsName& name)
{
    QList<QByteArray> out;
    for (const QByteArray& label : name.labels())
        if (!label.isEmpty())
            out << label.left(dns::maxLabelLength);
    return out;
}

class Writer {
public:
    explicit Writer(bool compress) : m_compress(compress) {}

    void u8(quint8 v) { m_out.append(char(v)); }
    void u16(quint16 v)
    {
        m_out.append(char(v >> 8));
        m_out.append(char(v & 0xFF));
    }
    void u32(quint32 v)
    {
        u16(quint16(v >> 16));
        u16(quint16(v & 0xFFFF));
    }
    void bytes(const QByteArray& b) { m_out.append(b); }

    void name(const DnsName& n, bool mayCompress)
    {
        const QList<QByteArray> labels = wireLabels(n);
        for (int i = 0; i < labels.size(); ++i) {
            QByteArray key;
            for (int j = i; j < labels.size(); ++j) {
                key.append(char(labels[j].size()));
                key.append(lowerAscii(labels[j]));
            }
            if (m_compress && mayCompress) {
                const auto it = m_offsets.constFind(key);
                if (it != m_offsets.constEnd()) {
                    u16(quint16(0xC000 | *it));
                    return;
                }
            }
            if (m_compress && m_out.size() < 0x3FFF && !m_offsets.contains(key))
                m_offsets.insert(key, m_out.size());
            u8(quint8(labels[i].size()));
            bytes(labels[i]);
        }
        u8(0);
    }

    void rdata(const DnsRecord& r)
    {
        switch (r.type) {
        case dns::typeA:
            u32(r.address.toIPv4Address());
            break;
        case dns::typeAAAA: {
            const Q_IPV6ADDR a = r.address.toIPv6Address();
            m_out.append(reinterpret_cast<const char*>(a.c), 16);
            break;
        }
        case dns::typePTR:
            name(r.ptr, true);
            break;
        case dns::typeSRV:
            u16(r.srv.priority);
            u16(r.srv.weight);
            u16(r.srv.port);
            // Classic resolvers expect SRV targets in full.
            name(r.srv.target, false);
            break;
        case dns::typeTXT:
            if (r.txt.isEmpty()) {
                u8(0); // an empty TXT record is one empty string
            } else {
                for (const QByteArray& s : r.txt) {
                    const QByteArray cut = s.left(255);
                    u8(quint8(cut.size()));
                    bytes(cut);
                }
            }
            break;
        default:
            bytes(r.rawData);
            break;
        }
    }

    void record(const DnsRecord& r)
    {
        name(r.name, true);
        u16(r.type);
        u16(quint16((r.rrclass & 0x7FFF) | (r.cacheFlush ? 0x8000 : 0)));
        u32(r.ttl);
        const int lengthAt = int(m_out.size());
        u16(0);
        const int start = int(m_out.size());
        rdata(r);
        const int length = int(m_out.size()) - start;
        m_out[lengthAt] = char((length >> 8) & 0xFF);
        m_out[lengthAt + 1] = char(length & 0xFF);
    }

    const QByteArray& result() const { return m_out; }

private:
    bool m_compress;
    QByteArray m_out;
    QHash<QByteArray, int> m_offsets;
};

class Reader {
public:
    explicit Reader(const QByteArray& packet)
        : m_data(reinterpret_cast<const quint8*>(packet.constData())), m_size(int(packet.size()))
    {
    }

    int size() const { return m_size; }
    int pos() const { return m_pos; }
    void seek(int p) { m_pos = p; }
    const QString& error() const { return m_error; }

    bool fail(const QString& why)
    {
        if (m_error.isEmpty())
            m_error = why;
        return false;
    }

    bool u8(quint8& v)
    {
        if (m_pos + 1 > m_size)
            return fail(QStringLiteral("pacote truncado"));
        v = m_data[m_pos++];
        return true;
    }
    bool u16(quint16& v)
    {
        if (m_pos + 2 > m_size)
            return fail(QStringLiteral("pacote truncado"));
        v = quint16((m_data[m_pos] << 8) | m_data[m_pos + 1]);
        m_pos += 2;
        return true;
    }
    bool u32(quint32& v)
    {
        quint16 hi = 0, lo = 0;
        if (!u16(hi) || !u16(lo))
            return false;
        v = (quint32(hi) << 16) | lo;
        return true;
    }
    bool raw(int length, QByteArray& out)
    {
        if (length < 0 || m_pos + length > m_size)
            return fail(QStringLiteral("pacote truncado"));
        out = QByteArray(reinterpret_cast<const char*>(m_data + m_pos), length);
        m_pos += length;
        return true;
    }

    // Reads a possibly compressed name at the current position. Every pointer must lead
    // strictly before the start of the stretch being read, which rules out loops.
    bool name(DnsName& out)
    {
        QList<QByteArray> labels;
        int p = m_pos;
        int stretchStart = m_pos;
        int resumeAt = -1;
        int wire = 1;
        int jumps = 0;
        for (;;) {
            if (p >= m_size)
                return fail(QStringLiteral("nome truncado"));
            const quint8 len = m_data[p];
            if ((len & 0xC0) == 0xC0) {
                if (p + 1 >= m_size)
                    return fail(QStringLiteral("ponteiro de compressão truncado"));
                const int target = ((len & 0x3F) << 8) | m_data[p + 1];
                if (target >= stretchStart)
                    return fail(QStringLiteral("ponteiro de compressão inválido"));
                if (++jumps > kMaxPointerJumps)
                    return fail(QStringLiteral("ponteiros de compressão demais"));
                if (resumeAt < 0)
                    resumeAt = p + 2;
                p = target;
                stretchStart = target;
                continue;
            }
            if (len & 0xC0)
                return fail(QStringLiteral("tipo de rótulo desconhecido"));
            if (len == 0) {
                ++p;
                break;
            }
            if (p + 1 + len > m_size)
                return fail(QStringLiteral("rótulo truncado"));
            wire += 1 + len;
            if (wire > dns::maxNameLength)
                return fail(QStringLiteral("nome longo demais"));
            labels << QByteArray(reinterpret_cast<const char*>(m_data + p + 1), len);
            p += 1 + len;
        }
        m_pos = resumeAt >= 0 ? resumeAt : p;
        out = DnsName(std::move(labels));
        return true;
    }

private:
    const quint8* m_data;
    int m_size;
    int m_pos = 0;
    QString m_error;
};

bool readQuestion(Reader& r, DnsQuestion& q)
{
    quint16 cls = 0;
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(cls))
        return false;
    q.unicastResponse = (cls & 0x8000) != 0;
    q.qclass = cls & 0x7FFF;
    return true;
}

bool readRdata(Reader& r, DnsRecord& rec, int length)
{
    const int end = r.pos() + length;
    if (end > r.size())
        return r.fail(QStringLiteral("dados do registro truncados"));
    switch (rec.type) {
    case dns::typeA: {
        quint32 v = 0;
        if (length != 4)
            return r.fail(QStringLiteral("registro A com tamanho inválido"));
        if (!r.u32(v))
            return false;
        rec.address = QHostAddress(v);
        break;
    }
    case dns::typeAAAA: {
        QByteArray b;
        if (length != 16)
            return r.fail(QStringLiteral("registro AAAA com tamanho inválido"));
        if (!r.raw(16, b))
            return false;
        rec.address = QHostAddress(reinterpret_cast<const quint8*>(b.constData()));
        break;
    }
    case dns::typePTR:
        if (!r.name(rec.ptr))
            return false;
        break;
    case dns::typeSRV:
        if (!r.u16(rec.srv.priority) || !r.u16(rec.srv.weight) || !r.u16(rec.srv.port) || !r.name(rec.srv.target))
            return false;
        break;
    case dns::typeTXT:
        while (r.pos() < end) {
            quint8 len = 0;
            QByteArray s;
            if (!r.u8(len))
                return false;
            if (r.pos() + len > end)
                return r.fail(QStringLiteral("texto TXT truncado"));
            if (!r.raw(len, s))
                return false;
            if (!s.isEmpty())
                rec.txt << s;
        }
        break;
    default:
        if (!r.raw(length, rec.rawData))
            return false;
        break;
    }
    if (r.pos() > end)
        return r.fail(QStringLiteral("dados do registro além do tamanho declarado"));
    r.seek(end);
    return true;
}

bool readRecord(Reader& r, DnsRecord& rec)
{
    quint16 cls = 0, length = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(cls) || !r.u32(rec.ttl) || !r.u16(length))
        return false;
    rec.cacheFlush = (cls & 0x8000) != 0;
    rec.rrclass = cls & 0x7FFF;
    return readRdata(r, rec, length);
}

} // namespace

DnsName DnsName::fromString(QStringView dotted)
{
    QList<QByteArray> labels;
    QString current;
    bool escaped = false;
    for (const QChar c : dotted) {
        if (escaped) {
            current += c;
            escaped = false;
        } else if (c == QLatin1Char('\\')) {
            escaped = true;
        } else if (c == QLatin1Char('.')) {
            if (!current.isEmpty())
                labels << current.toUtf8();
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.isEmpty())
        labels << current.toUtf8();
    return DnsName(std::move(labels));
}

QString DnsName::toString() const
{
    QStringList parts;
    for (const QByteArray& label : m_labels) {
        QString text = QString::fromUtf8(label);
        text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
        text.replace(QLatin1Char('.'), QStringLiteral("\\."));
        parts << text;
    }
    return parts.join(QLatin1Char('.'));
}

QString DnsName::firstLabel() const
{
    return m_labels.isEmpty() ? QString() : QString::fromUtf8(m_labels.first());
}

DnsName DnsName::parent(int count) const
{
    if (count >= m_labels.size())
        return DnsName();
    return DnsName(m_labels.mid(count));
}

DnsName DnsName::child(const QByteArray& label) const
{
    QList<QByteArray> labels = m_labels;
    labels.prepend(label);
    return DnsName(std::move(labels));
}

int DnsName::wireLength() const
{
    int length = 1;
    for (const QByteArray& label : m_labels)
        length += 1 + int(label.size());
    return length;
}

bool DnsName::isValid() const
{
    for (const QByteArray& label : m_labels)
        if (label.isEmpty() || label.size() > dns::maxLabelLength)
            return false;
    return wireLength() <= dns::maxNameLength;
}

bool DnsName::operator==(const DnsName& other) const
{
    if (m_labels.size() != other.m_labels.size())
        return false;
    for (int i = 0; i < m_labels.size(); ++i)
        if (m_labels[i].size() != other.m_labels[i].size() || lowerAscii(m_labels[i]) != lowerAscii(other.m_labels[i]))
            return false;
    return true;
}

QByteArray DnsName::key() const
{
    QByteArray out;
    for (const QByteArray& label : m_labels) {
        out.append(char(qMin<qsizetype>(label.size(), 255)));
        out.append(lowerAscii(label));
    }
    return out;
}

DnsRecord DnsRecord::makePtr(const DnsName& name, const DnsName& target, quint32 ttl)
{
    DnsRecord r;
    r.name = name;
    r.type = dns::typePTR;
    r.ttl = ttl;
    r.ptr = target;
    return r;
}

DnsRecord DnsRecord::makeSrv(const DnsName& name, quint16 port, const DnsName& target, quint32 ttl, bool cacheFlush)
{
    DnsRecord r;
    r.name = name;
    r.type = dns::typeSRV;
    r.ttl = ttl;
    r.cacheFlush = cacheFlush;
    r.srv.port = port;
    r.srv.target = target;
    return r;
}

DnsRecord DnsRecord::makeTxt(const DnsName& name, const QList<QByteArray>& strings, quint32 ttl, bool cacheFlush)
{
    DnsRecord r;
    r.name = name;
    r.type = dns::typeTXT;
    r.ttl = ttl;
    r.cacheFlush = cacheFlush;
    r.txt = strings;
    return r;
}

DnsRecord DnsRecord::makeAddress(const DnsName& name, const QHostAddress& address, quint32 ttl, bool cacheFlush)
{
    DnsRecord r;
    r.name = name;
    r.type = address.protocol() == QAbstractSocket::IPv6Protocol ? dns::typeAAAA : dns::typeA;
    r.ttl = ttl;
    r.cacheFlush = cacheFlush;
    r.address = address;
    return r;
}

QByteArray DnsRecord::canonicalData() const
{
    Writer w(false);
    w.rdata(*this);
    return w.result();
}

bool DnsRecord::sameData(const DnsRecord& other) const
{
    return type == other.type && canonicalData() == other.canonicalData();
}

bool DnsRecord::sameSet(const DnsRecord& other) const
{
    return type == other.type && rrclass == other.rrclass && name == other.name;
}

QByteArray DnsMessage::encode() const
{
    Writer w(true);
    w.u16(id);
    w.u16(flags);
    w.u16(quint16(qMin<qsizetype>(questions.size(), 0xFFFF)));
    w.u16(quint16(qMin<qsizetype>(answers.size(), 0xFFFF)));
    w.u16(quint16(qMin<qsizetype>(authorities.size(), 0xFFFF)));
    w.u16(quint16(qMin<qsizetype>(additionals.size(), 0xFFFF)));
    for (const DnsQuestion& q : questions) {
        w.name(q.name, true);
        w.u16(q.type);
        w.u16(quint16((q.qclass & 0x7FFF) | (q.unicastResponse ? 0x8000 : 0)));
    }
    for (const QList<DnsRecord>* section : {&answers, &authorities, &additionals})
        for (const DnsRecord& r : *section)
            w.record(r);
    return w.result();
}

std::optional<DnsMessage> DnsMessage::parse(const QByteArray& packet, QString* error)
{
    Reader r(packet);
    DnsMessage m;
    quint16 counts[4] = {0, 0, 0, 0};
    bool ok = r.u16(m.id) && r.u16(m.flags);
    for (quint16& c : counts)
        ok = ok && r.u16(c);
    // The smallest question takes 5 bytes and the smallest record 11: counts that cannot
    // fit are refused before any work is done for them.
    if (ok) {
        const qint64 least = qint64(counts[0]) * 5 + (qint64(counts[1]) + counts[2] + counts[3]) * 11;
        if (least > r.size() - r.pos())
            ok = r.fail(QStringLiteral("contagens maiores que o pacote"));
    }
    for (int i = 0; ok && i < counts[0]; ++i) {
        DnsQuestion q;
        ok = readQuestion(r, q);
        if (ok)
            m.questions << q;
    }
    QList<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
    for (int s = 0; s < 3; ++s) {
        for (int i = 0; ok && i < counts[s + 1]; ++i) {
            DnsRecord rec;
            ok = readRecord(r, rec);
            if (ok)
                sections[s]->append(rec);
        }
    }
    if (!ok) {
        if (error)
            *error = r.error();
        return std::nullopt;
    }
    return m;
}
