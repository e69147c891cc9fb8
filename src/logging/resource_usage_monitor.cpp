#include "logging/resource_usage_monitor.h"

#include "logging/app_logger.h"
#include "logging/resource_logger.h"

#include <QCoreApplication>
#include <QFile>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <exception>

#if defined(Q_OS_LINUX)
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <windows.h>
#include <psapi.h>
#endif

namespace {

constexpr std::chrono::milliseconds kDefaultInterval{10000};

struct MonitorState {
    QPointer<QTimer> timer;
    std::chrono::milliseconds interval = kDefaultInterval;
    std::chrono::milliseconds testInterval{0};
    ResourceUsageMonitor::LabelProvider labelProvider;
};

MonitorState& state()
{
    static MonitorState s;
    return s;
}

} // namespace

qint64 ResourceUsageMonitor::currentResidentBytes()
{
#if defined(Q_OS_LINUX)
    // statm: total program size, then resident pages.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
    if (fields.size() < 2)
        return -1;
    bool ok = false;
    const qint64 pages = fields.at(1).toLongLong(&ok);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (!ok || pageSize <= 0)
        return -1;
    return pages * pageSize;
#elif defined(Q_OS_WIN)
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return -1;
    return qint64(counters.WorkingSetSize);
#else
    return -1;
#endif
}

void ResourceUsageMonitor::sampleNow()
{
    try {
        auto& s = state();
        QString label;
        if (s.labelProvider)
            label = s.labelProvider();
        if (label.isEmpty())
            label = QStringLiteral("unknown");
        const qint64 rss = currentResidentBytes();
        ResourceLogger::logLine(ResourceLogger::formatLine(label, rss < 0 ? 0 : rss));
    } catch (const std::exception& ex) {
        AppLogger::e(QStringLiteral("Resource sample failed"), QString::fromUtf8(ex.what()), QStringLiteral("resource"));
    } catch (...) {
        AppLogger::e(QStringLiteral("Resource sample failed"), std::nullopt, QStringLiteral("resource"));
    }
}

void ResourceUsageMonitor::start(LabelProvider labelProvider)
{
    auto& s = state();
    if (s.timer)
        return;
    s.interval = s.testInterval.count() > 0 ? s.testInterval : kDefaultInterval;
    s.labelProvider = std::move(labelProvider);
    ResourceLogger::initFileLogging();
    // Parented to the application so that a monitor never stopped goes away with it.
    QObject* parent = nullptr;
    if (auto* app = QCoreApplication::instance(); app && app->thread() == QThread::currentThread())
        parent = app;
    auto* timer = new QTimer(parent);
    timer->setInterval(s.interval);
    QObject::connect(timer, &QTimer::timeout, [] { sampleNow(); });
    timer->start();
    s.timer = timer;
}

void ResourceUsageMonitor::stop()
{
    auto& s = state();
    if (s.timer) {
        s.timer->stop();
        delete s.timer.data();
    }
    s.timer = nullptr;
    ResourceLogger::dispose();
}

bool ResourceUsageMonitor::isRunning()
{
    return !state().timer.isNull();
}

std::chrono::milliseconds ResourceUsageMonitor::interval()
{
    return state().interval;
}

void ResourceUsageMonitor::setIntervalForTests(std::chrono::milliseconds interval)
{
    state().testInterval = interval;
}
