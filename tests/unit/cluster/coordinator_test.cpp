#include "cluster/coordinator.h"
#include "cluster/manual_cluster_clock.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using namespace std::chrono_literals;

const ClusterTime kT0 = ClusterTime(std::chrono::milliseconds(1'700'000'000'123));
const QString kKey = QStringLiteral("192.168.0.50");

// Hands out the given numbers in order (0 once they run out) and records each bound asked for.
struct ScriptedRandom {
    std::deque<quint32> values;
    std::vector<quint32> bounds;
    RandomSource source()
    {
        return [this](quint32 bound) {
            bounds.push_back(bound);
            if (values.empty())
                return 0u;
            const quint32 v = values.front();
            values.pop_front();
            return v;
        };
    }
};

NodeSnapshot snapshot(const QString& id, qint64 priority = 10, bool hasPrinter = true, qint64 latency = 50)
{
    return NodeSnapshot{id, kKey, priority, hasPrinter, latency, {}};
}

NodeSnapshot heard(NodeSnapshot s, ClusterTime when)
{
    s.lastSeen = when;
    return s;
}

PrintFunction noPrint()
{
    return [](QByteArray, QString) -> QCoro::Task<bool> { co_return false; };
}

QString leaseAt(ClusterTime t, quint32 n)
{
    return QStringLiteral("%1-%2").arg(clusterMillisSinceEpoch(t)).arg(n);
}

TEST(Coordinator, LoneNodeLeadsAtStartAndRefreshesItsHeartbeatEveryTick)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom random{{123, 77}, {}};
    Coordinator c(noPrint(), snapshot(QStringLiteral("host-solo")), clock, random.source());
    EXPECT_EQ(c.state().role, NodeRole::init);
    EXPECT_EQ(c.state().lastHeartbeat, ClusterTime{});

    c.start();
    EXPECT_EQ(random.bounds, (std::vector<quint32>{400, 65536}));
    EXPECT_EQ(c.heartbeatInterval(), 4923ms);
    EXPECT_EQ(c.state().role, NodeRole::leader);
    EXPECT_EQ(c.state().leaderId, QStringLiteral("host-solo"));
    EXPECT_EQ(c.state().leaseId, leaseAt(kT0, 77));
    EXPECT_EQ(c.state().lastHeartbeat, kT0);

    clock.advance(4922ms);
    EXPECT_EQ(c.state().lastHeartbeat, kT0);
    clock.advance(1ms);
    EXPECT_EQ(c.state().lastHeartbeat, kT0 + 4923ms);
    clock.advance(4923ms * 3);
    EXPECT_EQ(c.state().lastHeartbeat, kT0 + 4923ms * 4);
    EXPECT_EQ(c.state().leaseId, leaseAt(kT0, 77)); // the term does not change while it leads
    EXPECT_EQ(random.bounds.size(), 2u);            // jitter drawn once per start
}

TEST(Coordinator, HelloWaitsForTheNextTickThenFollowsTheBetterPeerKeepingItsLease)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom random{{0, 4242}, {}};
    Coordinator c(noPrint(), snapshot(QStringLiteral("host-b")), clock, random.source());
    c.start();
    ASSERT_EQ(c.state().role, NodeRole::leader);

    clock.advance(1s);
    c.onHello(heard(snapshot(QStringLiteral("host-a")), clock.now())); // same values, smaller id
    EXPECT_EQ(c.state().role, NodeRole::leader);
    EXPECT_EQ(c.registry().peers().size(), 1u);

    clock.advance(3800ms); // first tick at 4800 ms
    EXPECT_EQ(c.state().role, NodeRole::follower);
    EXPECT_EQ(c.state().leaderId, QStringLiteral("host-a"));
    EXPECT_EQ(c.state().leaseId, leaseAt(kT0, 4242));
    EXPECT_EQ(c.state().lastHeartbeat, kT0); // becomeFollower leaves it as it was
}

TEST(Coordinator, NodeThatNeverLedReportsTheEpoch)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom rnd1{{}, {}};
    Coordinator c(noPrint(), snapshot(QStringLiteral("host-weak"), 1, false, 500), clock, rnd1.source());
    c.onHello(heard(snapshot(QStringLiteral("host-strong")), kT0));
    c.start();
    EXPECT_EQ(c.state().role, NodeRole::follower);
    EXPECT_EQ(c.state().leaderId, QStringLiteral("host-strong"));
    EXPECT_EQ(c.state().lastHeartbeat, ClusterTime{});
}

TEST(Coordinator, FollowerTakesOverAtTheFirstTickAfterTheLeaderIsTwelveSecondsSilent)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom random{{123, 9}, {}};
    Coordinator c(noPrint(), snapshot(QStringLiteral("host-f"), 10, true, 50), clock, random.source());
    c.onHello(heard(snapshot(QStringLiteral("host-l"), 20), kT0));
    c.start();
    ASSERT_EQ(c.state().role, NodeRole::follower);
    const auto lease = c.state().leaseId;

    clock.advance(4923ms * 2); // ticks at 4.923 s and 9.846 s: the leader is still fresh
    EXPECT_EQ(c.state().role, NodeRole::follower);
    clock.advance(4923ms - 1ms);
    EXPECT_EQ(c.state().role, NodeRole::follower);
    clock.advance(1ms); // 14.769 s: last hello 14.769 s ago
    EXPECT_EQ(c.state().role, NodeRole::leader);
    EXPECT_EQ(c.state().leaderId, QStringLiteral("host-f"));
    EXPECT_EQ(c.state().leaseId, lease); // heartbeat path keeps the term
    EXPECT_EQ(c.state().lastHeartbeat, kT0 + 4923ms * 3);
    EXPECT_TRUE(c.registry().peers().empty());
}

TEST(Coordinator, PeerKeptAliveByHellosStaysLeaderThroughTicksAndEvaluations)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom rnd2{{399}, {}};
    Coordinator c(noPrint(), snapshot(QStringLiteral("host-f")), clock, rnd2.source());
    const NodeSnapshot leader = snapshot(QStringLiteral("host-l"), 20);
    c.onHello(heard(leader, kT0));
    c.start();
    EXPECT_EQ(c.heartbeatInterval(), 5199ms);
    for (int i = 0; i < 40; ++i) { // two minutes, hellos every 3 s
        clock.advance(3s);
        c.onHello(heard(leader, clock.now()));
        ASSERT_EQ(c.state().role, NodeRole::follower) << "after " << (i + 1) * 3 << " s";
    }
}

TEST(Coordinator, EvaluationTickTakesOverWithANewTerm)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom random{{0, 11, 65535}, {}};
    Coordinator c(noPrint(), snapshot(QStringLiteral("host-f")), clock, random.source());
    NodeSnapshot leader = snapshot(QStringLiteral("host-l"), 20);
    c.onHello(heard(leader, kT0));
    c.start(); // heartbeat every 4800 ms: ticks at 28.8 s and 33.6 s
    ASSERT_EQ(c.state().role, NodeRole::follower);
    ASSERT_EQ(c.state().leaseId, leaseAt(kT0, 11));

    for (int i = 0; i < 9; ++i) { // hellos every 3 s up to 27 s, and one at 29 s
        clock.advance(3s);
        c.onHello(heard(leader, clock.now()));
    }
    clock.advance(2s);
    c.onHello(heard(leader, clock.now())); // still better at 29 s ...
    leader.priority = 1;
    clock.advance(500ms);
    c.onHello(heard(leader, clock.now())); // ... and worse at 29.5 s
    EXPECT_EQ(c.state().role, NodeRole::follower);
    clock.advance(500ms); // evaluation at 30 s, before the next heartbeat
    EXPECT_EQ(c.state().role, NodeRole::leader);
    EXPECT_EQ(c.state().leaseId, leaseAt(kT0 + 30s, 65535));
    EXPECT_EQ(c.state().lastHeartbeat, kT0 + 30s);
}

TEST(Coordinator, EvaluationTickDoesNothingForALeader)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom random{{0, 5}, {}};
    Coordinator c(noPrint(), snapshot(QStringLiteral("host-solo")), clock, random.source());
    c.start();
    clock.advance(65s); // two evaluations
    EXPECT_EQ(c.state().leaseId, leaseAt(kT0, 5));
    EXPECT_EQ(random.bounds.size(), 2u);
}

TEST(Coordinator, RestartDrawsANewJitterAndReplacesTheTimers)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom random{{10, 1, 250}, {}};
    Coordinator c(noPrint(), snapshot(QStringLiteral("host-x")), clock, random.source());
    c.start();
    EXPECT_EQ(c.heartbeatInterval(), 4810ms);
    // Heartbeat, evaluation, and the print queue's worker (which a restart leaves alone).
    EXPECT_EQ(clock.activeTimers(), 3);
    clock.advance(1s);
    c.start();
    EXPECT_EQ(c.heartbeatInterval(), 5050ms);
    EXPECT_EQ(clock.activeTimers(), 3);
    EXPECT_EQ(c.state().leaseId, leaseAt(kT0, 1)); // existing term kept by the election check
    EXPECT_EQ(c.state().lastHeartbeat, kT0 + 1s);
    clock.advance(4810ms); // the old period no longer ticks
    EXPECT_EQ(c.state().lastHeartbeat, kT0 + 1s);
    clock.advance(240ms);
    EXPECT_EQ(c.state().lastHeartbeat, kT0 + 1s + 5050ms);
}

TEST(Coordinator, TwoEqualNodesAgreeOnTheSmallerIdentifier)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom rnd3{{100}, {}};
    Coordinator a(noPrint(), snapshot(QStringLiteral("host-Zeta")), clock, rnd3.source());
    ScriptedRandom rnd4{{300}, {}};
    Coordinator b(noPrint(), snapshot(QStringLiteral("host-alpha")), clock, rnd4.source());
    a.start();
    b.start();
    EXPECT_EQ(a.state().role, NodeRole::leader);
    EXPECT_EQ(b.state().role, NodeRole::leader);
    for (int i = 0; i < 5; ++i) {
        a.onHello(heard(b.self(), clock.now()));
        b.onHello(heard(a.self(), clock.now()));
        clock.advance(3s);
    }
    // "Z" (0x5A) sorts before "a" (0x61).
    EXPECT_EQ(a.state().role, NodeRole::leader);
    EXPECT_EQ(b.state().role, NodeRole::follower);
    EXPECT_EQ(a.state().leaderId, QStringLiteral("host-Zeta"));
    EXPECT_EQ(b.state().leaderId, QStringLiteral("host-Zeta"));
}

TEST(Coordinator, BecomeLeaderAndFollowerSetTheDocumentedFields)
{
    ManualClusterClock clock(kT0);
    ScriptedRandom rnd5{{}, {}};
    Coordinator c(noPrint(), snapshot(QStringLiteral("host-x")), clock, rnd5.source());
    c.becomeFollower(QStringLiteral("host-y"), QStringLiteral("1-2"));
    EXPECT_EQ(c.state().role, NodeRole::follower);
    EXPECT_EQ(c.state().leaderId, QStringLiteral("host-y"));
    EXPECT_EQ(c.state().leaseId, QStringLiteral("1-2"));
    EXPECT_EQ(c.state().lastHeartbeat, ClusterTime{});
    clock.advance(2s);
    c.becomeLeader(QStringLiteral("3-4"));
    EXPECT_EQ(c.state().role, NodeRole::leader);
    EXPECT_EQ(c.state().leaderId, QStringLiteral("host-x"));
    EXPECT_EQ(c.state().leaseId, QStringLiteral("3-4"));
    EXPECT_EQ(c.state().lastHeartbeat, kT0 + 2s);
    EXPECT_EQ(nodeRoleName(NodeRole::init), QStringLiteral("init"));
    EXPECT_EQ(nodeRoleName(NodeRole::discovering), QStringLiteral("discovering"));
    EXPECT_EQ(nodeRoleName(NodeRole::follower), QStringLiteral("follower"));
    EXPECT_EQ(nodeRoleName(NodeRole::leader), QStringLiteral("leader"));
}

QCoro::Task<> sleepThenMark(ManualClusterClock* clock, bool* done)
{
    co_await clock->sleepFor(250ms);
    *done = true;
}

TEST(ManualClusterClock, SleepResumesWhenTheTimeArrives)
{
    ManualClusterClock clock(kT0);
    bool done = false;
    auto task = sleepThenMark(&clock, &done);
    clock.advance(249ms);
    EXPECT_FALSE(done);
    clock.advance(1ms);
    EXPECT_TRUE(done);
}

} // namespace
