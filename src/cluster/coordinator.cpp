#include "cluster/coordinator.h"

#include "logging/app_logger.h"
#include "logging/exception_text.h"

#include <exception>

namespace {

const QString kCategory = QStringLiteral("peer_coordinator");

} // namespace

Coordinator::Coordinator(PrintFunction print, NodeSnapshot self, ClusterClock& clock, RandomSource random)
    : print_(std::move(print))
    , self_(std::move(self))
    , clock_(clock)
    , random_(random ? std::move(random) : defaultRandomSource())
    , registry_(self_.printerKey)
    , queue_(print_, clock_, random_)
{
}

Coordinator::~Coordinator() = default;

void Coordinator::start()
{
    state_.role = NodeRole::discovering;
    heartbeatTimer_.reset();
    evaluationTimer_.reset();
    heartbeatInterval_ = heartbeatBase + std::chrono::milliseconds(random_(heartbeatJitterBound) % heartbeatJitterBound);
    heartbeatTimer_ = clock_.startPeriodic(heartbeatInterval_, [this] { _onHeartbeatTick(); });
    evaluationTimer_ = clock_.startPeriodic(evaluationInterval, [this] { _onEvaluationTick(); });
    electionCheck();
}

void Coordinator::electionCheck()
{
    const NodeRole before = state_.role;
    const std::optional<QString> leaderBefore = state_.leaderId;
    const NodeSnapshot best = registry_.bestOrNull(self_);
    const QString lease = state_.leaseId ? *state_.leaseId : newLease();
    if (best.nodeId == self_.nodeId)
        becomeLeader(lease);
    else
        becomeFollower(best.nodeId, lease);
    _logRoleChange(before, leaderBefore);
}

void Coordinator::onHello(const NodeSnapshot& snapshot)
{
    registry_.insertOrUpdate(snapshot);
}

void Coordinator::setHasPrinter(bool hasPrinter)
{
    if (self_.hasPrinter == hasPrinter)
        return;
    self_.hasPrinter = hasPrinter;
    if (state_.role != NodeRole::init)
        electionCheck();
}

void Coordinator::becomeLeader(const QString& leaseId)
{
    state_.role = NodeRole::leader;
    state_.leaderId = self_.nodeId;
    state_.leaseId = leaseId;
    state_.lastHeartbeat = clock_.now();
}

void Coordinator::becomeFollower(const QString& leaderId, const QString& leaseId)
{
    state_.role = NodeRole::follower;
    state_.leaderId = leaderId;
    state_.leaseId = leaseId;
}

QString Coordinator::newLease()
{
    return QStringLiteral("%1-%2").arg(clusterMillisSinceEpoch(clock_.now())).arg(random_(65536) % 65536);
}

QCoro::Task<QueueResult> Coordinator::submitPrintJob(QString jobId, QByteArray bytes)
{
    const QString hash = LeaderPrintQueue::computeHash(bytes);
    co_return queue_.enqueue(hash, state_.role == NodeRole::leader, jobId, bytes);
}

void Coordinator::_onHeartbeatTick()
{
    try {
        const QStringList gone = registry_.purgeFailures(clock_.now());
        for (const QString& nodeId : gone)
            AppLogger::i(QStringLiteral("[election] Peer %1 removido do cluster %2 (sem hello há mais de 12 s)").arg(nodeId, self_.printerKey),
                         kCategory);
        electionCheck();
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("[election] Erro no heartbeat do cluster %1").arg(self_.printerKey), exceptionText(e), kCategory);
    } catch (...) {
        AppLogger::e(QStringLiteral("[election] Erro no heartbeat do cluster %1").arg(self_.printerKey), std::nullopt, kCategory);
    }
}

void Coordinator::_onEvaluationTick()
{
    try {
        if (state_.role != NodeRole::follower || !state_.leaderId)
            return;
        if (registry_.bestOrNull(self_).nodeId != self_.nodeId)
            return;
        const std::optional<QString> leaderBefore = state_.leaderId;
        becomeLeader(newLease());
        _logRoleChange(NodeRole::follower, leaderBefore);
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("[election] Erro na avaliação do cluster %1").arg(self_.printerKey), exceptionText(e), kCategory);
    } catch (...) {
        AppLogger::e(QStringLiteral("[election] Erro na avaliação do cluster %1").arg(self_.printerKey), std::nullopt, kCategory);
    }
}

void Coordinator::_logRoleChange(NodeRole before, const std::optional<QString>& leaderBefore)
{
    if (before == state_.role && leaderBefore == state_.leaderId)
        return;
    AppLogger::i(QStringLiteral("[election] Cluster %1: %2 -> %3 (líder: %4, lease: %5)")
                     .arg(self_.printerKey, nodeRoleName(before), nodeRoleName(state_.role), state_.leaderId.value_or(QString()),
                          state_.leaseId.value_or(QString())),
                 kCategory);
}
