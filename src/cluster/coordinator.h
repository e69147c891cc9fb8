#pragma once

#include "cluster/cluster_clock.h"
#include "cluster/cluster_state.h"
#include "cluster/leader_print_queue.h"
#include "cluster/node_snapshot.h"
#include "cluster/peer_registry.h"

#include <QByteArray>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

// One per printer cluster on every node. Decides locally, on timers, whether this node
// leads its cluster: it compares its own snapshot with the best peer heard through hellos.
// Lives on the event loop; once started its timers run for the life of the object.
class Coordinator {
public:
    Coordinator(PrintFunction print, NodeSnapshot self, ClusterClock& clock = ClusterClock::system(),
                RandomSource random = defaultRandomSource());
    Coordinator(const Coordinator&) = delete;
    Coordinator& operator=(const Coordinator&) = delete;
    ~Coordinator();

    // Role `discovering`, fresh heartbeat (4800 ms + 0..399 ms drawn now) and evaluation
    // (30 s) timers, then an immediate election check.
    void start();
    void electionCheck();
    // Registers a peer's snapshot; the next heartbeat tick acts on it.
    void onHello(const NodeSnapshot& snapshot);
    // Whether this node drives the cluster's printer changed (its default printer moved to or
    // away from this cluster); a started coordinator re-runs the election at once.
    void setHasPrinter(bool hasPrinter);
    void becomeLeader(const QString& leaseId);
    void becomeFollower(const QString& leaderId, const QString& leaseId);
    // Milliseconds since the epoch, "-", and a random number from 0 to 65535.
    QString newLease();
    // Hands one job to the cluster's queue: queued on the leader, answered but not kept on
    // a follower, ignored when already printed with the same content. Answers at once.
    // `journalId`: the job's row in the job journal, filled in when it prints.
    QCoro::Task<QueueResult> submitPrintJob(QString jobId, QByteArray bytes, QString journalId = {});

    const NodeSnapshot& self() const { return m_self; }
    const PeerRegistry& registry() const { return m_registry; }
    PeerRegistry& registry() { return m_registry; }
    const ClusterState& state() const { return m_state; }
    bool isLeader() const { return m_state.role == NodeRole::leader; }
    // Period drawn by the last start(); zero before the first.
    std::chrono::milliseconds heartbeatInterval() const { return m_heartbeatInterval; }
    const PrintFunction& printFunction() const { return m_print; }
    const LeaderPrintQueue& queue() const { return m_queue; }
    ClusterClock& clock() const { return m_clock; }
    const RandomSource& random() const { return m_random; }

    static constexpr std::chrono::milliseconds heartbeatBase{4800};
    static constexpr quint32 heartbeatJitterBound = 400;
    static constexpr std::chrono::milliseconds evaluationInterval{30'000};

private:
    void _onHeartbeatTick();
    void _onEvaluationTick();
    void _logRoleChange(NodeRole before, const std::optional<QString>& leaderBefore);

    PrintFunction m_print;
    NodeSnapshot m_self;
    ClusterClock& m_clock;
    RandomSource m_random;
    PeerRegistry m_registry;
    ClusterState m_state;
    std::chrono::milliseconds m_heartbeatInterval{0};
    std::unique_ptr<ClusterTimer> m_heartbeatTimer;
    std::unique_ptr<ClusterTimer> m_evaluationTimer;
    LeaderPrintQueue m_queue;
};
