#include "cluster/peer_registry.h"

#include <algorithm>

PeerRegistry::PeerRegistry(QString printerKey) : printerKey_(std::move(printerKey)) {}

void PeerRegistry::insertOrUpdate(const NodeSnapshot& snapshot)
{
    if (snapshot.printerKey != printerKey_)
        return;
    const double score = nodeScore(snapshot, weights_);
    const auto it = std::find_if(peers_.begin(), peers_.end(), [&](const NodeSnapshot& p) { return p.nodeId == snapshot.nodeId; });
    if (it != peers_.end()) {
        *it = snapshot;
        heap_.updateKey(snapshot.nodeId, score);
    } else {
        peers_.push_back(snapshot);
        heap_.insert(snapshot, snapshot.nodeId, score);
    }
}

NodeSnapshot PeerRegistry::bestOrNull(const NodeSnapshot& self) const
{
    const std::optional<HeapNode> top = heap_.peekNode();
    if (!top)
        return self;
    const double selfScore = nodeScore(self, weights_);
    if (top->score < selfScore)
        return self;
    if (top->score > selfScore)
        return top->snapshot;
    return QStringView(self.nodeId).compare(QStringView(top->nodeId)) < 0 ? self : top->snapshot;
}

QStringList PeerRegistry::purgeFailures(ClusterTime now)
{
    using std::chrono::microseconds;
    // Ages are measured in whole microseconds, so "exactly 12 s" is a well-defined boundary.
    const auto nowMicros = std::chrono::floor<microseconds>(now);
    QStringList removed;
    const std::vector<NodeSnapshot> snapshot = peers_;
    for (const NodeSnapshot& peer : snapshot) {
        const auto age = nowMicros - std::chrono::floor<microseconds>(peer.lastSeen);
        if (age > peerTimeout) {
            remove(peer.nodeId);
            removed << peer.nodeId;
        }
    }
    return removed;
}

void PeerRegistry::remove(const QString& nodeId)
{
    std::erase_if(peers_, [&](const NodeSnapshot& p) { return p.nodeId == nodeId; });
    heap_.removeWhere([&](const HeapNode& n) { return n.nodeId == nodeId; });
}

std::optional<NodeSnapshot> PeerRegistry::peer(const QString& nodeId) const
{
    const auto it = std::find_if(peers_.begin(), peers_.end(), [&](const NodeSnapshot& p) { return p.nodeId == nodeId; });
    if (it == peers_.end())
        return std::nullopt;
    return *it;
}
