#include "cluster/leader_print_queue.h"
#include "logging/exception_text.h"

#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"

#include <exception>

namespace {

const QString kCategory = QStringLiteral("peer_coordinator");

} // namespace

LeaderPrintQueue::LeaderPrintQueue(PrintFunction print, ClusterClock& clock, RandomSource random)
    : m_print(std::move(print))
    , m_clock(clock)
    , m_random(random ? std::move(random) : defaultRandomSource())
{
    _startWorker();
}

LeaderPrintQueue::~LeaderPrintQueue()
{
    *m_alive = false;
    m_workerTimer.reset();
    m_wakeTimer.reset();
}

QString LeaderPrintQueue::computeHash(const QByteArray& bytes)
{
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        hash ^= quint64(quint8(c));
        hash *= 0x100000001b3ULL;
    }
    // Read as a signed 64-bit number: the top bit set means negative.
    if (hash & (quint64(1) << 63))
        return QLatin1Char('-') + QString::number(quint64(0) - hash, 16);
    return QString::number(hash, 16);
}

QueueResult LeaderPrintQueue::enqueue(const QString& hash, bool isLeader, const QString& jobId, const QByteArray& bytes,
                                      const QString& journalId)
{
    const auto done = m_processed.constFind(jobId);
    if (done != m_processed.constEnd() && *done == hash)
        return {false, QStringLiteral("ignored"), QStringLiteral("Job já processado (idempotente)")};
    if (!isLeader)
        return {false, QStringLiteral("queued"), QStringLiteral("Aceito pelo follower (aguardando líder)")};

    const auto existing = m_pending.constFind(jobId);
    if (existing == m_pending.constEnd()) {
        auto job = std::make_shared<QueueJob>(QueueJob{jobId, hash, bytes, 0, journalId});
        m_pending.insert(jobId, job);
        m_queue.push_back(std::move(job));
        _wake();
        return {true, QStringLiteral("queued"), QStringLiteral("Job enfileirado")};
    }
    QueueJob& job = **existing;
    if (job.hash != hash) {
        // Same place in the queue, new content, a fresh set of retries.
        job.hash = hash;
        job.data = bytes;
        job.retryCount = 0;
    }
    return {true, QStringLiteral("queued"), QStringLiteral("Atualizado job existente")};
}

std::optional<QueueJob> LeaderPrintQueue::pendingJob(const QString& jobId) const
{
    const auto it = m_pending.constFind(jobId);
    if (it == m_pending.constEnd())
        return std::nullopt;
    return **it;
}

void LeaderPrintQueue::_startWorker()
{
    m_workerTimer.reset();
    m_workerTimer = m_clock.startPeriodic(
        workerInterval, [this] { CrashGuard::detach(_workerStep(), QStringLiteral("leader_queue_worker")); });
}

void LeaderPrintQueue::_wake()
{
    if (m_busy || m_queue.empty())
        return;
    // Not inside enqueue: the submitter has its answer before anything is printed.
    m_wakeTimer = m_clock.startSingleShot(std::chrono::milliseconds(0), [this] {
        CrashGuard::detach(_workerStep(), QStringLiteral("leader_queue_worker"));
    });
}

QCoro::Task<> LeaderPrintQueue::_workerStep()
{
    if (m_busy || m_queue.empty())
        co_return;
    m_busy = true;
    // The queue may be destroyed while the printer is awaited; everything the step needs
    // after a wait lives in this frame.
    const std::shared_ptr<bool> alive = m_alive;
    ClusterClock& clock = m_clock;
    const PrintFunction print = m_print;

    // One job in the printer at a time, the next one as soon as the printer has taken it.
    while (!m_queue.empty()) {
        const std::shared_ptr<QueueJob> job = m_queue.front();
        m_queue.pop_front();
        const QString jobId = job->jobId;
        // The content handed to the printer; the pending job may be updated meanwhile.
        const QString printedHash = job->hash;
        const QByteArray printedData = job->data;
        try {
            AppLogger::i(QStringLiteral("[queue] Processing job %1 (retry=%2)").arg(jobId).arg(job->retryCount), kCategory);
            bool printed = false;
            std::exception_ptr failure;
            try {
                printed = co_await print(printedData, job->journalId);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!*alive)
                co_return;

            if (failure) {
                const QString message = QStringLiteral("Erro ao processar job %1 na fila").arg(jobId);
                const QString error = exceptionText(failure);
                AppLogger::e(message, error, kCategory);
                ErrorLogger::logError(kCategory, error, message);
                if (job->retryCount >= maxRetries) {
                    m_pending.remove(jobId);
                    AppLogger::e(QStringLiteral("[queue] Job %1 discarded after exception and %2 retries").arg(jobId).arg(maxRetries),
                                 std::nullopt, kCategory);
                } else {
                    ++job->retryCount;
                    m_queue.push_front(job);
                    AppLogger::w(QStringLiteral("[queue] Job %1 error, retry %2/%3").arg(jobId).arg(job->retryCount).arg(maxRetries),
                                 kCategory);
                    // No random wait here, but not at once either: one worker interval.
                    co_await clock.sleepFor(workerInterval);
                    if (!*alive)
                        co_return;
                }
            } else if (printed) {
                m_processed.insert(jobId, printedHash);
                if (job->hash != printedHash) {
                    // New content arrived under this identifier while the old one was being
                    // printed: it has not been printed yet, so it goes next.
                    m_queue.push_front(job);
                    AppLogger::i(QStringLiteral("[queue] Job %1 printed; its updated content is queued next").arg(jobId), kCategory);
                } else {
                    m_pending.remove(jobId);
                    AppLogger::i(QStringLiteral("[queue] Job %1 completed successfully").arg(jobId), kCategory);
                }
            } else if (job->retryCount >= maxRetries) {
                m_pending.remove(jobId);
                AppLogger::e(QStringLiteral("[queue] Job %1 discarded after %2 retries").arg(jobId).arg(maxRetries), std::nullopt, kCategory);
            } else {
                ++job->retryCount;
                AppLogger::w(QStringLiteral("[queue] Job %1 failed, retry %2/%3").arg(jobId).arg(job->retryCount).arg(maxRetries), kCategory);
                m_queue.push_front(job);
                // The queue stays busy while it waits, so nothing overtakes the failed job.
                const auto wait = retryDelayBase + std::chrono::milliseconds(m_random(retryJitterBound) % retryJitterBound);
                co_await clock.sleepFor(wait);
                if (!*alive)
                    co_return;
            }
        } catch (...) {
            if (!*alive)
                co_return;
            AppLogger::e(QStringLiteral("Erro ao processar job %1 na fila").arg(jobId), exceptionText(std::current_exception()), kCategory);
        }
    }
    m_busy = false;
}
