#include "conversion/pdf_worker_pool.h"

#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "platform/contained_process.h"
#include "settings/settings_store.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <algorithm>
#include <thread>

namespace {

using Clock = platform::ContainedProcess::Clock;
using pdfworker::Frame;

const QString kCategory = QStringLiteral("api_service");

QString defaultProgram()
{
    const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                     : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    const QString path = dir + QStringLiteral("/brevindo-pdf-worker");
    if (!QFileInfo::exists(path) && QFileInfo::exists(path + QStringLiteral(".exe")))
        return path + QStringLiteral(".exe");
    return path;
}

} // namespace

// One worker process and what the pool knows about it.
class PdfWorker {
public:
    std::unique_ptr<platform::ContainedProcess> process;
    std::chrono::milliseconds deadline{10000};
    int documentsLeft = 100;
    bool broken = false;
};

PdfWorkerSettings PdfWorkerSettings::fromStore()
{
    PdfWorkerSettings s;
    SettingsStore& store = SettingsStore::instance();
    if (const std::optional<qint64> ms = store.getInt(QStringLiteral("pdf_worker_timeout_ms")); ms && *ms >= 100 && *ms <= 600000)
        s.requestDeadline = std::chrono::milliseconds(*ms);
    if (const std::optional<qint64> mb = store.getInt(QStringLiteral("pdf_worker_memory_mb")); mb && *mb >= 128 && *mb <= 65536)
        s.memoryBytes = static_cast<std::uint64_t>(*mb) * 1024 * 1024;
    return s;
}

// --- lease ------------------------------------------------------------------------------

PdfWorkerPool::Lease::Lease(PdfWorkerPool* pool, std::unique_ptr<PdfWorker> worker)
    : m_pool(pool), m_worker(std::move(worker))
{
}

PdfWorkerPool::Lease::Lease(Lease&& other) noexcept : m_pool(other.m_pool), m_worker(std::move(other.m_worker)) {}

PdfWorkerPool::Lease::~Lease()
{
    if (m_worker)
        m_pool->giveBack(std::move(m_worker));
}

PdfWorkerPool::Lease::Answer PdfWorkerPool::Lease::request(Frame type, const void* payload, std::size_t size,
                                                           std::uint32_t maxAnswer, const QString& what)
{
    if (!m_worker || m_worker->broken)
        throw PdfWorkerError();
    const Clock::time_point deadline = Clock::now() + m_worker->deadline;
    auto fail = [&]() -> PdfWorkerError {
        const bool late = Clock::now() >= deadline;
        QString reason;
        if (late) {
            reason = QStringLiteral("tempo limite de ") + QString::number(m_worker->deadline.count())
                     + QStringLiteral(" ms excedido");
        } else {
            // The channel closes as the process ends; give the system a moment to report it.
            std::string how = m_worker->process->exitDescription();
            for (int i = 0; i < 10 && how == "em execução"; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                how = m_worker->process->exitDescription();
            }
            reason = QStringLiteral("processo encerrado (") + QString::fromStdString(how) + QLatin1Char(')');
        }
        m_worker->broken = true;
        m_worker->process->terminate();
        const QString message = QStringLiteral("Worker de PDF substituído ao ") + what + QStringLiteral(": ") + reason;
        AppLogger::w(message, kCategory);
        ErrorLogger::logError(kCategory, reason, message);
        return PdfWorkerError();
    };

    unsigned char header[pdfworker::kHeaderBytes];
    pdfworker::putHeader(header, type, static_cast<std::uint32_t>(size));
    if (!m_worker->process->writeAll(header, sizeof header, deadline)
        || (size > 0 && !m_worker->process->writeAll(payload, size, deadline)))
        throw fail();
    if (!m_worker->process->readExact(header, sizeof header, deadline))
        throw fail();
    Answer answer{pdfworker::headerType(header), {}};
    const std::uint32_t length = pdfworker::headerLength(header);
    // Error texts are short; anything longer than asked for is not an answer.
    if (length > std::max<std::uint32_t>(maxAnswer, 4096))
        protocolViolation(what);
    answer.payload.resize(length);
    if (length > 0 && !m_worker->process->readExact(answer.payload.data(), length, deadline))
        throw fail();
    return answer;
}

void PdfWorkerPool::Lease::notify(Frame type)
{
    if (!m_worker || m_worker->broken)
        return;
    unsigned char header[pdfworker::kHeaderBytes];
    pdfworker::putHeader(header, type, 0);
    if (!m_worker->process->writeAll(header, sizeof header, Clock::now() + std::chrono::milliseconds(200)))
        m_worker->broken = true;
}

void PdfWorkerPool::Lease::protocolViolation(const QString& what)
{
    if (m_worker) {
        m_worker->broken = true;
        m_worker->process->terminate();
    }
    const QString message = QStringLiteral("Worker de PDF substituído ao ") + what + QStringLiteral(": resposta inválida");
    AppLogger::w(message, kCategory);
    ErrorLogger::logError(kCategory, QStringLiteral("resposta inválida"), message);
    throw PdfWorkerError();
}

// --- pool -------------------------------------------------------------------------------

PdfWorkerPool& PdfWorkerPool::instance()
{
    static auto* pool = new PdfWorkerPool;
    return *pool;
}

PdfWorkerPool::~PdfWorkerPool()
{
    shutdown();
}

void PdfWorkerPool::configure(const PdfWorkerSettings& settings)
{
    std::lock_guard lock(m_mutex);
    m_settings = settings;
    m_settings.workers = std::max(1, m_settings.workers);
    // Idle workers were started with the old limits.
    m_idle.clear();
}

PdfWorkerSettings PdfWorkerPool::settings() const
{
    std::lock_guard lock(m_mutex);
    return m_settings;
}

void PdfWorkerPool::setProgram(const QString& path)
{
    std::lock_guard lock(m_mutex);
    m_program = path;
    m_idle.clear();
}

PdfWorkerPool::Lease PdfWorkerPool::acquire()
{
    std::unique_lock lock(m_mutex);
    if (m_stopped)
        throw PdfWorkerError();
    const auto until = Clock::now() + m_settings.acquireWait;
    if (!m_freed.wait_until(lock, until, [this] { return m_stopped || m_leases < m_settings.workers; })) {
        AppLogger::w(QStringLiteral("Todos os workers de PDF continuam ocupados; conversão recusada"), kCategory);
        throw PdfWorkerError(QStringLiteral("Muitos PDFs em processamento; tente novamente em instantes"));
    }
    if (m_stopped)
        throw PdfWorkerError();
    ++m_leases;
    std::unique_ptr<PdfWorker> worker;
    if (!m_idle.empty()) {
        worker = std::move(m_idle.back());
        m_idle.pop_back();
    }
    const PdfWorkerSettings settings = m_settings;
    if (m_program.isEmpty())
        m_program = defaultProgram();
    const QString program = m_program;
    if (!worker) {
        ++m_started;
        // Starting a process takes a moment: not under the lock.
        lock.unlock();
        try {
            worker = startWorker(settings, program);
        } catch (...) {
            lock.lock();
            --m_leases;
            m_freed.notify_one();
            throw;
        }
        lock.lock();
    }
    m_busy.insert(worker.get());
    if (m_stopped) {
        // Shut down while this worker was starting: it must not outlive the shutdown.
        worker->process->terminate();
        worker->broken = true;
    }
    return Lease(this, std::move(worker));
}

std::unique_ptr<PdfWorker> PdfWorkerPool::startWorker(const PdfWorkerSettings& settings, const QString& program)
{
    platform::ContainmentLimits limits;
    limits.memoryBytes = settings.memoryBytes;
    // A backstop for a worker the agent has stopped watching (the agent kills it at the
    // deadline): a few times the deadline in CPU time.
    limits.cpuSecondsPerRequest =
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(settings.requestDeadline).count()) * 2 + 5;
    std::string error;
    auto process = platform::ContainedProcess::start(
        program.toStdString(),
        {"--memory-bytes", std::to_string(limits.memoryBytes), "--cpu-seconds", std::to_string(limits.cpuSecondsPerRequest)},
        limits, error);
    if (!process) {
        const QString message = QStringLiteral("Não foi possível iniciar o worker de PDF");
        AppLogger::e(message, QString::fromStdString(error), kCategory);
        throw PdfWorkerError();
    }
    auto worker = std::make_unique<PdfWorker>();
    worker->process = std::move(process);
    worker->deadline = settings.requestDeadline;
    worker->documentsLeft = settings.documentsPerWorker;
    return worker;
}

void PdfWorkerPool::giveBack(std::unique_ptr<PdfWorker> worker)
{
    std::unique_lock lock(m_mutex);
    m_busy.erase(worker.get());
    --m_leases;
    const bool keep = !m_stopped && !worker->broken && --worker->documentsLeft > 0
                      && worker->deadline == m_settings.requestDeadline;
    if (keep)
        m_idle.push_back(std::move(worker));
    m_freed.notify_one();
    lock.unlock();
    // A discarded worker is killed and reaped here, outside the lock.
    worker.reset();
}

void PdfWorkerPool::shutdown()
{
    std::vector<std::unique_ptr<PdfWorker>> idle;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        idle.swap(m_idle);
        // Busy workers are only signalled: their conversions see the channel close at once,
        // fail, and reap them when they give them back.
        for (PdfWorker* worker : m_busy)
            worker->process->terminate();
        m_freed.notify_all();
    }
}

void PdfWorkerPool::restart()
{
    std::lock_guard lock(m_mutex);
    m_stopped = false;
}

int PdfWorkerPool::startedCount() const
{
    std::lock_guard lock(m_mutex);
    return m_started;
}
