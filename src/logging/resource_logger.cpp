#include "logging/resource_logger.h"

#include "logging/daily_log_file.h"
#include "logging/timestamp.h"

#include <mutex>

namespace {

struct ResourceLogState {
    std::mutex mutex;
    bool enabled = false;
    DailyLogFile file{QStringLiteral("brevindo_resources"), QStringLiteral(".log"), QStringLiteral("logs")};
};

ResourceLogState& state()
{
    static ResourceLogState s;
    return s;
}

} // namespace

bool ResourceLogger::initFileLogging()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.configure(QStringLiteral("brevindo_resources.log"), QStringLiteral("logs"));
    s.enabled = s.file.openToday(nullptr);
    return s.enabled;
}

QString ResourceLogger::formatLine(const QString& label, qint64 rssBytes)
{
    const double rssMb = double(rssBytes) / 1048576.0;
    return QStringLiteral("[%1][RESOURCE] label=%2 rss_mb=%3 mem_total_mb=na mem_avail_mb=na cpu_pct=na sys_cpu_pct=na")
        .arg(isoTimestamp(), label, QString::number(rssMb, 'f', 2));
}

void ResourceLogger::logLine(const QString& text)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.enabled)
        return;
    s.enabled = s.file.rotate();
    if (s.enabled)
        s.file.append(text, false);
}

void ResourceLogger::flush()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.flush();
}

void ResourceLogger::dispose()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.close();
}

bool ResourceLogger::enabled()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.enabled;
}

QString ResourceLogger::currentFilePath()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.file.currentFile();
}

void ResourceLogger::resetForTests()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.reset();
    s.enabled = false;
}
