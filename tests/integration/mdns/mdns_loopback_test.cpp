// Our responder, querier and browser talking to each other over real UDP sockets on the
// loopback interface of the test's private network namespace.
#include "mdns/mdns_browser.h"
#include "mdns/mdns_querier.h"
#include "mdns/mdns_responder.h"
#include "mdns/mdns_transport.h"
#include "mdns_test_support.h"

#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QUdpSocket>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using mdnstest::spin;
using mdnstest::waitUntil;

// Listens on the mDNS port like any other responder and keeps everything it hears.
struct Sniffer {
    MdnsTransport transport;
    QList<DnsMessage> heard;
    Sniffer()
    {
        transport.setReceiver([this](const DnsMessage& m, const MdnsPacketInfo&) { heard << m; });
        QString error;
        EXPECT_TRUE(transport.open(&error)) << error.toStdString();
        EXPECT_FALSE(transport.interfaces().isEmpty()) << "no multicast interface (is lo multicast with a 224.0.0.0/4 route?)";
    }
    QList<DnsMessage> responsesWith(const DnsName& name, quint16 type) const
    {
        QList<DnsMessage> out;
        for (const DnsMessage& m : heard) {
            if (!m.isResponse())
                continue;
            for (const DnsRecord& r : m.answers)
                if (r.type == type && r.name == name) {
                    out << m;
                    break;
                }
        }
        return out;
    }
};

struct Published {
    std::unique_ptr<MdnsResponder> responder = std::make_unique<MdnsResponder>();
    QStringList registeredNames;
    explicit Published(const MdnsServiceRegistration& service)
    {
        QObject::connect(responder.get(), &MdnsResponder::registered, [this](const QString& n) { registeredNames << n; });
        QString error;
        EXPECT_TRUE(responder->registerService(service, &error)) << error.toStdString();
    }
    bool waitRegistered(int ms = 5000)
    {
        return waitUntil([this] { return !registeredNames.isEmpty(); }, ms);
    }
    bool waitEstablished(int ms = 8000)
    {
        return waitUntil([this] { return responder->state() == MdnsResponder::State::established; }, ms);
    }
};

MdnsServiceRegistration service(const QString& name, const QString& type, quint16 port)
{
    MdnsServiceRegistration s;
    s.instanceName = name;
    s.serviceType = type;
    s.port = port;
    return s;
}

QString uniqueType()
{
    return QStringLiteral("_bvt%1._tcp").arg(mdnstest::tag());
}

TEST(MdnsLoopback, ResponderProbesAnnouncesAndTheBrowserResolvesItsService)
{
    Sniffer sniffer;
    const QString type = uniqueType();
    Published pub(service(QStringLiteral("bv-teste"), type, 12345));
    ASSERT_TRUE(pub.waitRegistered());
    EXPECT_EQ(pub.registeredNames, QStringList{"bv-teste"});
    const DnsName instance = DnsName::fromString(QStringLiteral("bv-teste.%1.local").arg(type));
    // `registered` comes right after the first announcement is sent; the sniffer reads it
    // from its socket on a later turn of the event loop.
    ASSERT_TRUE(waitUntil([&] {
        for (const DnsMessage& m : sniffer.heard)
            for (const DnsRecord& r : m.answers)
                if (m.isResponse() && r.type == dns::typePTR && r.ptr == instance)
                    return true;
        return false;
    }, 3000));

    // Three probes for the instance and host names, carrying the proposed records, and
    // only then the first announcement.
    int probes = 0;
    int firstAnnouncement = -1;
    for (int i = 0; i < sniffer.heard.size(); ++i) {
        const DnsMessage& m = sniffer.heard[i];
        if (!m.isResponse() && !m.questions.isEmpty() && m.questions[0].name == instance) {
            EXPECT_EQ(m.questions[0].type, dns::typeANY);
            EXPECT_FALSE(m.authorities.isEmpty());
            EXPECT_EQ(firstAnnouncement, -1) << "probe after the announcement";
            ++probes;
        }
        if (m.isResponse() && firstAnnouncement < 0)
            for (const DnsRecord& r : m.answers)
                if (r.type == dns::typePTR && r.ptr == instance)
                    firstAnnouncement = i;
    }
    EXPECT_EQ(probes, MdnsResponder::probeCount);
    ASSERT_GE(firstAnnouncement, 0);
    const DnsMessage& announcement = sniffer.heard[firstAnnouncement];
    bool srvFlushed = false, ptrShared = false, hasA = false;
    for (const DnsRecord& r : announcement.answers) {
        if (r.type == dns::typeSRV)
            srvFlushed = r.cacheFlush && r.srv.port == 12345 && r.ttl == 120;
        if (r.type == dns::typePTR && r.ptr == instance)
            ptrShared = !r.cacheFlush && r.ttl == 4500;
        if (r.type == dns::typeA)
            hasA = r.address == QHostAddress(QStringLiteral("127.0.0.1")) && r.cacheFlush;
    }
    EXPECT_TRUE(srvFlushed);
    EXPECT_TRUE(ptrShared);
    EXPECT_TRUE(hasA);

    MdnsBrowser browser;
    QList<MdnsServiceInfo> found;
    QStringList removed;
    QObject::connect(&browser, &MdnsBrowser::serviceFound, [&](const MdnsServiceInfo& s) { found << s; });
    QObject::connect(&browser, &MdnsBrowser::serviceRemoved, [&](const QString& n) { removed << n; });
    ASSERT_TRUE(browser.start(type));
    ASSERT_TRUE(waitUntil([&] { return !found.isEmpty(); }, 5000));
    EXPECT_EQ(found[0].name, QStringLiteral("bv-teste"));
    EXPECT_EQ(found[0].type, type);
    EXPECT_EQ(found[0].port, 12345);
    EXPECT_EQ(found[0].host, QStringLiteral("bv-teste.local"));
    EXPECT_EQ(found[0].addresses, QList<QHostAddress>{QHostAddress(QStringLiteral("127.0.0.1"))});
    EXPECT_TRUE(found[0].txt.isEmpty());

    // Goodbye: every record again with TTL 0, and the browser drops the instance.
    sniffer.heard.clear();
    pub.responder->unregisterService();
    ASSERT_TRUE(waitUntil([&] { return !removed.isEmpty(); }, 5000));
    EXPECT_EQ(removed, QStringList{"bv-teste"});
    const auto bye = sniffer.responsesWith(DnsName::fromString(QStringLiteral("%1.local").arg(type)), dns::typePTR);
    ASSERT_FALSE(bye.isEmpty());
    for (const DnsRecord& r : bye[0].answers)
        EXPECT_EQ(r.ttl, 0u);
    EXPECT_TRUE(browser.services().isEmpty());
}

TEST(MdnsLoopback, SameNameOnTheLinkIsRenamedAndBothAreFound)
{
    const QString type = uniqueType();
    Published first(service(QStringLiteral("bv-dup"), type, 1111));
    Published second(service(QStringLiteral("bv-dup"), type, 2222));
    ASSERT_TRUE(first.waitEstablished());
    ASSERT_TRUE(second.waitEstablished());
    const QStringList names{first.responder->instanceName(), second.responder->instanceName()};
    EXPECT_TRUE(names.contains(QStringLiteral("bv-dup"))) << names.join(',').toStdString();
    EXPECT_TRUE(names.contains(QStringLiteral("bv-dup (2)"))) << names.join(',').toStdString();
    EXPECT_FALSE(first.responder->hostFqdn() == second.responder->hostFqdn());

    // A late third one meets two defended names.
    Published third(service(QStringLiteral("bv-dup"), type, 3333));
    ASSERT_TRUE(third.waitEstablished());
    EXPECT_EQ(third.responder->instanceName(), QStringLiteral("bv-dup (3)"));
    EXPECT_EQ(third.registeredNames, QStringList{"bv-dup (3)"});

    MdnsBrowser browser;
    QHash<QString, int> ports;
    QObject::connect(&browser, &MdnsBrowser::serviceFound, [&](const MdnsServiceInfo& s) { ports.insert(s.name, s.port); });
    ASSERT_TRUE(browser.start(type));
    ASSERT_TRUE(waitUntil([&] { return ports.size() == 3; }, 8000)) << ports.size();
    for (const Published* p : {&first, &second, &third})
        EXPECT_EQ(ports.value(p->responder->instanceName()), p == &first ? 1111 : p == &second ? 2222 : 3333);
}

TEST(MdnsLoopback, QuerierLooksUpPtrSrvAndAddressRecords)
{
    const QString instance = QStringLiteral("Zebra Teste %1").arg(mdnstest::tag());
    Published printer(service(instance, QStringLiteral("_pdl-datastream._tcp"), 9100));
    ASSERT_TRUE(printer.waitRegistered());

    MdnsQuerier querier;
    ASSERT_TRUE(querier.start());
    const QList<DnsRecord> ptrs = QCoro::waitFor(querier.lookup(dns::typePTR, QStringLiteral("_pdl-datastream._tcp.local")));
    const DnsName fqdn = DnsName::fromString(QStringLiteral("_pdl-datastream._tcp.local")).child(instance.toUtf8());
    const auto it = std::find_if(ptrs.begin(), ptrs.end(), [&](const DnsRecord& r) { return r.ptr == fqdn; });
    ASSERT_NE(it, ptrs.end());
    EXPECT_EQ(it->ptr.firstLabel(), instance);

    const QList<DnsRecord> srv = QCoro::waitFor(querier.lookup(dns::typeSRV, it->ptr));
    ASSERT_EQ(srv.size(), 1);
    EXPECT_EQ(srv[0].srv.port, 9100);
    const QList<DnsRecord> a = QCoro::waitFor(querier.lookup(dns::typeA, srv[0].srv.target));
    ASSERT_EQ(a.size(), 1);
    EXPECT_EQ(a[0].address.toString(), QStringLiteral("127.0.0.1"));

    // Nobody answers for this one: empty after the time-out.
    const QList<DnsRecord> none =
        QCoro::waitFor(querier.lookup(dns::typeSRV, QStringLiteral("Ninguem._pdl-datastream._tcp.local"), std::chrono::milliseconds(400)));
    EXPECT_TRUE(none.isEmpty());

    querier.stop();
    EXPECT_TRUE(QCoro::waitFor(querier.lookup(dns::typePTR, QStringLiteral("_pdl-datastream._tcp.local"))).isEmpty());
}

TEST(MdnsLoopback, OneShotResolverFromAnotherPortGetsADirectAnswer)
{
    const QString type = uniqueType();
    Published pub(service(QStringLiteral("bv-legacy"), type, 4321));
    ASSERT_TRUE(pub.waitRegistered());

    QUdpSocket client;
    ASSERT_TRUE(client.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    DnsMessage q;
    q.id = 0xBEEF;
    q.questions << DnsQuestion{pub.responder->instanceFqdn(), dns::typeSRV, dns::classIN, false};
    ASSERT_GT(client.writeDatagram(q.encode(), MdnsTransport::group(), MdnsTransport::port), 0);
    ASSERT_TRUE(waitUntil([&] { return client.hasPendingDatagrams(); }, 3000));
    const QNetworkDatagram reply = client.receiveDatagram();
    EXPECT_EQ(reply.senderPort(), MdnsTransport::port);
    const auto m = DnsMessage::parse(reply.data());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->id, 0xBEEF);
    ASSERT_EQ(m->questions.size(), 1);
    EXPECT_EQ(m->questions[0].name, pub.responder->instanceFqdn());
    ASSERT_FALSE(m->answers.isEmpty());
    EXPECT_EQ(m->answers[0].type, dns::typeSRV);
    EXPECT_EQ(m->answers[0].srv.port, 4321);
    for (const QList<DnsRecord>* section : {&m->answers, &m->additionals})
        for (const DnsRecord& r : *section) {
            EXPECT_LE(r.ttl, 10u);
            EXPECT_FALSE(r.cacheFlush);
        }
}

TEST(MdnsLoopback, AnswersQueriesOnceASecondAndSkipsKnownAnswers)
{
    const QString type = uniqueType();
    Published pub(service(QStringLiteral("bv-answer"), type, 5555));
    ASSERT_TRUE(pub.waitEstablished());
    spin(1100); // past the rate limit of the last announcement
    Sniffer sniffer;
    const DnsName typeName = pub.responder->serviceTypeFqdn();

    DnsMessage ask;
    ask.questions << DnsQuestion{typeName, dns::typePTR, dns::classIN, false};
    sniffer.transport.sendMulticast(ask);
    ASSERT_TRUE(waitUntil([&] { return !sniffer.responsesWith(typeName, dns::typePTR).isEmpty(); }, 2000));
    const DnsMessage answer = sniffer.responsesWith(typeName, dns::typePTR).first();
    QList<quint16> extra;
    for (const DnsRecord& r : answer.additionals)
        extra << r.type;
    EXPECT_TRUE(extra.contains(dns::typeSRV));
    EXPECT_TRUE(extra.contains(dns::typeTXT));
    EXPECT_TRUE(extra.contains(dns::typeA));

    // Asked again at once: the same record is not multicast twice within a second.
    sniffer.heard.clear();
    sniffer.transport.sendMulticast(ask);
    spin(400);
    EXPECT_TRUE(sniffer.responsesWith(typeName, dns::typePTR).isEmpty());

    // After a second, a query that already holds the answer gets none.
    spin(700);
    sniffer.heard.clear();
    DnsMessage knowing = ask;
    knowing.answers << DnsRecord::makePtr(typeName, pub.responder->instanceFqdn(), 4500);
    sniffer.transport.sendMulticast(knowing);
    spin(400);
    EXPECT_TRUE(sniffer.responsesWith(typeName, dns::typePTR).isEmpty());

    // The host address is answered on request.
    sniffer.heard.clear();
    DnsMessage askHost;
    askHost.questions << DnsQuestion{pub.responder->hostFqdn(), dns::typeA, dns::classIN, false};
    sniffer.transport.sendMulticast(askHost);
    ASSERT_TRUE(waitUntil([&] { return !sniffer.responsesWith(pub.responder->hostFqdn(), dns::typeA).isEmpty(); }, 2000));
}

TEST(MdnsLoopback, DefendsItsNameAgainstAProbe)
{
    const QString type = uniqueType();
    Published pub(service(QStringLiteral("bv-defend"), type, 6000));
    ASSERT_TRUE(pub.waitEstablished());
    Sniffer sniffer;
    DnsMessage probe;
    probe.questions << DnsQuestion{pub.responder->instanceFqdn(), dns::typeANY, dns::classIN, true};
    probe.authorities << DnsRecord::makeSrv(pub.responder->instanceFqdn(), 1, DnsName::fromString(u"intruso.local"), 120);
    // Like a real prober: three probes 250 ms apart (an answer within 250 ms of the last
    // announcement is held back).
    for (int i = 0; i < 3; ++i) {
        sniffer.transport.sendMulticast(probe);
        spin(250);
    }
    ASSERT_TRUE(waitUntil([&] { return !sniffer.responsesWith(pub.responder->instanceFqdn(), dns::typeSRV).isEmpty(); }, 2000));
    const DnsMessage defence = sniffer.responsesWith(pub.responder->instanceFqdn(), dns::typeSRV).first();
    EXPECT_EQ(defence.answers.first().srv.port, 6000);
    // The probe did not disturb the owner.
    EXPECT_EQ(pub.responder->instanceName(), QStringLiteral("bv-defend"));
    EXPECT_EQ(pub.responder->state(), MdnsResponder::State::established);
}

TEST(MdnsLoopback, GarbageOnThePortChangesNothing)
{
    const QString type = uniqueType();
    Published pub(service(QStringLiteral("bv-robusto"), type, 7000));
    ASSERT_TRUE(pub.waitRegistered());

    QUdpSocket attacker;
    ASSERT_TRUE(attacker.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    QRandomGenerator rng(99);
    QList<QByteArray> junk;
    const QByteArray loop = QByteArray::fromHex("000084000001000000000000c00c00010001");
    const QByteArray counts = QByteArray::fromHex("0000840000ffffffffffffff");
    junk << loop << counts << QByteArray(1, '\0');
    for (int i = 0; i < 200; ++i) {
        QByteArray b(int(rng.bounded(1, 600)), '\0');
        for (char& c : b)
            c = char(rng.bounded(256));
        junk << b;
    }
    for (const QByteArray& b : junk)
        attacker.writeDatagram(b, MdnsTransport::group(), MdnsTransport::port);
    spin(300);

    MdnsBrowser browser;
    QList<MdnsServiceInfo> found;
    QObject::connect(&browser, &MdnsBrowser::serviceFound, [&](const MdnsServiceInfo& s) { found << s; });
    ASSERT_TRUE(browser.start(type));
    ASSERT_TRUE(waitUntil([&] { return !found.isEmpty(); }, 5000));
    EXPECT_EQ(found[0].port, 7000);
    EXPECT_TRUE(pub.responder->isRegistered());
}

} // namespace
