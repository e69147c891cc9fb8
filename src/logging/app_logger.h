#pragma once

#include <QString>

#include <chrono>
#include <optional>

enum class AppLogLevel { debug = 0, info = 1, warn = 2, error = 3 };

// The program's one application log: console plus a daily file in the support folder.
// All operations are static and never throw. File writes are synchronous on the
// calling thread but buffered; only error entries are flushed at once.
class AppLogger {
public:
    static void d(const QString& message, const QString& category);
    static void i(const QString& message, const QString& category);
    static void w(const QString& message, const QString& category = QStringLiteral("app"));
    // `error` is the error object's text (std::nullopt: "unknown error").
    static void e(const QString& message, const std::optional<QString>& error, const QString& category,
                  const std::optional<QString>& stackTrace = std::nullopt);

    static void initFileLogging(const QString& fileName = QStringLiteral("brevindo.log"),
                                const QString& folderName = QStringLiteral("logs"));
    static void setCategoryFileLevel(const QString& category, AppLogLevel level);
    static void setCategoryThrottle(const QString& category, std::chrono::milliseconds throttle);
    static void flush();
    static void dispose();
    static QString getLogsDirectory();

    static AppLogLevel minConsoleLevel;
    static AppLogLevel minFileLevel;

    // Path of the open daily file (empty when none); for diagnostics and tests.
    static QString currentFilePath();
    static bool fileEnabled();
    // Back to the initial state (no file, no category levels or throttles); tests only.
    static void resetForTests();
};
