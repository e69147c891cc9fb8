#include "mdns/dns_message.h"

#include <QElapsedTimer>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

DnsName name(const char* text)
{
    return DnsName::fromString(QString::fromUtf8(text));
}

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

QByteArray header(int qd, int an, int ns = 0, int ar = 0, int flags = 0x8400)
{
    return bytes({0, 0, flags >> 8, flags & 0xFF, qd >> 8, qd & 0xFF, an >> 8, an & 0xFF, ns >> 8, ns & 0xFF, ar >> 8, ar & 0xFF});
}

QByteArray label(const char* text)
{
    QByteArray l(text);
    return char(l.size()) + l;
}

DnsMessage sampleMessage()
{
    const DnsName type = name("_brevindo._tcp.local");
    const DnsName instance = type.child("bv-recepcao");
    const DnsName host = name("bv-recepcao.local");
    DnsMessage m;
    m.id = 0x1234;
    m.flags = dns::flagResponse | dns::flagAuthoritative;
    m.questions << DnsQuestion{type, dns::typePTR, dns::classIN, true};
    m.answers << DnsRecord::makePtr(type, instance, 4500);
    m.answers << DnsRecord::makeSrv(instance, 9999, host, 120);
    m.answers << DnsRecord::makeTxt(instance, {QByteArray("path=/"), QByteArray("v=1")}, 4500, false);
    m.authorities << DnsRecord::makeTxt(instance, {}, 4500);
    m.additionals << DnsRecord::makeAddress(host, QHostAddress(QStringLiteral("192.168.10.20")), 120);
    m.additionals << DnsRecord::makeAddress(host, QHostAddress(QStringLiteral("fe80::1:2")), 120);
    DnsRecord nsec;
    nsec.name = host;
    nsec.type = dns::typeNSEC;
    nsec.ttl = 120;
    nsec.rawData = bytes({0xC0, 0x0C, 0x00, 0x04, 0x40, 0x00, 0x00, 0x08});
    m.additionals << nsec;
    return m;
}

void expectSameRecords(const QList<DnsRecord>& a, const QList<DnsRecord>& b)
{
    ASSERT_EQ(a.size(), b.size());
    for (int i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name.toString(), b[i].name.toString());
        EXPECT_EQ(a[i].type, b[i].type);
        EXPECT_EQ(a[i].rrclass, b[i].rrclass);
        EXPECT_EQ(a[i].cacheFlush, b[i].cacheFlush);
        EXPECT_EQ(a[i].ttl, b[i].ttl);
        EXPECT_TRUE(a[i].sameData(b[i])) << a[i].name.toString().toStdString() << " type " << a[i].type;
    }
}

TEST(DnsName, TextFormKeepsDotsInsideLabels)
{
    const DnsName n = DnsName::fromString(u"Sala\\.2 Térreo._ipp._tcp.local.");
    ASSERT_EQ(n.labels().size(), 4);
    EXPECT_EQ(n.labels()[0], QByteArray("Sala.2 T\xc3\xa9rreo"));
    EXPECT_EQ(n.firstLabel(), QStringLiteral("Sala.2 Térreo"));
    EXPECT_EQ(n.toString(), QStringLiteral("Sala\\.2 Térreo._ipp._tcp.local"));
    EXPECT_EQ(n.parent(), name("_ipp._tcp.local"));
    EXPECT_TRUE(name("BV-Host.LOCAL") == name("bv-host.local"));
    EXPECT_FALSE(name("bv-host.local") == name("bv-host2.local"));
    EXPECT_FALSE(name("a.local") == name("local"));
    EXPECT_TRUE(name("a.local").isValid());
    EXPECT_FALSE(DnsName({QByteArray(64, 'x')}).isValid());
}

TEST(DnsMessage, RoundTripKeepsEveryField)
{
    const DnsMessage m = sampleMessage();
    const QByteArray wire = m.encode();
    QString error;
    const std::optional<DnsMessage> back = DnsMessage::parse(wire, &error);
    ASSERT_TRUE(back) << error.toStdString();
    EXPECT_EQ(back->id, 0x1234);
    EXPECT_TRUE(back->isResponse());
    ASSERT_EQ(back->questions.size(), 1);
    EXPECT_EQ(back->questions[0].name, m.questions[0].name);
    EXPECT_EQ(back->questions[0].type, dns::typePTR);
    EXPECT_TRUE(back->questions[0].unicastResponse);
    expectSameRecords(back->answers, m.answers);
    expectSameRecords(back->authorities, m.authorities);
    expectSameRecords(back->additionals, m.additionals);
    EXPECT_EQ(back->answers[0].ptr.firstLabel(), QStringLiteral("bv-recepcao"));
    EXPECT_EQ(back->answers[1].srv.port, 9999);
    EXPECT_EQ(back->answers[1].srv.target, name("bv-recepcao.local"));
    EXPECT_TRUE(back->answers[1].cacheFlush);
    EXPECT_FALSE(back->answers[2].cacheFlush);
    EXPECT_EQ(back->answers[2].txt, (QList<QByteArray>{"path=/", "v=1"}));
    EXPECT_TRUE(back->authorities[0].txt.isEmpty());
    EXPECT_EQ(back->additionals[0].address, QHostAddress(QStringLiteral("192.168.10.20")));
    EXPECT_EQ(back->additionals[1].address, QHostAddress(QStringLiteral("fe80::1:2")));
    EXPECT_EQ(back->additionals[2].rawData, m.additionals[2].rawData);
    // Encoding the parsed message gives the same bytes.
    EXPECT_EQ(back->encode(), wire);
}

TEST(DnsMessage, RepeatedNamesAreCompressedButSrvTargetsAreNot)
{
    DnsMessage m;
    const DnsName type = name("_brevindo._tcp.local");
    const DnsName instance = type.child("bv-a");
    m.answers << DnsRecord::makePtr(type, instance, 10) << DnsRecord::makeSrv(instance, 1, name("bv-a.local"), 10)
              << DnsRecord::makeAddress(name("bv-a.local"), QHostAddress(QStringLiteral("10.0.0.1")), 10);
    const QByteArray wire = m.encode();
    // The type name appears in full once; the instance in the PTR data points back to it.
    EXPECT_EQ(wire.count("_brevindo"), 1);
    EXPECT_EQ(wire.count("bv-a"), 2);  // PTR target label, then the SRV target in full
    EXPECT_EQ(wire.count("local"), 2); // the type name, then the SRV target in full
    const auto back = DnsMessage::parse(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->answers[2].name, name("bv-a.local")); // the A record's name points into the SRV data
}

TEST(DnsMessage, ParsesAHandWrittenResponseWithPointers)
{
    // A response as another responder would write it: PTR answer, SRV with a compressed
    // target, TXT with two strings and an A record, all pointing at earlier names.
    QByteArray p = header(0, 4);
    const int typeAt = int(p.size());
    p += label("_pdl-datastream") + label("_tcp") + label("local") + bytes({0});
    const int localAt = typeAt + 16 + 5;
    p += bytes({0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x11, 0x94}); // PTR IN 4500
    const QByteArray ptrData = label("Zebra ZD220") + bytes({0xC0, typeAt});
    p += bytes({0x00, int(ptrData.size())});
    const int instanceAt = int(p.size());
    p += ptrData;
    p += bytes({0xC0, instanceAt, 0x00, 0x21, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78}); // SRV, cache-flush, 120
    const QByteArray srvData = bytes({0, 0, 0, 0, 0x23, 0x8C}) + label("zd220") + bytes({0xC0, localAt}); // 9100, zd220.local
    p += bytes({0x00, int(srvData.size())});
    const int hostAt = int(p.size()) + 6;
    p += srvData;
    p += bytes({0xC0, instanceAt, 0x00, 0x10, 0x80, 0x01, 0x00, 0x00, 0x11, 0x94});
    const QByteArray txtData = label("txtvers=1") + label("pdl=application/zpl");
    p += bytes({0x00, int(txtData.size())}) + txtData;
    p += bytes({0xC0, hostAt, 0x00, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x78, 0x00, 0x04, 192, 168, 0, 77});

    QString error;
    const auto m = DnsMessage::parse(p, &error);
    ASSERT_TRUE(m) << error.toStdString();
    ASSERT_EQ(m->answers.size(), 4);
    EXPECT_EQ(m->answers[0].ptr.toString(), QStringLiteral("Zebra ZD220._pdl-datastream._tcp.local"));
    EXPECT_EQ(m->answers[1].name.firstLabel(), QStringLiteral("Zebra ZD220"));
    EXPECT_EQ(m->answers[1].srv.port, 9100);
    EXPECT_EQ(m->answers[1].srv.target.toString(), QStringLiteral("zd220.local"));
    EXPECT_TRUE(m->answers[1].cacheFlush);
    EXPECT_EQ(m->answers[1].rrclass, dns::classIN);
    EXPECT_EQ(m->answers[2].txt, (QList<QByteArray>{"txtvers=1", "pdl=application/zpl"}));
    EXPECT_EQ(m->answers[3].name.toString(), QStringLiteral("zd220.local"));
    EXPECT_EQ(m->answers[3].address.toString(), QStringLiteral("192.168.0.77"));
}

TEST(DnsMessage, RefusesMalformedPackets)
{
    const QByteArray q = header(1, 0, 0, 0, 0);
    struct Case {
        const char* what;
        QByteArray packet;
    };
    const Case cases[] = {
        {"empty", QByteArray()},
        {"short header", bytes({0, 0, 0})},
        {"pointer to itself", q + bytes({0xC0, 12, 0, 1, 0, 1})},
        {"pointer forward", q + bytes({0xC0, 14, 0, 1, 0, 1, 0})},
        {"pointer into its own labels", q + label("abc") + bytes({0xC0, 12, 0, 1, 0, 1})},
        {"two pointers in a ring", header(2, 0, 0, 0, 0) + bytes({0xC0, 18, 0, 1, 0, 1}) + bytes({0xC0, 12, 0, 1, 0, 1})},
        {"pointer past the end", q + bytes({0xC0, 200, 0, 1, 0, 1})},
        {"truncated pointer", q + bytes({0xC0})},
        {"extended label type", q + bytes({0x41, 'a', 0, 0, 1, 0, 1})},
        {"label past the end", q + bytes({10, 'a', 'b'})},
        {"missing root", q + label("abc")},
        {"question without type", q + bytes({0, 0})},
        {"absurd counts", header(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF)},
        {"record data past the end", header(0, 1) + bytes({0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 1, 2})},
        {"A of five bytes", header(0, 1) + bytes({0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 5, 1, 2, 3, 4, 5})},
        {"AAAA of four bytes", header(0, 1) + bytes({0, 0, 28, 0, 1, 0, 0, 0, 10, 0, 4, 1, 2, 3, 4})},
        {"TXT string overruns", header(0, 1) + bytes({0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 3, 5, 'a', 'b'})},
        {"SRV name overruns", header(0, 1) + bytes({0, 0, 33, 0, 1, 0, 0, 0, 10, 0, 8, 0, 0, 0, 0, 0, 80, 3, 'a', 'b', 'c', 0})},
        {"PTR data shorter than name", header(0, 1) + bytes({0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 1, 1, 'x', 0})},
        {"second record missing", header(0, 2) + bytes({0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 1, 2, 3, 4}) + bytes({0, 0, 1, 0, 1, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        QString error;
        EXPECT_FALSE(DnsMessage::parse(c.packet, &error)) << c.what;
        EXPECT_FALSE(error.isEmpty() && !c.packet.isEmpty()) << c.what;
    }
}

// A packet whose first record carries, as opaque data, a chain of names that each add one
// label "a" in front of the previous one by a pointer; the second record's name points at
// the last link, so it has `links` labels.
QByteArray pointerChain(int links)
{
    const int base = 12 + 1 + 10; // header, root name, type/class/ttl/length of record 1
    QByteArray chain = bytes({0});
    int previous = base;
    for (int i = 0; i < links; ++i) {
        const int at = base + int(chain.size());
        chain += bytes({1, 'a', 0xC0 | (previous >> 8), previous & 0xFF});
        previous = at;
    }
    QByteArray p = header(0, 2) + bytes({0, 0xFF, 0x00, 0, 1, 0, 0, 0, 10, int(chain.size()) >> 8, int(chain.size()) & 0xFF}) + chain;
    p += bytes({0xC0 | (previous >> 8), previous & 0xFF, 0, 1, 0, 1, 0, 0, 0, 10, 0, 4, 10, 0, 0, 1});
    return p;
}

TEST(DnsMessage, NamesLongerThan255BytesAreRefused)
{
    // 5 labels of 63 bytes: 321 bytes on the wire.
    QByteArray p = header(1, 0, 0, 0, 0);
    for (int i = 0; i < 5; ++i)
        p += char(63) + QByteArray(63, 'x');
    p += bytes({0, 0, 1, 0, 1});
    EXPECT_FALSE(DnsMessage::parse(p));

    // Pointer chains are followed as long as the name stays within 255 bytes.
    const auto ok = DnsMessage::parse(pointerChain(100)); // 201 bytes
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->answers[1].name.labels().size(), 100);
    EXPECT_EQ(ok->answers[1].address.toString(), QStringLiteral("10.0.0.1"));
    EXPECT_FALSE(DnsMessage::parse(pointerChain(128))); // 257 bytes
}

TEST(DnsMessage, EveryTruncationOfAValidPacketIsRefused)
{
    const QByteArray wire = sampleMessage().encode();
    ASSERT_TRUE(DnsMessage::parse(wire));
    for (int n = 0; n < wire.size(); ++n)
        EXPECT_FALSE(DnsMessage::parse(wire.left(n))) << "prefix of " << n << " bytes";
}

TEST(DnsMessage, RandomDamageNeverCrashesAndWhatParsesIsStable)
{
    const QByteArray wire = sampleMessage().encode();
    QRandomGenerator rng(4711);
    QElapsedTimer timer;
    timer.start();
    int parsed = 0;
    for (int round = 0; round < 20000; ++round) {
        QByteArray damaged = wire;
        const int flips = 1 + int(rng.bounded(6));
        for (int i = 0; i < flips; ++i)
            damaged[int(rng.bounded(int(damaged.size())))] = char(rng.bounded(256));
        if (rng.bounded(4) == 0)
            damaged.truncate(int(rng.bounded(int(damaged.size()) + 1)));
        const auto m = DnsMessage::parse(damaged);
        if (!m)
            continue;
        ++parsed;
        // Whatever was accepted encodes into a packet that parses to the same encoding.
        const QByteArray again = m->encode();
        const auto m2 = DnsMessage::parse(again);
        ASSERT_TRUE(m2) << "round " << round;
        ASSERT_EQ(m2->encode(), again) << "round " << round;
    }
    EXPECT_GT(parsed, 0);
}

} // namespace
