#include "logging/daily_log_file.h"

#include "logging/log_flush.h"
#include "logging/timestamp.h"
#include "settings/support_folder.h"

#include "logging/log_sanitizer.h"

#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <atomic>

namespace {

std::atomic<qint64> g_maxFileBytes{DailyLogFile::Limits{}.maxFileBytes};
std::atomic<int> g_retentionDays{DailyLogFile::Limits{}.retentionDays};

// Room kept below the cap for the hourly notes about dropped lines.
constexpr qint64 kNoteReserve = 8 * 1024;

} // namespace

void DailyLogFile::setLimits(const Limits& limits)
{
    g_maxFileBytes = limits.maxFileBytes;
    g_retentionDays = limits.retentionDays;
}

DailyLogFile::Limits DailyLogFile::limits()
{
    return Limits{g_maxFileBytes.load(), g_retentionDays.load()};
}

DailyLogFile::DailyLogFile(QString baseName, QString extension, QString folderName)
    : m_defaultBase(std::move(baseName))
    , m_defaultExtension(std::move(extension))
    , m_defaultFolder(std::move(folderName))
    , m_baseName(m_defaultBase)
    , m_extension(m_defaultExtension)
    , m_folderName(m_defaultFolder)
{
}

void DailyLogFile::configure(const QString& fileName, const QString& folderName)
{
    const QString name = fileName.trimmed();
    if (!name.isEmpty()) {
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot <= 0) {
            m_baseName = name;
            m_extension = QStringLiteral(".log");
        } else {
            m_baseName = name.left(dot);
            m_extension = name.mid(dot);
        }
    }
    const QString folder = folderName.trimmed();
    if (!folder.isEmpty())
        m_folderName = folder;
}

QString DailyLogFile::logsDirectory() const
{
    return supportFolder() + QLatin1Char('/') + m_folderName;
}

QString DailyLogFile::pathFor(const QString& folder, const QString& day) const
{
    return folder + QLatin1Char('/') + m_baseName + QLatin1Char('_') + day + m_extension;
}

bool DailyLogFile::openAt(const QString& path, QString* error)
{
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (error)
            *error = QStringLiteral("cannot open %1: %2").arg(path, file->errorString());
        return false;
    }
    m_currentFile = path;
    m_size = file->size();
    m_lastDropNote.reset();
    m_writer = std::move(file);
    return true;
}

void DailyLogFile::pruneOld(const QString& folder) const
{
    const int days = g_retentionDays.load();
    if (days <= 0)
        return;
    const QDate today = QDate::fromString(todayString(), QStringLiteral("yyyy-MM-dd"));
    if (!today.isValid())
        return;
    const QDate oldestKept = today.addDays(-days);
    const QRegularExpression name(QLatin1Char('^') + QRegularExpression::escape(m_baseName)
                                  + QStringLiteral(R"(_(\d{4}-\d{2}-\d{2}))") + QRegularExpression::escape(m_extension)
                                  + QLatin1Char('$'));
    QDir dir(folder);
    for (const QString& file : dir.entryList(QDir::Files)) {
        const QRegularExpressionMatch m = name.match(file);
        if (!m.hasMatch())
            continue;
        const QDate day = QDate::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd"));
        if (day.isValid() && day < oldestKept)
            dir.remove(file);
    }
}

bool DailyLogFile::openToday(QString* error)
{
    close();
    const QString folder = logsDirectory();
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("cannot create folder %1").arg(folder);
        return false;
    }
    m_currentDay = todayString();
    pruneOld(folder);
    return openAt(pathFor(folder, m_currentDay), error);
}

bool DailyLogFile::rotate()
{
    const QString today = todayString();
    if (today == m_currentDay && m_writer && !m_currentFile.isEmpty())
        return true;
    m_currentDay = today;
    close();
    QString folder;
    if (m_currentFile.isEmpty()) {
        folder = logsDirectory();
        if (!QDir().mkpath(folder))
            return false;
    } else {
        // Someone may have emptied the logs folder (log clean-up); make it again rather
        // than lose every entry until the next start.
        folder = QFileInfo(m_currentFile).absolutePath();
        QDir().mkpath(folder);
    }
    pruneOld(folder);
    return openAt(pathFor(folder, today), nullptr);
}

void DailyLogFile::append(const QString& line, bool flushNow)
{
    if (!m_writer)
        return;
    QByteArray bytes = logsafe::line(line).toUtf8();
    bytes.append('\n');
    const qint64 cap = g_maxFileBytes.load();
    if (cap > 0 && m_size + bytes.size() > cap - kNoteReserve) {
        // Full for today. Say so once an hour, inside the cap, and drop the line.
        const auto now = std::chrono::steady_clock::now();
        if (m_lastDropNote && now - *m_lastDropNote < std::chrono::hours(1))
            return;
        const QByteArray note = (QLatin1Char('[') + isoTimestamp() + QStringLiteral("][WARN][logger] Arquivo de log no limite de ")
                                 + QString::number(cap / (1024 * 1024)) + QStringLiteral(" MB; linhas descartadas até o próximo dia\n"))
                                    .toUtf8();
        if (m_size + note.size() > cap)
            return;
        m_lastDropNote = now;
        bytes = note;
        flushNow = true;
    }
    m_writer->write(bytes);
    m_size += bytes.size();
    if (flushNow)
        m_writer->flush();
    else
        logflush::lineBuffered();
}

void DailyLogFile::flush()
{
    if (m_writer)
        m_writer->flush();
}

void DailyLogFile::close()
{
    if (!m_writer)
        return;
    m_writer->flush();
    m_writer->close();
    m_writer.reset();
}

void DailyLogFile::reset()
{
    close();
    m_baseName = m_defaultBase;
    m_extension = m_defaultExtension;
    m_folderName = m_defaultFolder;
    m_currentDay.clear();
    m_currentFile.clear();
}
