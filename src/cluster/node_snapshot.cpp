#include "cluster/node_snapshot.h"

#include <algorithm>

double nodeScore(const NodeSnapshot& snapshot, const ScoreWeights& weights)
{
    const double base = double(snapshot.priority) + (snapshot.hasPrinter ? weights.printerBonus : 0.0);
    const double latency = double(std::max<qint64>(snapshot.latencyMs, 0));
    return base / (1.0 + weights.latencyWeight * latency);
}

bool ranksAbove(double scoreA, const QString& nodeIdA, double scoreB, const QString& nodeIdB)
{
    if (scoreA != scoreB)
        return scoreA > scoreB;
    return QStringView(nodeIdA).compare(QStringView(nodeIdB), Qt::CaseSensitive) < 0;
}
