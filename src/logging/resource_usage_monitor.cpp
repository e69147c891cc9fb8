#include "logging/resource_usage_monitor.h"

#include "logging/app_logger.h"
#include "logging/exception_text.h"
#include "logging/resource_logger.h"
#include "platform/process_memory.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <exception>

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
    return platform::residentMemoryBytes();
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
        AppLogger::e(QStringLiteral("Resource sample failed"), exceptionText(ex), QStringLiteral("resource"));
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
