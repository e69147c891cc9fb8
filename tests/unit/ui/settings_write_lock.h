#pragma once

#include "settings/settings_transaction.h"

#include <QString>

#include <sqlite3.h>

#include <chrono>

// Holds the write lock of a settings file from a second connection, as another process in
// the middle of a write would: the store's own writes wait for it and then fail (its
// transactions after `wait`). Readers are not blocked.
class SettingsWriteLock {
public:
    explicit SettingsWriteLock(const QString& path, std::chrono::milliseconds wait = std::chrono::milliseconds(200))
    {
        setSettingsTransactionWait(wait);
        if (sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
            m_held = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~SettingsWriteLock()
    {
        release();
        sqlite3_close(m_db);
        setSettingsTransactionWait(std::chrono::seconds(30));
    }
    SettingsWriteLock(const SettingsWriteLock&) = delete;
    SettingsWriteLock& operator=(const SettingsWriteLock&) = delete;

    bool held() const { return m_held; }
    void release()
    {
        if (m_held)
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        m_held = false;
    }

private:
    sqlite3* m_db = nullptr;
    bool m_held = false;
};
