#include "settings/settings_store.h"

#include "settings/support_folder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// A short wait for a lock held by another process (the command line writing a key while
// the agent runs): long enough for a normal write to finish, short enough not to freeze
// the event loop for long.
constexpr int kBusyTimeoutMs = 2000;

SettingsStore::LogHook& hookSlot()
{
    static SettingsStore::LogHook hook;
    return hook;
}

void report(SettingsStore::LogLevel level, const QString& message, const std::optional<QString>& error = std::nullopt)
{
    if (const auto& hook = hookSlot()) {
        hook(level, message, error);
        return;
    }
    const char* tag = level == SettingsStore::LogLevel::Error ? "ERROR" : level == SettingsStore::LogLevel::Warn ? "WARN" : "INFO";
    QString line = QStringLiteral("[%1][settings] %2").arg(QLatin1String(tag), message);
    if (error)
        line += QStringLiteral(" :: ") + *error;
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

const char* typeName(SettingsStore::Type type)
{
    switch (type) {
    case SettingsStore::Type::Text: return "text";
    case SettingsStore::Type::Bool: return "bool";
    case SettingsStore::Type::Int: return "int";
    }
    return "text";
}

std::optional<SettingsStore::Type> typeFromName(const QByteArray& name)
{
    if (name == "text")
        return SettingsStore::Type::Text;
    if (name == "bool")
        return SettingsStore::Type::Bool;
    if (name == "int")
        return SettingsStore::Type::Int;
    return std::nullopt;
}

bool isCorruption(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

bool isLock(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Finalises a prepared statement on every path out of a scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return rc == SQLITE_OK && stmt; }
    void bindText(int index, const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    void bindInt(int index, qint64 value) { sqlite3_bind_int64(stmt, index, value); }
    int step() { return rc = sqlite3_step(stmt); }
    QByteArray columnBytes(int index) const
    {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
        return QByteArray(data, sqlite3_column_bytes(stmt, index));
    }
    qint64 columnInt(int index) const { return sqlite3_column_int64(stmt, index); }

    sqlite3_stmt* stmt = nullptr;
    int rc = SQLITE_OK;
};

} // namespace

// Numbers the writes and openings of every store in the process, so that a stamp taken from
// one store (or before a reopening) never equals a later one by chance.
std::atomic<qint64> g_localChanges{0};

struct SettingsStore::Impl {
    QString path;
    sqlite3* db = nullptr;
    sqlite3_stmt* dataVersion = nullptr; // prepared once per connection
    qint64 localChange = 0;
    bool ready = false;
    bool lockReported = false;
    mutable std::mutex mutex;

    QString lastError() const { return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no database"); }

    // This connection's own commits do not move SQLite's data version: they move this.
    void changedHere() { localChange = ++g_localChanges; }

    void closeDb()
    {
        sqlite3_finalize(dataVersion);
        dataVersion = nullptr;
        if (db)
            sqlite3_close_v2(db);
        db = nullptr;
        ready = false;
        changedHere();
    }

    // Opens the file and makes sure it is a settings database; answers the SQLite code
    // of the first failing step.
    int openAndPrepare()
    {
        closeDb();
        const QByteArray file = QFile::encodeName(path);
        int rc = sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK)
            return rc;
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // WAL lets the command line read while the agent writes; a file system that cannot
        // do it keeps the default journal, which is fine for a handful of keys.
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (isCorruption(rc) || isLock(rc))
            return rc;
        rc = sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS settings ("
                          " key TEXT PRIMARY KEY NOT NULL,"
                          " type TEXT NOT NULL,"
                          " value NOT NULL)",
                          nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return rc;
        Statement check(db, "PRAGMA quick_check");
        if (!check.ok())
            return check.rc;
        rc = check.step();
        if (rc != SQLITE_ROW)
            return rc;
        if (check.columnBytes(0) != "ok")
            return SQLITE_CORRUPT;
        ready = true;
        return SQLITE_OK;
    }

    // Moves a broken database (and its journal) aside so that nothing is lost, then
    // starts a new one in its place.
    void recoverFromCorruption(const QString& reason)
    {
        closeDb();
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString aside = path + QStringLiteral(".corrupt-") + stamp;
        for (int n = 2; QFileInfo::exists(aside); ++n)
            aside = path + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);
        if (!QFile::rename(path, aside)) {
            report(LogLevel::Error,
                   QStringLiteral("Settings database %1 is unreadable and could not be moved aside; settings are unavailable").arg(path),
                   reason);
            return;
        }
        // The write-ahead log belongs to the broken file: it goes with it, and the shared
        // memory index is only a cache.
        if (QFileInfo::exists(path + QStringLiteral("-wal")))
            QFile::rename(path + QStringLiteral("-wal"), aside + QStringLiteral("-wal"));
        QFile::remove(path + QStringLiteral("-shm"));
        report(LogLevel::Error,
               QStringLiteral("Settings database %1 is corrupt; kept it as %2 and started a new one").arg(path, aside),
               reason);
        const int rc = openAndPrepare();
        if (rc != SQLITE_OK) {
            report(LogLevel::Error, QStringLiteral("Could not create a new settings database at %1").arg(path), lastError());
            closeDb();
        }
    }

    // Called before every operation with the mutex held: opens the database on first use
    // and retries after a lock or a failure, so that a lock held at start-up does not
    // leave the settings unavailable for the whole run.
    bool ensureReady()
    {
        if (ready)
            return true;
        QDir().mkpath(QFileInfo(path).absolutePath());
        const int rc = openAndPrepare();
        if (rc == SQLITE_OK) {
            if (lockReported)
                report(LogLevel::Info, QStringLiteral("Settings database %1 is available again").arg(path));
            lockReported = false;
            return true;
        }
        const QString reason = lastError();
        if (isCorruption(rc)) {
            recoverFromCorruption(reason);
            return ready;
        }
        closeDb();
        if (!lockReported) {
            lockReported = true;
            if (isLock(rc))
                report(LogLevel::Warn,
                       QStringLiteral("Settings database %1 is locked by another process; settings are unavailable until it is released").arg(path),
                       reason);
            else
                report(LogLevel::Error, QStringLiteral("Could not open settings database %1").arg(path), reason);
        }
        return false;
    }

    struct Row {
        Type type;
        QByteArray text;
        qint64 number = 0;
    };

    std::optional<Row> read(const QString& key)
    {
        if (!ensureReady())
            return std::nullopt;
        Statement st(db, "SELECT type, value FROM settings WHERE key = ?1");
        if (!st.ok()) {
            report(LogLevel::Error, QStringLiteral("Could not read setting \"%1\"").arg(key), lastError());
            return std::nullopt;
        }
        st.bindText(1, key);
        const int rc = st.step();
        if (rc == SQLITE_DONE)
            return std::nullopt;
        if (rc != SQLITE_ROW) {
            report(LogLevel::Error, QStringLiteral("Could not read setting \"%1\"").arg(key), lastError());
            return std::nullopt;
        }
        const auto type = typeFromName(st.columnBytes(0));
        if (!type)
            return std::nullopt;
        Row row{*type, {}, 0};
        if (*type == Type::Text)
            row.text = st.columnBytes(1);
        else
            row.number = st.columnInt(1);
        return row;
    }

    bool write(const QString& key, Type type, const QString* text, qint64 number)
    {
        if (!ensureReady())
            return false;
        changedHere();
        Statement st(db, "INSERT INTO settings (key, type, value) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT(key) DO UPDATE SET type = excluded.type, value = excluded.value");
        if (!st.ok()) {
            report(LogLevel::Error, QStringLiteral("Could not save setting \"%1\"").arg(key), lastError());
            return false;
        }
        st.bindText(1, key);
        st.bindText(2, QLatin1String(typeName(type)));
        if (text)
            st.bindText(3, *text);
        else
            st.bindInt(3, number);
        if (st.step() != SQLITE_DONE) {
            report(LogLevel::Error, QStringLiteral("Could not save setting \"%1\"").arg(key), lastError());
            return false;
        }
        return true;
    }

    bool execute(const char* sql, const QString* key, const QString& what)
    {
        if (!ensureReady())
            return false;
        changedHere();
        Statement st(db, sql);
        if (!st.ok()) {
            report(LogLevel::Error, what, lastError());
            return false;
        }
        if (key)
            st.bindText(1, *key);
        if (st.step() != SQLITE_DONE) {
            report(LogLevel::Error, what, lastError());
            return false;
        }
        return true;
    }
};

namespace {

std::unique_ptr<SettingsStore>& sharedStore()
{
    static std::unique_ptr<SettingsStore> store;
    return store;
}

std::mutex& sharedMutex()
{
    static std::mutex m;
    return m;
}

} // namespace

SettingsStore& SettingsStore::instance()
{
    std::lock_guard lock(sharedMutex());
    auto& store = sharedStore();
    if (!store)
        store = std::make_unique<SettingsStore>(supportFolder() + QStringLiteral("/settings.db"));
    return *store;
}

void SettingsStore::resetInstance()
{
    std::lock_guard lock(sharedMutex());
    sharedStore().reset();
}

void SettingsStore::setLogHook(LogHook hook)
{
    hookSlot() = std::move(hook);
}

SettingsStore::LogHook SettingsStore::logHook()
{
    return hookSlot();
}

SettingsStore::SettingsStore(const QString& path)
    : d(std::make_unique<Impl>())
{
    d->path = path;
    std::lock_guard lock(d->mutex);
    d->ensureReady();
}

SettingsStore::~SettingsStore()
{
    std::lock_guard lock(d->mutex);
    d->closeDb();
}

std::optional<QString> SettingsStore::getString(const QString& key) const
{
    std::lock_guard lock(d->mutex);
    const auto row = d->read(key);
    if (!row || row->type != Type::Text)
        return std::nullopt;
    return QString::fromUtf8(row->text);
}

std::optional<bool> SettingsStore::getBool(const QString& key) const
{
    std::lock_guard lock(d->mutex);
    const auto row = d->read(key);
    if (!row || row->type != Type::Bool)
        return std::nullopt;
    return row->number != 0;
}

std::optional<qint64> SettingsStore::getInt(const QString& key) const
{
    std::lock_guard lock(d->mutex);
    const auto row = d->read(key);
    if (!row || row->type != Type::Int)
        return std::nullopt;
    return row->number;
}

bool SettingsStore::setString(const QString& key, const QString& value)
{
    std::lock_guard lock(d->mutex);
    return d->write(key, Type::Text, &value, 0);
}

bool SettingsStore::setBool(const QString& key, bool value)
{
    std::lock_guard lock(d->mutex);
    return d->write(key, Type::Bool, nullptr, value ? 1 : 0);
}

bool SettingsStore::setInt(const QString& key, qint64 value)
{
    std::lock_guard lock(d->mutex);
    return d->write(key, Type::Int, nullptr, value);
}

bool SettingsStore::remove(const QString& key)
{
    std::lock_guard lock(d->mutex);
    return d->execute("DELETE FROM settings WHERE key = ?1", &key, QStringLiteral("Could not remove setting \"%1\"").arg(key));
}

bool SettingsStore::clear()
{
    std::lock_guard lock(d->mutex);
    return d->execute("DELETE FROM settings", nullptr, QStringLiteral("Could not clear the settings"));
}

bool SettingsStore::contains(const QString& key) const
{
    std::lock_guard lock(d->mutex);
    return d->read(key).has_value();
}

std::optional<SettingsStore::Type> SettingsStore::typeOf(const QString& key) const
{
    std::lock_guard lock(d->mutex);
    const auto row = d->read(key);
    if (!row)
        return std::nullopt;
    return row->type;
}

QStringList SettingsStore::keys() const
{
    std::lock_guard lock(d->mutex);
    QStringList result;
    if (!d->ensureReady())
        return result;
    Statement st(d->db, "SELECT key FROM settings ORDER BY key");
    if (!st.ok())
        return result;
    while (st.step() == SQLITE_ROW)
        result << QString::fromUtf8(st.columnBytes(0));
    return result;
}

QString SettingsStore::path() const
{
    return d->path;
}

bool SettingsStore::isOpen() const
{
    std::lock_guard lock(d->mutex);
    return d->ready;
}

std::optional<SettingsStore::Version> SettingsStore::version() const
{
    std::lock_guard lock(d->mutex);
    if (!d->ensureReady())
        return std::nullopt;
    if (!d->dataVersion && sqlite3_prepare_v3(d->db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &d->dataVersion, nullptr) != SQLITE_OK) {
        sqlite3_finalize(d->dataVersion);
        d->dataVersion = nullptr;
        return std::nullopt;
    }
    std::optional<Version> version;
    if (sqlite3_step(d->dataVersion) == SQLITE_ROW)
        version = Version{sqlite3_column_int64(d->dataVersion, 0), d->localChange};
    sqlite3_reset(d->dataVersion);
    return version;
}
