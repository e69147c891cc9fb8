#include "cluster/coordinator.h"

#include "logging/app_logger.h"
#include "logging/exception_text.h"

#include <exception>

namespace {

const QString kCategory = QStringLiteral("peer_coordinator");

} // namespace

Coordinator::Coordinator(PrintFunction print, NodeSnapshot self, ClusterClock& clock, RandomSource random)
    : m_print(std::move(print))
    , m_self(std::move(self))
    , m_clock(clock)
    , m_random(random ? std::move(random) : defaultRandomSource())
    , m_registry(m_self.printerKey)
    , m_queue(m_print, m_clock, m_random)
{
}

Coordinator::~Coordinator() = default;

void Coordinator::start()
{
    m_state.role = NodeRole::discovering;
    m_heartbeatTimer.reset();
    m_evaluationTimer.reset();
    m_heartbeatInterval = heartbeatBase + std::chrono::milliseconds(m_random(heartbeatJitterBound) % heartbeatJitterBound);
    m_heartbeatTimer = m_clock.startPeriodic(m_heartbeatInterval, [this] { _onHeartbeatTick(); });
    m_evaluationTimer = m_clock.startPeriodic(evaluationInterval, [this] { _onEvaluationTick(); });
    electionCheck();
}

void Coordinator::electionCheck()
{
    const NodeRole before = m_state.role;
    const std::optional<QString> leaderBefore = m_state.leaderId;
    const NodeSnapshot best = m_registry.bestOrNull(m_self);
    const QString lease = m_state.leaseId ? *m_state.leaseId : newLease();
    if (best.nodeId == m_self.nodeId)
        becomeLeader(lease);
    else
        becomeFollower(best.nodeId, lease);
    _logRoleChange(before, leaderBefore);
}

void Coordinator::onHello(const NodeSnapshot& snapshot)
{
    m_registry.insertOrUpdate(snapshot);
}

void Coordinator::setHasPrinter(bool hasPrinter)
{
    if (m_self.hasPrinter == hasPrinter)
        return;
    m_self.hasPrinter = hasPrinter;
    if (m_state.role != NodeRole::init)
        electionCheck();
}

void Coordinator::becomeLeader(const QString& leaseId)
{
    m_state.role = NodeRole::leader;
    m_state.leaderId = m_self.nodeId;
    m_state.leaseId = leaseId;
    m_state.lastHeartbeat = m_clock.now();
}

void Coordinator::becomeFollower(const QString& leaderId, const QString& leaseId)
{
    m_state.role = NodeRole::follower;
    m_state.leaderId = leaderId;
    m_state.leaseId = leaseId;
}

QString Coordinator::newLease()
{
    return QStringLiteral("%1-%2").arg(clusterMillisSinceEpoch(m_clock.now())).arg(m_random(65536) % 65536);
}

QCoro::Task<QueueResult> Coordinator::submitPrintJob(QString jobId, QByteArray bytes, QString journalId)
{
    const QString hash = LeaderPrintQueue::computeHash(bytes);
    co_return m_queue.enqueue(hash, m_state.role == NodeRole::leader, jobId, bytes, journalId);
}

void Coordinator::_onHeartbeatTick()
{
    try {
        const QStringList gone = m_registry.purgeFailures(m_clock.now());
        for (const QString& nodeId : gone)
            AppLogger::i(QStringLiteral("[election] Peer %1 removido do cluster %2 (sem hello há mais de 12 s)").arg(nodeId, m_self.printerKey),
                         kCategory);
        electionCheck();
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("[election] Erro no heartbeat do cluster %1").arg(m_self.printerKey), exceptionText(e), kCategory);
    } catch (...) {
        AppLogger::e(QStringLiteral("[election] Erro no heartbeat do cluster %1").arg(m_self.printerKey), std::nullopt, kCategory);
    }
}

void Coordinator::_onEvaluationTick()
{
    try {
        if (m_state.role != NodeRole::follower || !m_state.leaderId)
            return;
        if (m_registry.bestOrNull(m_self).nodeId != m_self.nodeId)
            return;
        const std::optional<QString> leaderBefore = m_state.leaderId;
        becomeLeader(newLease());
        _logRoleChange(NodeRole::follower, leaderBefore);
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("[election] Erro na avaliação do cluster %1").arg(m_self.printerKey), exceptionText(e), kCategory);
    } catch (...) {
        AppLogger::e(QStringLiteral("[election] Erro na avaliação do cluster %1").arg(m_self.printerKey), std::nullopt, kCategory);
    }
}

void Coordinator::_logRoleChange(NodeRole before, const std::optional<QString>& leaderBefore)
{
    if (before == m_state.role && leaderBefore == m_state.leaderId)
        return;
    AppLogger::i(QStringLiteral("[election] Cluster %1: %2 -> %3 (líder: %4, lease: %5)")
                     .arg(m_self.printerKey, nodeRoleName(before), nodeRoleName(m_state.role), m_state.leaderId.value_or(QString()),
                          m_state.leaseId.value_or(QString())),
                 kCategory);
}
