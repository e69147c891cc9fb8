#pragma once

#include <QFile>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

// One daily log file: <support folder>/<folder>/<base>_<year-month-day><extension>,
// opened for appending and buffered. Shared by the application, error, event and resource
// logs; each keeps its own instance and its own enabled flag where it has one.
//
// Every line is masked and cut (logging/log_sanitizer.h) before it is written. A file that
// reaches the size cap takes no more lines that day, only a note once an hour that lines
// are being dropped; files older than the retention are deleted when a day's file opens
// (at start-up and at each new day).
class DailyLogFile {
public:
    // Process-wide limits for every log file; settings "log_max_file_mb" and
    // "log_retention_days" applied at start-up.
    struct Limits {
        qint64 maxFileBytes = 50LL * 1024 * 1024;
        int retentionDays = 30;
    };
    static void setLimits(const Limits& limits);
    static Limits limits();

    DailyLogFile(QString baseName, QString extension, QString folderName);

    // File-name rules of the loggers' initialisation: a name without a dot, or whose only
    // dot is its first character, is the whole base name with ".log"; otherwise the last
    // dot splits base and extension. Blank names keep the current values.
    void configure(const QString& fileName, const QString& folderName);
    // Opens today's file in the support folder (creating the log folder). False with
    // `error` set on failure; the previous writer is closed either way.
    bool openToday(QString* error);
    // Makes sure today's file is open: a new day or a missing writer closes the old file
    // and opens the new one next to the current file (the support folder the first time).
    // True when a writer exists afterwards.
    bool rotate();
    // Appends the line and a line break to the open writer, if any.
    void append(const QString& line, bool flushNow);
    void flush();
    // Flushes and closes the writer and forgets it; the current file and day stay, so the
    // next rotation reopens the same file in append mode.
    void close();
    // Back to the defaults given at construction, closing the writer.
    void reset();

    QString logsDirectory() const;
    QString currentFile() const { return m_currentFile; }
    QString currentDay() const { return m_currentDay; }
    bool hasWriter() const { return m_writer != nullptr; }

private:
    QString pathFor(const QString& folder, const QString& day) const;
    bool openAt(const QString& path, QString* error);
    // Deletes this log's files in `folder` dated before the retention.
    void pruneOld(const QString& folder) const;

    QString m_defaultBase;
    QString m_defaultExtension;
    QString m_defaultFolder;
    QString m_baseName;
    QString m_extension;
    QString m_folderName;
    QString m_currentDay;
    QString m_currentFile;
    std::unique_ptr<QFile> m_writer;
    qint64 m_size = 0;
    std::optional<std::chrono::steady_clock::time_point> m_lastDropNote;
};
