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
    : print_(std::move(print))
    , clock_(clock)
    , random_(random ? std::move(random) : defaultRandomSource())
{
    _startWorker();
}

LeaderPrintQueue::~LeaderPrintQueue()
{
    *alive_ = false;
    workerTimer_.reset();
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

QueueResult LeaderPrintQueue::enqueue(const QString& hash, bool isLeader, const QString& jobId, const QByteArray& bytes)
{
    const auto done = processed_.constFind(jobId);
    if (done != processed_.constEnd() && *done == hash)
        return {false, QStringLiteral("ignored"), QStringLiteral("Job já processado (idempotente)")};
    if (!isLeader)
        return {false, QStringLiteral("queued"), QStringLiteral("Aceito pelo follower (aguardando líder)")};

    const auto existing = pending_.constFind(jobId);
    if (existing == pending_.constEnd()) {
        auto job = std::make_shared<QueueJob>(QueueJob{jobId, hash, bytes, 0});
        pending_.insert(jobId, job);
        queue_.push_back(std::move(job));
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
    const auto it = pending_.constFind(jobId);
    if (it == pending_.constEnd())
        return std::nullopt;
    return **it;
}

void LeaderPrintQueue::_startWorker()
{
    workerTimer_.reset();
    workerTimer_ = clock_.startPeriodic(
        workerInterval, [this] { CrashGuard::detach(_workerStep(), QStringLiteral("leader_queue_worker")); });
}

QCoro::Task<> LeaderPrintQueue::_workerStep()
{
    if (busy_ || queue_.empty())
        co_return;
    busy_ = true;
    // The queue may be destroyed while the printer is awaited; everything the step needs
    // after a wait lives in this frame.
    const std::shared_ptr<bool> alive = alive_;
    ClusterClock& clock = clock_;
    const PrintFunction print = print_;
    const std::shared_ptr<QueueJob> job = queue_.front();
    queue_.pop_front();
    const QString jobId = job->jobId;
    // The content handed to the printer; the pending job may be updated meanwhile.
    const QString printedHash = job->hash;
    const QByteArray printedData = job->data;

    try {
        AppLogger::i(QStringLiteral("[queue] Processing job %1 (retry=%2)").arg(jobId).arg(job->retryCount), kCategory);
        bool printed = false;
        std::exception_ptr failure;
        try {
            printed = co_await print(printedData);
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
                pending_.remove(jobId);
                AppLogger::e(QStringLiteral("[queue] Job %1 discarded after exception and %2 retries").arg(jobId).arg(maxRetries),
                             std::nullopt, kCategory);
            } else {
                ++job->retryCount;
                queue_.push_front(job);
                AppLogger::w(QStringLiteral("[queue] Job %1 error, retry %2/%3").arg(jobId).arg(job->retryCount).arg(maxRetries),
                             kCategory);
            }
        } else if (printed) {
            processed_.insert(jobId, printedHash);
            if (job->hash != printedHash) {
                // New content arrived under this identifier while the old one was being
                // printed: it has not been printed yet, so it goes next.
                queue_.push_front(job);
                AppLogger::i(QStringLiteral("[queue] Job %1 printed; its updated content is queued next").arg(jobId), kCategory);
            } else {
                pending_.remove(jobId);
                AppLogger::i(QStringLiteral("[queue] Job %1 completed successfully").arg(jobId), kCategory);
            }
        } else if (job->retryCount >= maxRetries) {
            pending_.remove(jobId);
            AppLogger::e(QStringLiteral("[queue] Job %1 discarded after %2 retries").arg(jobId).arg(maxRetries), std::nullopt, kCategory);
        } else {
            ++job->retryCount;
            AppLogger::w(QStringLiteral("[queue] Job %1 failed, retry %2/%3").arg(jobId).arg(job->retryCount).arg(maxRetries), kCategory);
            queue_.push_front(job);
            // The queue stays busy while it waits, so nothing overtakes the failed job.
            const auto wait = retryDelayBase + std::chrono::milliseconds(random_(retryJitterBound) % retryJitterBound);
            co_await clock.sleepFor(wait);
            if (!*alive)
                co_return;
        }
    } catch (...) {
        if (!*alive)
            co_return;
        AppLogger::e(QStringLiteral("Erro ao processar job %1 na fila").arg(jobId), exceptionText(std::current_exception()), kCategory);
    }
    busy_ = false;
}
