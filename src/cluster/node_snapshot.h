#pragma once

#include "cluster/cluster_clock.h"

#include <QString>

// What is known about one cluster node. The local node's own snapshot has the same shape.
struct NodeSnapshot {
    QString nodeId;
    QString printerKey;
    qint64 priority = 0;
    bool hasPrinter = false;
    qint64 latencyMs = 0;
    // When the snapshot was received; set by the receiver, never sent.
    ClusterTime lastSeen{};

    bool operator==(const NodeSnapshot&) const = default;
};

// Constants of the leader score.
struct ScoreWeights {
    double printerBonus = 10.0;
    double latencyWeight = 0.01;
};

// (priority + bonus if it has the printer) / (1 + weight * max(latency, 0)).
double nodeScore(const NodeSnapshot& snapshot, const ScoreWeights& weights = {});

// The one ordering used everywhere: a higher score ranks above; on equal scores the
// smaller nodeId (plain UTF-16 code-unit order, case-sensitive) ranks above. Equal scores
// with equal identifiers rank neither above the other.
bool ranksAbove(double scoreA, const QString& nodeIdA, double scoreB, const QString& nodeIdB);
