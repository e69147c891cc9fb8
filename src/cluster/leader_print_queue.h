#pragma once

#include "cluster/cluster_clock.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

// Sends the printer-language bytes of one job to the printer; completes with true when
// they were printed. `journalId`: the job's row in the job journal (may be empty).
using PrintFunction = std::function<QCoro::Task<bool>(QByteArray bytes, QString journalId)>;

// One job waiting in (or being printed by) the leader's queue.
struct QueueJob {
    QString jobId;
    QString hash;
    QByteArray data;
    int retryCount = 0;
    QString journalId; // the row the job journal keeps for it; empty when none
};

// What a submitter is told at once; the printing itself happens later.
struct QueueResult {
    bool accepted = false;
    QString status;  // "queued" or "ignored"
    QString message;

    bool operator==(const QueueResult&) const = default;
};

// The cluster's print queue. On the leader, jobs are printed one at a time in arrival
// order, each retried up to three times, and a job identifier already printed with the
// same content is refused, so that a label submitted twice is printed once. A queued job
// wakes the worker on the next turn of the event loop, and the worker takes the next job as
// soon as the printer has taken the previous one: a batch goes out at the printer's pace.
// A 200 ms tick on every node looks for work all the same.
class LeaderPrintQueue {
public:
    static constexpr std::chrono::milliseconds workerInterval{200};
    static constexpr int maxRetries = 3;
    // A failed job waits retryDelayBase + 0..retryJitterBound-1 ms before the next step.
    static constexpr std::chrono::milliseconds retryDelayBase{200};
    static constexpr quint32 retryJitterBound = 200;

    explicit LeaderPrintQueue(PrintFunction print, ClusterClock& clock = ClusterClock::system(),
                              RandomSource random = defaultRandomSource());
    LeaderPrintQueue(const LeaderPrintQueue&) = delete;
    LeaderPrintQueue& operator=(const LeaderPrintQueue&) = delete;
    ~LeaderPrintQueue();

    // 64-bit FNV-1a of the bytes, read as a signed number, in lower-case hexadecimal with a
    // leading "-" when negative ("abc" -> "-18e05de6fabea8b5", no bytes -> "-340d631b7bdddcdb").
    static QString computeHash(const QByteArray& bytes);

    // "ignored" when this identifier was last printed with this content; "queued" but not
    // accepted on a follower; otherwise queued (or the pending job of that identifier
    // updated in place).
    // `journalId` names the job's journal row; a pending job updated in place keeps its own.
    QueueResult enqueue(const QString& hash, bool isLeader, const QString& jobId, const QByteArray& bytes,
                        const QString& journalId = {});

    // Inspection.
    int queuedCount() const { return int(m_queue.size()); }
    int pendingCount() const { return int(m_pending.size()); }
    bool isBusy() const { return m_busy; }
    std::optional<QueueJob> pendingJob(const QString& jobId) const;
    // jobId -> hash of the content last printed under it.
    const QHash<QString, QString>& processed() const { return m_processed; }

private:
    void _startWorker();
    // Starts the worker on the next turn of the event loop when it is idle and has work.
    void _wake();
    QCoro::Task<> _workerStep();

    PrintFunction m_print;
    ClusterClock& m_clock;
    RandomSource m_random;
    QHash<QString, std::shared_ptr<QueueJob>> m_pending;
    QHash<QString, QString> m_processed;
    std::deque<std::shared_ptr<QueueJob>> m_queue;
    std::unique_ptr<ClusterTimer> m_workerTimer;
    std::unique_ptr<ClusterTimer> m_wakeTimer;
    bool m_busy = false;
    // Lets a worker step that is waiting for the printer notice that the queue is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
