#pragma once

#include "settings/settings_store.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

struct sqlite3;

// The settings file as seen inside one write transaction (see updateSettings()). Same
// typed values as SettingsStore.
class SettingsTransaction {
public:
    std::optional<QString> getString(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<SettingsStore::Type> typeOf(const QString& key) const;
    bool setString(const QString& key, const QString& value);
    bool remove(const QString& key);

private:
    friend bool updateSettings(const SettingsStore&, const std::function<bool(SettingsTransaction&)>&);
    explicit SettingsTransaction(sqlite3* db) : m_db(db) {}
    sqlite3* m_db;
};

// One read-modify-write of stored values that no other process (or thread) can interleave
// with: `change` runs inside a write transaction on the store's file (BEGIN IMMEDIATE,
// waited for while another writer holds it) and reads the values afresh through the
// transaction; its writes are committed together when it returns true, rolled back when it
// returns false or throws (the exception then propagates). False when the transaction could
// not be started or committed (reported through the store's log hook), or `change` declined.
//
// `change` must be quick and must not wait on anything else (no network): the file stays
// locked for writers while it runs.
bool updateSettings(const SettingsStore& store, const std::function<bool(SettingsTransaction&)>& change);

// How long updateSettings() waits for another writer to let go: 30 s by default, long
// enough for a set-up script running many commands at once. Tests shorten it.
void setSettingsTransactionWait(std::chrono::milliseconds wait);
