#include "cluster/max_heap.h"
#include "cluster/peer_registry.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace std::chrono_literals;

const ClusterTime kT0 = ClusterTime(std::chrono::seconds(1'700'000'000));

NodeSnapshot node(const QString& id, qint64 priority, bool hasPrinter, qint64 latency, const QString& key = QStringLiteral("10.0.0.5"),
                  ClusterTime seen = kT0)
{
    return NodeSnapshot{id, key, priority, hasPrinter, latency, seen};
}

QStringList heapIds(const MaxHeap& heap)
{
    QStringList ids;
    for (const HeapNode& n : heap.nodes())
        ids << n.nodeId;
    return ids;
}

QStringList peerIds(const PeerRegistry& registry)
{
    QStringList ids;
    for (const NodeSnapshot& p : registry.peers())
        ids << p.nodeId;
    return ids;
}

TEST(Score, FollowsTheFormula)
{
    struct Case {
        qint64 priority;
        bool hasPrinter;
        qint64 latency;
        double expected;
    };
    const Case cases[] = {
        {10, true, 50, 20.0 / 1.5},  {10, false, 50, 10.0 / 1.5}, {10, true, 0, 20.0},     {10, true, -40, 20.0},
        {0, false, 0, 0.0},          {-5, true, 100, 5.0 / 2.0},  {7, false, 300, 7.0 / 4.0},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(nodeScore(node(QStringLiteral("n"), c.priority, c.hasPrinter, c.latency)), c.expected)
            << c.priority << " " << c.hasPrinter << " " << c.latency;
    // The result is the exact double division, not a rounded value.
    EXPECT_EQ(nodeScore(node(QStringLiteral("n"), 10, true, 50)), 20.0 / 1.5);
}

TEST(Ordering, OneRuleForScoresAndIdentifiers)
{
    struct Case {
        double scoreA;
        const char* idA;
        double scoreB;
        const char* idB;
        bool aAbove;
        bool bAbove;
    };
    const Case cases[] = {
        {2.0, "z", 1.0, "a", true, false},          // higher score wins whatever the id
        {1.0, "a", 1.0, "b", true, false},          // equal scores: smaller id
        {1.0, "B", 1.0, "a", true, false},          // uppercase sorts before lowercase
        {1.0, "host-10", 1.0, "host-9", true, false}, // code-unit order, not numeric
        {1.0, "same", 1.0, "same", false, false},   // equal both ways: neither above
        {1.0, "ab", 1.0, "abc", true, false},       // a prefix sorts first
    };
    for (const Case& c : cases) {
        const QString a = QString::fromUtf8(c.idA);
        const QString b = QString::fromUtf8(c.idB);
        EXPECT_EQ(ranksAbove(c.scoreA, a, c.scoreB, b), c.aAbove) << c.idA << " vs " << c.idB;
        EXPECT_EQ(ranksAbove(c.scoreB, b, c.scoreA, a), c.bAbove) << c.idB << " vs " << c.idA;
    }
}

TEST(MaxHeap, SiftUpSwapsOnlyPastStrictlyLowerRankedParents)
{
    MaxHeap heap;
    EXPECT_FALSE(heap.peekNode().has_value());
    heap.insert(node(QStringLiteral("b"), 1, false, 0), QStringLiteral("b"), 5.0);
    heap.insert(node(QStringLiteral("c"), 1, false, 0), QStringLiteral("c"), 5.0); // equal score, larger id: stays
    EXPECT_EQ(heapIds(heap), (QStringList{"b", "c"}));
    heap.insert(node(QStringLiteral("a"), 1, false, 0), QStringLiteral("a"), 5.0); // equal score, smaller id: rises
    EXPECT_EQ(heapIds(heap), (QStringList{"a", "c", "b"}));
    heap.insert(node(QStringLiteral("z"), 1, false, 0), QStringLiteral("z"), 9.0); // index 3, parent c, then a
    EXPECT_EQ(heapIds(heap), (QStringList{"z", "a", "b", "c"}));
    heap.insert(node(QStringLiteral("a"), 1, false, 0), QStringLiteral("a"), 5.0); // duplicate id and score: parent a stays
    EXPECT_EQ(heapIds(heap), (QStringList{"z", "a", "b", "c", "a"}));
    EXPECT_EQ(heap.peekNode()->nodeId, QStringLiteral("z"));
}

TEST(MaxHeap, SiftDownPrefersLeftOnlyWhenStrictlyAboveAndRightOnlyWhenAboveTheWinner)
{
    // Build [top, l, r] and lower the top so it sifts down.
    struct Case {
        double left;
        const char* leftId;
        double right;
        const char* rightId;
        double newTop;
        QStringList expected;
    };
    const Case cases[] = {
        {5, "l", 5, "r", 5, {"l", "t", "r"}}, // equal scores: "l" < "t" so left wins; right "r" is not above "l"
        {5, "l", 5, "a", 5, {"a", "l", "t"}}, // right "a" beats the left winner
        {5, "x", 5, "y", 5, {"t", "x", "y"}}, // top "t" has the smallest id: stays
        {4, "l", 6, "r", 5, {"r", "l", "t"}}, // right has the higher score
        {6, "l", 6, "r", 7, {"t", "l", "r"}}, // lowered but still above both: stays
    };
    for (const Case& c : cases) {
        MaxHeap heap;
        heap.insert(node(QStringLiteral("t"), 0, false, 0), QStringLiteral("t"), 100.0);
        heap.insert(node(QString::fromUtf8(c.leftId), 0, false, 0), QString::fromUtf8(c.leftId), c.left);
        heap.insert(node(QString::fromUtf8(c.rightId), 0, false, 0), QString::fromUtf8(c.rightId), c.right);
        ASSERT_EQ(heapIds(heap), (QStringList{"t", QString::fromUtf8(c.leftId), QString::fromUtf8(c.rightId)}));
        heap.updateKey(QStringLiteral("t"), c.newTop);
        EXPECT_EQ(heapIds(heap), c.expected) << c.leftId << "/" << c.rightId << " top " << c.newTop;
    }
}

TEST(MaxHeap, UpdateKeyKeepsTheFirstSnapshotAndIgnoresUnknownIds)
{
    MaxHeap heap;
    heap.insert(node(QStringLiteral("a"), 1, false, 0), QStringLiteral("a"), 1.0);
    heap.insert(node(QStringLiteral("b"), 2, false, 0), QStringLiteral("b"), 2.0);
    EXPECT_EQ(heapIds(heap), (QStringList{"b", "a"}));
    heap.updateKey(QStringLiteral("a"), 3.0);
    EXPECT_EQ(heapIds(heap), (QStringList{"a", "b"}));
    EXPECT_EQ(heap.peekNode()->snapshot.priority, 1); // snapshot as first inserted
    EXPECT_DOUBLE_EQ(heap.peekNode()->score, 3.0);
    heap.updateKey(QStringLiteral("missing"), 50.0);
    EXPECT_EQ(heapIds(heap), (QStringList{"a", "b"}));
    // Equal new score: no movement even where the id order would differ.
    heap.updateKey(QStringLiteral("b"), 3.0);
    EXPECT_EQ(heapIds(heap), (QStringList{"a", "b"}));
}

TEST(MaxHeap, RemoveWhereKeepsRelativeOrderThenRebuilds)
{
    MaxHeap heap;
    const std::pair<const char*, double> items[] = {{"a", 9}, {"b", 8}, {"c", 7}, {"d", 6}, {"e", 5}, {"f", 4}, {"g", 10.5}};
    for (const auto& [id, score] : items)
        heap.insert(node(QString::fromUtf8(id), 0, false, 0), QString::fromUtf8(id), score);
    EXPECT_EQ(heapIds(heap), (QStringList{"g", "b", "a", "d", "e", "f", "c"}));
    heap.removeWhere([](const HeapNode& n) { return n.nodeId == QLatin1String("g") || n.nodeId == QLatin1String("d"); });
    // Filtered array [b, a, e, f, c], then sift down 1 (a: children f, c stay) and 0 (b < a: swap).
    EXPECT_EQ(heapIds(heap), (QStringList{"a", "b", "e", "f", "c"}));
    heap.removeWhere([](const HeapNode&) { return true; });
    EXPECT_TRUE(heap.isEmpty());
}

TEST(PeerRegistry, BestCandidateComparesSelfWithTheHeapTop)
{
    PeerRegistry registry(QStringLiteral("10.0.0.5"));
    const NodeSnapshot self = node(QStringLiteral("host-m"), 10, true, 50);
    EXPECT_EQ(registry.bestOrNull(self), self); // empty: self

    registry.insertOrUpdate(node(QStringLiteral("host-z"), 10, false, 50)); // lower score
    EXPECT_EQ(registry.bestOrNull(self).nodeId, QStringLiteral("host-m"));
    registry.insertOrUpdate(node(QStringLiteral("host-z"), 10, true, 50)); // equal score, larger id
    EXPECT_EQ(registry.bestOrNull(self).nodeId, QStringLiteral("host-m"));
    registry.insertOrUpdate(node(QStringLiteral("host-A"), 10, true, 50)); // equal score, "A" < "m"
    EXPECT_EQ(registry.bestOrNull(self).nodeId, QStringLiteral("host-A"));
    registry.insertOrUpdate(node(QStringLiteral("host-A"), 10, true, 60)); // now worse
    EXPECT_EQ(registry.bestOrNull(self).nodeId, QStringLiteral("host-m"));
    registry.insertOrUpdate(node(QStringLiteral("host-q"), 30, false, 0)); // best score
    EXPECT_EQ(registry.bestOrNull(self).nodeId, QStringLiteral("host-q"));
    // The self's own id appearing in the registry with the same values is not "better".
    PeerRegistry echo(QStringLiteral("10.0.0.5"));
    echo.insertOrUpdate(self);
    EXPECT_EQ(echo.bestOrNull(self).nodeId, self.nodeId);
}

TEST(PeerRegistry, IgnoresOtherClustersAndReplacesKnownNodesInPlace)
{
    PeerRegistry registry(QStringLiteral("10.0.0.5"));
    registry.insertOrUpdate(node(QStringLiteral("x"), 50, true, 0, QStringLiteral("10.0.0.6")));
    EXPECT_TRUE(registry.peers().empty());
    EXPECT_TRUE(registry.heap().isEmpty());

    registry.insertOrUpdate(node(QStringLiteral("a"), 1, false, 0));
    registry.insertOrUpdate(node(QStringLiteral("b"), 5, false, 0));
    registry.insertOrUpdate(node(QStringLiteral("c"), 3, false, 0));
    EXPECT_EQ(registry.heap().peekNode()->nodeId, QStringLiteral("b"));
    registry.insertOrUpdate(node(QStringLiteral("a"), 9, true, 0, QStringLiteral("10.0.0.5"), kT0 + 3s));
    EXPECT_EQ(peerIds(registry), (QStringList{"a", "b", "c"})); // insertion order kept
    EXPECT_EQ(registry.peer(QStringLiteral("a"))->priority, 9);
    EXPECT_EQ(registry.peer(QStringLiteral("a"))->lastSeen, kT0 + 3s);
    EXPECT_EQ(registry.heap().size(), 3);
    EXPECT_EQ(registry.heap().peekNode()->nodeId, QStringLiteral("a"));
    EXPECT_DOUBLE_EQ(registry.heap().peekNode()->score, 19.0);
}

TEST(PeerRegistry, PurgeKeepsExactlyTwelveSecondsAndDropsOneMicrosecondMore)
{
    PeerRegistry registry(QStringLiteral("k"));
    const ClusterTime now = kT0 + 60s;
    registry.insertOrUpdate(node(QStringLiteral("fresh"), 1, false, 0, QStringLiteral("k"), now - 1s));
    registry.insertOrUpdate(node(QStringLiteral("edge"), 50, false, 0, QStringLiteral("k"), now - 12s));
    registry.insertOrUpdate(node(QStringLiteral("late"), 99, false, 0, QStringLiteral("k"), now - 12s - 1us));
    registry.insertOrUpdate(node(QStringLiteral("old"), 2, false, 0, QStringLiteral("k"), now - 300s));

    const QStringList removed = registry.purgeFailures(now);
    EXPECT_EQ(removed, (QStringList{"late", "old"}));
    EXPECT_EQ(peerIds(registry), (QStringList{"fresh", "edge"}));
    EXPECT_EQ(registry.heap().size(), 2);
    EXPECT_EQ(registry.heap().peekNode()->nodeId, QStringLiteral("edge"));
    EXPECT_TRUE(registry.purgeFailures(now).isEmpty());
    // Ages count whole microseconds: a fraction of one more does not push it over.
    EXPECT_TRUE(registry.purgeFailures(now + 999ns).isEmpty());
    EXPECT_EQ(registry.purgeFailures(now + 1us), (QStringList{"edge"}));
}

TEST(PeerRegistry, RandomOperationsKeepTheHeapAndMapInStep)
{
    QRandomGenerator rng(20240607);
    PeerRegistry registry(QStringLiteral("k"));
    std::map<QString, NodeSnapshot> model;
    for (int step = 0; step < 3000; ++step) {
        const QString id = QStringLiteral("n%1").arg(rng.bounded(12));
        const int op = rng.bounded(10);
        if (op < 7) {
            // Few distinct scores so ties are frequent.
            const NodeSnapshot s = node(id, rng.bounded(4), rng.bounded(2) == 1, rng.bounded(3) * 50 - 50, QStringLiteral("k"),
                                        kT0 + std::chrono::seconds(rng.bounded(30)));
            registry.insertOrUpdate(s);
            model[id] = s;
        } else if (op < 9) {
            registry.remove(id);
            model.erase(id);
        } else {
            const ClusterTime now = kT0 + std::chrono::seconds(rng.bounded(45));
            registry.purgeFailures(now);
            std::erase_if(model, [&](const auto& kv) { return now - kv.second.lastSeen > 12s; });
        }
        ASSERT_EQ(int(registry.peers().size()), int(model.size()));
        ASSERT_EQ(registry.heap().size(), int(model.size()));
        const auto& nodes = registry.heap().nodes();
        for (size_t i = 1; i < nodes.size(); ++i) {
            const HeapNode& parent = nodes[(i - 1) / 2];
            ASSERT_FALSE(ranksAbove(nodes[i].score, nodes[i].nodeId, parent.score, parent.nodeId)) << "step " << step;
        }
        for (const HeapNode& n : nodes) {
            ASSERT_TRUE(model.count(n.nodeId));
            ASSERT_DOUBLE_EQ(n.score, nodeScore(model.at(n.nodeId)));
        }
        // The best candidate equals a brute-force pick over the model and a weak self.
        const NodeSnapshot self = node(QStringLiteral("n5"), 1, false, 50);
        NodeSnapshot best = self;
        for (const auto& [key, s] : model)
            if (ranksAbove(nodeScore(s), s.nodeId, nodeScore(best), best.nodeId))
                best = s;
        ASSERT_EQ(registry.bestOrNull(self).nodeId, best.nodeId) << "step " << step;
    }
}

} // namespace
