#pragma once

#include "cluster/max_heap.h"
#include "cluster/node_snapshot.h"

#include <QStringList>

#include <chrono>
#include <optional>
#include <vector>

// The latest snapshot heard from every other node of one printer's cluster, plus a heap
// that keeps the best leader candidate on top. A nodeId is in the peer list exactly when
// it has one heap element.
class PeerRegistry {
public:
    explicit PeerRegistry(QString printerKey);

    // Snapshots of another cluster are ignored; a known node is replaced in place and
    // moved in the heap by its new score.
    void insertOrUpdate(const NodeSnapshot& snapshot);
    // The best leader candidate given the local node's own snapshot; never empty.
    NodeSnapshot bestOrNull(const NodeSnapshot& self) const;
    // Forgets every peer last seen more than 12 s before `now` (exactly 12 s is kept) and
    // returns their identifiers.
    QStringList purgeFailures(ClusterTime now);
    void remove(const QString& nodeId);

    // nodeId -> latest snapshot, in the order the nodes were first added.
    const std::vector<NodeSnapshot>& peers() const { return m_peers; }
    std::optional<NodeSnapshot> peer(const QString& nodeId) const;
    double scoreOf(const NodeSnapshot& snapshot) const { return nodeScore(snapshot, m_weights); }

    const QString& printerKey() const { return m_printerKey; }
    const ScoreWeights& weights() const { return m_weights; }
    const MaxHeap& heap() const { return m_heap; }
    static constexpr std::chrono::microseconds peerTimeout{12'000'000};

private:
    QString m_printerKey;
    std::vector<NodeSnapshot> m_peers;
    MaxHeap m_heap;
    ScoreWeights m_weights;
};
