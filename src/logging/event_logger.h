#pragma once

#include <QString>

#include <optional>

// Daily endpoint-event log (brevindo_events_<day>.log): one line per handled HTTP
// request. Opens lazily on the first write; never throws; lines stay buffered.
class EventLogger {
public:
    static void initFileLogging();
    static void endpoint(const QString& requestId, const QString& method, qint64 timeMs, int status, const QString& uri,
                         std::optional<qint64> len = std::nullopt);
    static QString formatLine(const QString& requestId, const QString& method, qint64 timeMs, int status, const QString& uri,
                              std::optional<qint64> len = std::nullopt);

    static void flush();
    static void dispose();
    static QString currentFilePath();
    static void resetForTests();
};
