#include "logging/daily_log_file.h"

#include "logging/log_flush.h"
#include "logging/timestamp.h"
#include "settings/support_folder.h"

#include <QDir>
#include <QFileInfo>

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
    m_writer = std::move(file);
    return true;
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
    return openAt(pathFor(folder, today), nullptr);
}

void DailyLogFile::append(const QString& line, bool flushNow)
{
    if (!m_writer)
        return;
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    m_writer->write(bytes);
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
