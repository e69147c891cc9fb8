#pragma once

#include <QString>

// Daily resource-usage log (brevindo_resources_<day>.log), written by the resource
// monitor. Writes only while enabled, that is after a successful initFileLogging.
class ResourceLogger {
public:
    // True when the file opened (the log is then enabled).
    static bool initFileLogging();
    static QString formatLine(const QString& label, qint64 rssBytes);
    static void logLine(const QString& text);
    static void flush();
    static void dispose();

    static bool enabled();
    static QString currentFilePath();
    static void resetForTests();
};
