#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

struct sqlite3;

// Typed key-value settings in one SQLite file in the support folder. One table,
// key -> (type, value); types are text, bool and int. Reads of a key stored with
// another type answer std::nullopt.
class SettingsStore {
public:
    enum class Type { Text, Bool, Int };

    // The process-wide store on <support folder>/settings.db, opened on first use.
    static SettingsStore& instance();
    // Tests: drop the process-wide store so the next instance() opens anew
    // (for example after APPDATA changed).
    static void resetInstance();

    explicit SettingsStore(const QString& path);
    ~SettingsStore();
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    bool setString(const QString& key, const QString& value);
    bool setBool(const QString& key, bool value);
    bool setInt(const QString& key, qint64 value);
    bool remove(const QString& key);
    bool clear();
    bool contains(const QString& key) const;
    std::optional<Type> typeOf(const QString& key) const;
    QStringList keys() const;

    QString path() const;
    bool isOpen() const;

    // A stamp of the stored values: two equal stamps mean nothing was committed in between,
    // through this store or by any other connection or process. One cheap query instead of
    // reading values again, for callers that keep what they read. Absent when the file
    // cannot be read; callers then read the values as usual.
    struct Version {
        qint64 file = 0;  // SQLite's data version: commits by other connections
        qint64 local = 0; // writes and openings through this store, unique in the process
        bool operator==(const Version&) const = default;
    };
    std::optional<Version> version() const;

    // Where the store reports trouble (corrupt or locked file, failed writes). The
    // settings module sits below logging, so logging installs itself here; without a
    // hook the lines go to standard error.
    enum class LogLevel { Info, Warn, Error };
    using LogHook = std::function<void(LogLevel level, const QString& message, const std::optional<QString>& error)>;
    static void setLogHook(LogHook hook);
    static LogHook logHook();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
