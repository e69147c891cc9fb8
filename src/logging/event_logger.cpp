#include "logging/event_logger.h"

#include "logging/daily_log_file.h"
#include "logging/timestamp.h"

#include <mutex>

namespace {

struct EventLogState {
    std::mutex mutex;
    DailyLogFile file{QStringLiteral("brevindo_events"), QStringLiteral(".log"), QStringLiteral("logs")};
};

EventLogState& state()
{
    static EventLogState s;
    return s;
}

} // namespace

void EventLogger::initFileLogging()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.configure(QStringLiteral("brevindo_events.log"), QStringLiteral("logs"));
    s.file.openToday(nullptr);
}

QString EventLogger::formatLine(const QString& requestId, const QString& method, qint64 timeMs, int status, const QString& uri,
                                std::optional<qint64> len)
{
    QString line = QStringLiteral("[%1][EVENT][endpoint] %2 %3 status=%4 time_ms=%5")
                       .arg(isoTimestamp(), method, uri, QString::number(status), QString::number(timeMs));
    if (len)
        line += QStringLiteral(" len=") + QString::number(*len);
    line += QStringLiteral(" id=") + requestId;
    return line;
}

void EventLogger::endpoint(const QString& requestId, const QString& method, qint64 timeMs, int status, const QString& uri,
                           std::optional<qint64> len)
{
    try {
        const QString line = formatLine(requestId, method, timeMs, status, uri, len);
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (s.file.rotate())
            s.file.append(line, false);
    } catch (...) {
        // An endpoint event is worth less than the request it describes.
    }
}

void EventLogger::flush()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.flush();
}

void EventLogger::dispose()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.close();
}

QString EventLogger::currentFilePath()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.file.currentFile();
}

void EventLogger::resetForTests()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.reset();
}
