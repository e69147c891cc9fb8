// The cluster's mDNS service on the loopback link: discovery of other nodes, the known
// peers and the hello schedule. Time for the schedule comes from a manual clock, so the
// 3 s ticks and the 5 s / 15 s back-off are stepped by hand while discovery is real.
#include "cluster/manual_cluster_clock.h"
#include "mdns/mdns_coordinator_service.h"
#include "mdns_test_support.h"

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using mdnstest::waitUntil;

const ClusterTime kT0 = ClusterTime(std::chrono::seconds(1'750'000'000));

struct Call {
    QString address;
    int port;
    bool operator==(const Call&) const = default;
};

// Records every hello attempt; ports listed in `answering` succeed. With `delay` set the
// attempt takes that long on the manual clock.
struct FakeHellos {
    QList<Call> calls;
    QList<int> answering;
    ManualClusterClock* clock = nullptr;
    std::chrono::milliseconds delay{0};

    HelloSender sender()
    {
        return [this](QString address, int port) -> QCoro::Task<bool> {
            calls << Call{address, port};
            if (delay.count() > 0)
                co_await clock->sleepFor(delay);
            co_return answering.contains(port);
        };
    }
};

struct Node {
    std::unique_ptr<MdnsCoordinatorService> service;
    Node(ClusterClock& clock, const QString& host, std::optional<QString> ownIp = std::nullopt)
        : service(std::make_unique<MdnsCoordinatorService>(clock))
    {
        service->setHostNameProvider([host] { return host; });
        service->setOwnIpv4Provider([ownIp] { return ownIp; });
    }
    bool sees(const QString& name, int ms = 8000)
    {
        return waitUntil(
            [&] {
                if (!service->discovery())
                    return false;
                const auto list = service->discovery()->services();
                return std::any_of(list.begin(), list.end(), [&](const MdnsServiceInfo& s) { return s.name == name; });
            },
            ms);
    }
};

QString host(const char* base)
{
    return QString::fromUtf8(base) + mdnstest::tag();
}

TEST(MdnsCoordinatorService, FindsThePeerAndBacksOffBetweenHelloRounds)
{
    ManualClusterClock clock(kT0);
    FakeHellos hellos;
    Node a(clock, host("alfa"));
    Node b(clock, host("beta"));
    a.service->setHelloSender(hellos.sender());
    QCoro::waitFor(a.service->start(10101, QStringLiteral("10.0.0.5")));
    QCoro::waitFor(b.service->start(10202, std::nullopt));
    EXPECT_EQ(a.service->apiPort(), 10101);
    EXPECT_EQ(a.service->printerKey(), QStringLiteral("10.0.0.5"));
    EXPECT_EQ(b.service->printerKey(), std::nullopt);

    ASSERT_TRUE(waitUntil([&] { return hellos.calls.size() >= 4; }, 8000)) << hellos.calls.size();
    const QString peer = QStringLiteral("127.0.0.1");
    EXPECT_EQ(a.service->knownPeers(), QStringList{peer});
    // The announced port first, then the usual API ports.
    EXPECT_EQ(hellos.calls, (QList<Call>{{peer, 10202}, {peer, 9999}, {peer, 10000}, {peer, 10001}}));
    EXPECT_EQ(a.service->nextAttempt(peer), kT0 + 15s);
    EXPECT_FALSE(a.service->isInFlight(peer));
    EXPECT_EQ(a.service->lastGoodPort(peer), std::nullopt);

    // Ticks every 3 s leave it alone until 15 s have passed.
    hellos.calls.clear();
    clock.advance(12s);
    EXPECT_TRUE(hellos.calls.isEmpty());
    hellos.answering = {10000};
    clock.advance(3s);
    EXPECT_EQ(hellos.calls, (QList<Call>{{peer, 9999}, {peer, 10000}}));
    EXPECT_EQ(a.service->lastGoodPort(peer), 10000);
    EXPECT_EQ(a.service->nextAttempt(peer), kT0 + 20s);

    // After an answer: 5 s later, the good port first.
    hellos.calls.clear();
    clock.advance(3s); // 18 s
    EXPECT_TRUE(hellos.calls.isEmpty());
    clock.advance(3s); // 21 s
    EXPECT_EQ(hellos.calls, (QList<Call>{{peer, 10000}}));
    EXPECT_EQ(a.service->nextAttempt(peer), kT0 + 26s);
    // Still a single known peer however often it is announced.
    EXPECT_EQ(a.service->knownPeers(), QStringList{peer});
}

TEST(MdnsCoordinatorService, AttemptInFlightIsNotRepeatedByLaterTicks)
{
    ManualClusterClock clock(kT0);
    FakeHellos hellos;
    hellos.clock = &clock;
    hellos.delay = 10s;
    Node a(clock, host("alfa"));
    Node b(clock, host("beta"));
    a.service->setHelloSender(hellos.sender());
    QCoro::waitFor(a.service->start(10101, std::nullopt));
    QCoro::waitFor(b.service->start(10202, std::nullopt));
    const QString peer = QStringLiteral("127.0.0.1");
    ASSERT_TRUE(waitUntil([&] { return !hellos.calls.isEmpty(); }, 8000));
    EXPECT_TRUE(a.service->isInFlight(peer));

    clock.advance(9s); // three ticks while the first port is still being tried
    EXPECT_EQ(hellos.calls.size(), 1);
    clock.advance(1s);
    EXPECT_EQ(hellos.calls.size(), 2);
    clock.advance(29s); // ports three and four; the round ends at 40 s
    EXPECT_EQ(hellos.calls.size(), 4);
    EXPECT_TRUE(a.service->isInFlight(peer));
    clock.advance(1s);
    EXPECT_FALSE(a.service->isInFlight(peer));
    EXPECT_EQ(a.service->nextAttempt(peer), kT0 + 15s); // 15 s after the round began
    clock.advance(2s); // tick at 42 s: due, so a new round starts
    EXPECT_EQ(hellos.calls.size(), 5);
    EXPECT_EQ(hellos.calls.last(), (Call{peer, 9999}));
    // Let the pending round run out so no attempt is left suspended on the clock.
    QCoro::waitFor(a.service->stop());
    clock.advance(60s);
    EXPECT_FALSE(a.service->isInFlight(peer));
}

TEST(MdnsCoordinatorService, IgnoresItsOwnAnnouncementAndItsOwnAddress)
{
    ManualClusterClock clock(kT0);
    FakeHellos hellos;
    Node a(clock, host("solo"));
    a.service->setHelloSender(hellos.sender());
    QCoro::waitFor(a.service->start(10101, std::nullopt));
    ASSERT_TRUE(a.sees(a.service->serviceName()));
    EXPECT_TRUE(a.service->knownPeers().isEmpty());

    // A peer at what this node takes for its own address is ignored as well.
    FakeHellos selfHellos;
    Node self(clock, host("self"), QStringLiteral("127.0.0.1"));
    self.service->setHelloSender(selfHellos.sender());
    QCoro::waitFor(self.service->start(10303, std::nullopt));
    ASSERT_TRUE(self.sees(a.service->serviceName()));
    EXPECT_TRUE(self.service->knownPeers().isEmpty());
    clock.advance(10s);
    EXPECT_TRUE(selfHellos.calls.isEmpty());
    // The first node, with no own address, does learn the second one.
    ASSERT_TRUE(waitUntil([&] { return a.service->knownPeers() == QStringList{"127.0.0.1"}; }, 8000));
}

TEST(MdnsCoordinatorService, NodesWithTheSameHostNameStillFindEachOther)
{
    ManualClusterClock clock(kT0);
    const QString same = host("gemeo");
    Node a(clock, same);
    Node b(clock, same);
    QCoro::waitFor(a.service->start(10101, std::nullopt));
    QCoro::waitFor(b.service->start(10202, std::nullopt));
    ASSERT_TRUE(waitUntil(
        [&] { return a.service->knownPeers() == QStringList{"127.0.0.1"} && b.service->knownPeers() == QStringList{"127.0.0.1"}; }, 10000));
    const QStringList names{a.service->serviceName(), b.service->serviceName()};
    EXPECT_TRUE(names.contains(QStringLiteral("bv-") + same));
    EXPECT_TRUE(names.contains(QStringLiteral("bv-%1 (2)").arg(same)));
}

TEST(MdnsCoordinatorService, StopWithdrawsTheServiceAndForgetsThePeers)
{
    ManualClusterClock clock(kT0);
    Node a(clock, host("alfa"));
    Node b(clock, host("beta"));
    QCoro::waitFor(a.service->start(10101, std::nullopt));
    QCoro::waitFor(b.service->start(10202, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return !a.service->knownPeers().isEmpty(); }, 8000));
    const QString aName = a.service->serviceName();
    ASSERT_TRUE(b.sees(aName));
    EXPECT_EQ(clock.activeTimers(), 2);

    QCoro::waitFor(a.service->stop());
    EXPECT_FALSE(a.service->isRunning());
    EXPECT_TRUE(a.service->knownPeers().isEmpty());
    EXPECT_EQ(a.service->registration(), nullptr);
    EXPECT_EQ(a.service->discovery(), nullptr);
    EXPECT_EQ(clock.activeTimers(), 1);
    // The goodbye reaches the other node's browser.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto list = b.service->discovery()->services();
            return std::none_of(list.begin(), list.end(), [&](const MdnsServiceInfo& s) { return s.name == aName; });
        },
        5000));
    // What was learnt about ports and timing survives a stop.
    EXPECT_TRUE(a.service->nextAttempt(QStringLiteral("127.0.0.1")).has_value());
}

TEST(MdnsCoordinatorService, HostNameBecomesTheSanitisedServiceName)
{
    ManualClusterClock clock(kT0);
    Node a(clock, QStringLiteral("Sala Térreo 1"));
    QCoro::waitFor(a.service->start(10101, std::nullopt));
    EXPECT_EQ(a.service->hostName(), QStringLiteral("Sala Térreo 1"));
    EXPECT_EQ(a.service->serviceName(), QStringLiteral("bv-Sala-T-rreo-"));
    ASSERT_NE(a.service->registration(), nullptr);
    EXPECT_EQ(a.service->registration()->instanceName(), QStringLiteral("bv-Sala-T-rreo-"));
}

TEST(MdnsCoordinatorService, UnusablePortSkipsTheRegistrationButStillBrowses)
{
    ManualClusterClock clock(kT0);
    Node a(clock, host("semporta"));
    Node b(clock, host("beta"));
    QCoro::waitFor(a.service->start(0, std::nullopt));
    EXPECT_EQ(a.service->registration(), nullptr);
    ASSERT_NE(a.service->discovery(), nullptr);
    QCoro::waitFor(b.service->start(10202, std::nullopt));
    ASSERT_TRUE(waitUntil([&] { return a.service->knownPeers() == QStringList{"127.0.0.1"}; }, 8000));
}

} // namespace
