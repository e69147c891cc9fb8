#include "logging/app_logger.h"

#include "logging/daily_log_file.h"
#include "logging/error_logger.h"
#include "logging/log_output.h"
#include "logging/timestamp.h"
#include "logging/settings_report.h"
#include "settings/settings_store.h"

#include <QDir>
#include <QHash>

#include <mutex>

AppLogLevel AppLogger::minConsoleLevel = AppLogLevel::debug;
AppLogLevel AppLogger::minFileLevel = AppLogLevel::info;

namespace {

struct LoggerState {
    std::mutex mutex;
    QHash<QString, AppLogLevel> fileLevels;
    QHash<QString, std::chrono::milliseconds> throttles;
    QHash<QString, std::chrono::system_clock::time_point> lastEntryTimes;
    bool fileEnabled = false;
    // Set once initFileLogging ran: flush() may then reopen a file after a failed
    // rotation, but never starts file logging on its own.
    bool configured = false;
    DailyLogFile file{QStringLiteral("brevindo"), QStringLiteral(".log"), QStringLiteral("logs")};
};

LoggerState& state()
{
    static LoggerState s;
    return s;
}

const char* levelName(AppLogLevel level)
{
    switch (level) {
    case AppLogLevel::debug: return "DEBUG";
    case AppLogLevel::info: return "INFO";
    case AppLogLevel::warn: return "WARN";
    case AppLogLevel::error: return "ERROR";
    }
    return "INFO";
}

QString formatEntry(AppLogLevel level, const QString& category, const QString& message)
{
    return QStringLiteral("[%1][%2][%3] ").arg(isoTimestamp(), QLatin1String(levelName(level)), category) + message;
}

// Debug and info entries only. The throttle is per category and runs before the level
// checks, so an entry printed nowhere still uses up the category's window.
bool passesThrottle(LoggerState& s, const QString& category)
{
    const auto throttle = s.throttles.constFind(category);
    if (throttle == s.throttles.cend() || throttle->count() <= 0)
        return true;
    const auto now = logNow();
    const auto last = s.lastEntryTimes.constFind(category);
    if (last != s.lastEntryTimes.cend()) {
        const auto elapsed = now - *last;
        // A clock set back must not silence the category until it catches up again.
        if (elapsed >= decltype(elapsed)::zero() && elapsed < *throttle)
            return false;
    }
    s.lastEntryTimes.insert(category, now);
    return true;
}

bool passesFile(const LoggerState& s, AppLogLevel level, const QString& category)
{
    if (!s.fileEnabled)
        return false;
    if (level == AppLogLevel::error)
        return true;
    return level >= s.fileLevels.value(category, AppLogger::minFileLevel);
}

void writeToFile(LoggerState& s, const QString& line, bool flushNow)
{
    if (!s.fileEnabled)
        return;
    if (!s.file.rotate()) {
        s.fileEnabled = false;
        return;
    }
    s.file.append(line, flushNow);
}

void emitEntry(AppLogLevel level, const QString& message, const QString& category, bool throttled)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (throttled && !passesThrottle(s, category))
        return;
    const bool toConsole = level >= AppLogger::minConsoleLevel;
    const bool toFile = passesFile(s, level, category);
    if (!toConsole && !toFile)
        return;
    const QString line = formatEntry(level, category, message);
    if (toConsole)
        printConsoleLine(line);
    if (toFile)
        writeToFile(s, line, false);
}

} // namespace

void reportSettingsStoreToAppLog(SettingsStore::LogLevel level, const QString& message, const std::optional<QString>& error)
{
    const QString category = QStringLiteral("settings");
    switch (level) {
    case SettingsStore::LogLevel::Info: AppLogger::i(message, category); break;
    case SettingsStore::LogLevel::Warn: AppLogger::w(error ? message + QStringLiteral(" :: ") + *error : message, category); break;
    case SettingsStore::LogLevel::Error: AppLogger::e(message, error, category); break;
    }
}

void AppLogger::d(const QString& message, const QString& category)
{
    emitEntry(AppLogLevel::debug, message, category, true);
}

void AppLogger::i(const QString& message, const QString& category)
{
    emitEntry(AppLogLevel::info, message, category, true);
}

void AppLogger::w(const QString& message, const QString& category)
{
    emitEntry(AppLogLevel::warn, message, category, false);
}

void AppLogger::e(const QString& message, const std::optional<QString>& error, const QString& category,
                  const std::optional<QString>& stackTrace)
{
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        const QString errorText = error ? *error : QStringLiteral("unknown error");
        QStringList lines{formatEntry(AppLogLevel::error, category, message + QStringLiteral(" :: ") + errorText)};
        if (stackTrace)
            lines << formatEntry(AppLogLevel::error, category, QStringLiteral("StackTrace: ") + *stackTrace);
        const bool toConsole = AppLogLevel::error >= minConsoleLevel;
        for (const QString& line : lines) {
            if (toConsole)
                printConsoleLine(line);
            if (passesFile(s, AppLogLevel::error, category))
                writeToFile(s, line, true);
        }
    }
    ErrorLogger::logError(category, error, message, stackTrace);
}

void AppLogger::initFileLogging(const QString& fileName, const QString& folderName)
{
    QString path;
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        s.configured = true;
        s.file.configure(fileName, folderName);
        QString error;
        if (!s.file.openToday(&error)) {
            s.fileEnabled = false;
            const QString stamp = isoTimestamp();
            printConsoleLine(QStringLiteral("[%1][ERROR][logger] Failed to init file logging :: %2").arg(stamp, error));
            printConsoleLine(QStringLiteral("[%1][ERROR][logger] StackTrace: AppLogger::initFileLogging").arg(stamp));
            return;
        }
        s.fileEnabled = true;
        path = s.file.currentFile();
    }
    i(QStringLiteral("File logging initialized at ") + path, QStringLiteral("logger"));
}

void AppLogger::setCategoryFileLevel(const QString& category, AppLogLevel level)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.fileLevels.insert(category, level);
}

void AppLogger::setCategoryThrottle(const QString& category, std::chrono::milliseconds throttle)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.throttles.insert(category, throttle);
}

void AppLogger::flush()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.configured)
        return;
    // Also the way back after a failed rotation: a file that opens again re-enables writing.
    s.fileEnabled = s.file.rotate();
    s.file.flush();
}

void AppLogger::dispose()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.close();
}

QString AppLogger::getLogsDirectory()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    const QString folder = s.file.logsDirectory();
    QDir().mkpath(folder);
    return folder;
}

QString AppLogger::currentFilePath()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.file.currentFile();
}

bool AppLogger::fileEnabled()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.fileEnabled;
}

void AppLogger::resetForTests()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.reset();
    s.fileLevels.clear();
    s.throttles.clear();
    s.lastEntryTimes.clear();
    s.fileEnabled = false;
    s.configured = false;
    minConsoleLevel = AppLogLevel::debug;
    minFileLevel = AppLogLevel::info;
}
