#pragma once

#include "conversion/conversion_error.h"
#include "platform/pdf_worker_protocol.h"

#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace platform {
class ContainedProcess;
}

// The PDF worker could not give an answer: it died, ran past its deadline, broke the
// protocol, could not be started, or every worker stayed busy. The document may be fine or
// hostile; either way the request fails, and only this request.
class PdfWorkerError : public ConversionError {
public:
    static QString processingFailed() { return QStringLiteral("O PDF não pôde ser processado"); }
    explicit PdfWorkerError(const QString& message = processingFailed()) : ConversionError(message) {}
};

struct PdfWorkerSettings {
    // Worker processes at most (each renders one page at a time).
    int workers = 2;
    // Wall-clock time for one request (open a document, size or render one page); past
    // it the worker is killed and replaced.
    std::chrono::milliseconds requestDeadline{10000};
    // How long a conversion waits for a free worker before it gives up.
    std::chrono::milliseconds acquireWait{30000};
    // Address space of a worker: enough for the largest page the agent renders
    // (64 megapixels, twice over) with the renderer's own needs.
    std::uint64_t memoryBytes = 1024ull * 1024 * 1024;
    // A worker is replaced after this many documents, so whatever one may have leaked or
    // cached never builds up.
    int documentsPerWorker = 100;

    // Settings "pdf_worker_timeout_ms" and "pdf_worker_memory_mb" over the defaults
    // (values out of sane bounds are ignored).
    static PdfWorkerSettings fromStore();
};

class PdfWorker;

// The agent's small pool of brevindo-pdf-worker processes, started on demand and reused.
// Thread-safe: conversions acquire a worker on their own (waiting) threads.
class PdfWorkerPool {
public:
    // Exclusive use of one worker; gives it back (or discards it when it broke) when it
    // goes away.
    class Lease {
    public:
        Lease(PdfWorkerPool* pool, std::unique_ptr<PdfWorker> worker);
        ~Lease();
        Lease(Lease&&) noexcept;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        struct Answer {
            pdfworker::Frame type;
            std::vector<unsigned char> payload;
        };
        // One request and its answer within the deadline. Throws PdfWorkerError (and has
        // killed the worker) when there is none. `maxAnswer` bounds what is read back.
        Answer request(pdfworker::Frame type, const void* payload, std::size_t size, std::uint32_t maxAnswer,
                       const QString& what);
        Answer request(pdfworker::Frame type, const std::vector<unsigned char>& payload, std::uint32_t maxAnswer,
                       const QString& what)
        {
            return request(type, payload.data(), payload.size(), maxAnswer, what);
        }
        // A request that has no answer.
        void notify(pdfworker::Frame type);
        // The answer did not have the shape asked for: the worker is not trusted further.
        [[noreturn]] void protocolViolation(const QString& what);

    private:
        PdfWorkerPool* m_pool;
        std::unique_ptr<PdfWorker> m_worker;
    };

    // The process-wide pool (never destroyed: threads may still hold leases at exit).
    static PdfWorkerPool& instance();

    PdfWorkerPool() = default;
    ~PdfWorkerPool();
    PdfWorkerPool(const PdfWorkerPool&) = delete;
    PdfWorkerPool& operator=(const PdfWorkerPool&) = delete;

    void configure(const PdfWorkerSettings& settings);
    PdfWorkerSettings settings() const;
    // Path of the worker program; by default brevindo-pdf-worker beside this program.
    void setProgram(const QString& path);

    // A worker for one document. Throws PdfWorkerError when none can be had.
    Lease acquire();

    // Kills every worker, busy or idle, and refuses new conversions: shutdown never waits
    // for a renderer.
    void shutdown();
    // Tests: accept conversions again after shutdown().
    void restart();

    // Workers started since the pool was made (tests watch replacement with it).
    int startedCount() const;

private:
    void giveBack(std::unique_ptr<PdfWorker> worker);
    std::unique_ptr<PdfWorker> startWorker(const PdfWorkerSettings& settings, const QString& program);

    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    PdfWorkerSettings m_settings;
    QString m_program;
    std::vector<std::unique_ptr<PdfWorker>> m_idle;
    std::set<PdfWorker*> m_busy;
    int m_leases = 0;
    int m_started = 0;
    bool m_stopped = false;
};
