/*
 * Keeps every peer of one printer's cluster in two structures that change together: the m_peers
 * vector, holding each node's latest snapshot, and m_heap, holding one scored element per node.
 * insertOrUpdate drops snapshots whose printerKey differs, then either replaces a known node's
 * snapshot and re-keys its heap element, or appends the node and inserts a new element. remove
 * takes a node out of both structures, and purgeFailures uses it for peers not heard from in time.
 * bestOrNull compares the heap's top score with the local node's own score.
 */
#include "cluster/peer_registry.h"

#include <algorithm>

PeerRegistry::PeerRegistry(QString printerKey) : m_printerKey(std::move(printerKey)) {}

void PeerRegistry::insertOrUpdate(const NodeSnapshot& snapshot)
{
    if (snapshot.printerKey != m_printerKey)
        return;
    // The score is computed once here and used both to re-key an existing element and to insert a
    // new one.
    const double score = nodeScore(snapshot, m_weights);
    const auto it = std::find_if(m_peers.begin(), m_peers.end(), [&](const NodeSnapshot& p) { return p.nodeId == snapshot.nodeId; });
    if (it != m_peers.end()) {
        *it = snapshot;
        m_heap.updateKey(snapshot.nodeId, score);
    } else {
        m_peers.push_back(snapshot);
        m_heap.insert(snapshot, snapshot.nodeId, score);
    }
}

NodeSnapshot PeerRegistry::bestOrNull(const NodeSnapshot& self) const
{
    const std::optional<HeapNode> top = m_heap.peekNode();
    if (!top)
        return self;
    const double selfScore = nodeScore(self, m_weights);
    // A strictly higher score wins outright, whichever side has it.
    if (top->score < selfScore)
        return self;
    if (top->score > selfScore)
        return top->snapshot;
    // Equal scores fall back to the nodeIds, and the smaller one wins: with self "a" and top "b"
    // the result is self.
    return QStringView(self.nodeId).compare(QStringView(top->nodeId)) < 0 ? self : top->snapshot;
}

QStringList PeerRegistry::purgeFailures(ClusterTime now)
{
    using std::chrono::microseconds;
    // Ages are measured in whole microseconds, so "exactly 12 s" is a well-defined boundary.
    const auto nowMicros = std::chrono::floor<microseconds>(now);
    QStringList removed;
    // Iterates a copy because remove erases from m_peers; looping over m_peers itself would
    // invalidate the iterators.
    const std::vector<NodeSnapshot> snapshot = m_peers;
    for (const NodeSnapshot& peer : snapshot) {
        const auto age = nowMicros - std::chrono::floor<microseconds>(peer.lastSeen);
        // Strictly greater, so a peer last seen at 1.000000 s is kept at now = 13.000000 s and
        // removed at 13.000001 s.
        if (age > peerTimeout) {
            remove(peer.nodeId);
            removed << peer.nodeId;
        }
    }
    return removed;
}

void PeerRegistry::remove(const QString& nodeId)
{
    std::erase_if(m_peers, [&](const NodeSnapshot& p) { return p.nodeId == nodeId; });
    m_heap.removeWhere([&](const HeapNode& n) { return n.nodeId == nodeId; });
}

std::optional<NodeSnapshot> PeerRegistry::peer(const QString& nodeId) const
{
    const auto it = std::find_if(m_peers.begin(), m_peers.end(), [&](const NodeSnapshot& p) { return p.nodeId == nodeId; });
    if (it == m_peers.end())
        return std::nullopt;
    return *it;
}
