#include "settings/settings_watcher.h"

#include "settings/settings_store.h"

#include <QFile>

#include <sqlite3.h>

SettingsWatcher::SettingsWatcher(std::chrono::milliseconds interval, const QString& path, QObject* parent)
    : QObject(parent)
    , m_path(path)
{
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &SettingsWatcher::check);
}

SettingsWatcher::~SettingsWatcher()
{
    if (m_db)
        sqlite3_close_v2(m_db);
}

void SettingsWatcher::start()
{
    if (m_path.isEmpty())
        m_path = SettingsStore::instance().path();
    // The version only means something relative to an earlier reading on the same
    // connection: take the baseline now.
    m_lastVersion = _dataVersion();
    m_timer.start();
}

void SettingsWatcher::stop()
{
    m_timer.stop();
}

std::optional<qint64> SettingsWatcher::_dataVersion()
{
    if (!m_db) {
        const QByteArray file = QFile::encodeName(m_path);
        // Read only and never creating the file: the store owns it.
        if (sqlite3_open_v2(file.constData(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(m_db);
            m_db = nullptr;
            return std::nullopt;
        }
        sqlite3_busy_timeout(m_db, 200);
    }
    sqlite3_stmt* stmt = nullptr;
    std::optional<qint64> version;
    if (sqlite3_prepare_v2(m_db, "PRAGMA data_version", -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
        version = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return version;
}

void SettingsWatcher::check()
{
    const std::optional<qint64> version = _dataVersion();
    if (!version || version == m_lastVersion)
        return;
    const bool first = !m_lastVersion.has_value();
    m_lastVersion = version;
    if (!first)
        emit changed();
}
