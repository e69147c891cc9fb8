#include "settings/settings_transaction.h"

#include <QFile>

#include <sqlite3.h>

#include <atomic>
#include <thread>

namespace {

std::atomic<long long> g_waitMs{30000};

bool isLock(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

void report(SettingsStore::LogLevel level, const QString& message, const QString& error)
{
    if (const auto hook = SettingsStore::logHook())
        hook(level, message, error);
}

// A prepared statement finalised on every path out of its scope.
struct Statement {
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    void bind(int index, const QString& text)
    {
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    sqlite3_stmt* stmt = nullptr;
};

struct Row {
    QByteArray type;
    QByteArray text;
    qint64 number = 0;
};

std::optional<Row> readRow(sqlite3* db, const QString& key)
{
    Statement st(db, "SELECT type, value FROM settings WHERE key = ?1");
    if (!st.stmt)
        return std::nullopt;
    st.bind(1, key);
    if (sqlite3_step(st.stmt) != SQLITE_ROW)
        return std::nullopt;
    Row row;
    row.type = QByteArray(static_cast<const char*>(sqlite3_column_blob(st.stmt, 0)), sqlite3_column_bytes(st.stmt, 0));
    if (row.type == "text")
        row.text = QByteArray(static_cast<const char*>(sqlite3_column_blob(st.stmt, 1)), sqlite3_column_bytes(st.stmt, 1));
    else
        row.number = sqlite3_column_int64(st.stmt, 1);
    return row;
}

// Repeats `sql` while another connection holds the lock, until the wait is spent.
int execWaiting(sqlite3* db, const char* sql, std::chrono::steady_clock::time_point until)
{
    for (;;) {
        const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (!isLock(rc) || std::chrono::steady_clock::now() >= until)
            return rc;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

std::optional<QString> SettingsTransaction::getString(const QString& key) const
{
    const auto row = readRow(m_db, key);
    if (!row || row->type != "text")
        return std::nullopt;
    return QString::fromUtf8(row->text);
}

std::optional<qint64> SettingsTransaction::getInt(const QString& key) const
{
    const auto row = readRow(m_db, key);
    if (!row || row->type != "int")
        return std::nullopt;
    return row->number;
}

std::optional<SettingsStore::Type> SettingsTransaction::typeOf(const QString& key) const
{
    const auto row = readRow(m_db, key);
    if (!row)
        return std::nullopt;
    if (row->type == "text")
        return SettingsStore::Type::Text;
    if (row->type == "bool")
        return SettingsStore::Type::Bool;
    if (row->type == "int")
        return SettingsStore::Type::Int;
    return std::nullopt;
}

bool SettingsTransaction::setString(const QString& key, const QString& value)
{
    Statement st(m_db, "INSERT INTO settings (key, type, value) VALUES (?1, 'text', ?2) "
                      "ON CONFLICT(key) DO UPDATE SET type = excluded.type, value = excluded.value");
    if (!st.stmt)
        return false;
    st.bind(1, key);
    st.bind(2, value);
    return sqlite3_step(st.stmt) == SQLITE_DONE;
}

bool SettingsTransaction::remove(const QString& key)
{
    Statement st(m_db, "DELETE FROM settings WHERE key = ?1");
    if (!st.stmt)
        return false;
    st.bind(1, key);
    return sqlite3_step(st.stmt) == SQLITE_DONE;
}

void setSettingsTransactionWait(std::chrono::milliseconds wait)
{
    g_waitMs = wait.count();
}

bool updateSettings(const SettingsStore& store, const std::function<bool(SettingsTransaction&)>& change)
{
    // The store opens (and if need be repairs) the file and its table; this connection of
    // its own only runs the transaction, so the store's other users are never held up by
    // it inside this process beyond SQLite's own locking.
    if (!store.isOpen())
        return false;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(store.path()).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr)
        != SQLITE_OK) {
        report(SettingsStore::LogLevel::Error, QStringLiteral("Could not open the settings for a transaction"),
               db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("no database"));
        sqlite3_close_v2(db);
        return false;
    }
    struct Closer {
        sqlite3* db;
        ~Closer() { sqlite3_close_v2(db); }
    } closer{db};
    sqlite3_busy_timeout(db, 2000);

    // BEGIN IMMEDIATE takes the write lock before anything is read, so what the change
    // reads is still what it overwrites.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_waitMs.load());
    if (execWaiting(db, "BEGIN IMMEDIATE", until) != SQLITE_OK) {
        report(SettingsStore::LogLevel::Error, QStringLiteral("Could not start a settings transaction"),
               QString::fromUtf8(sqlite3_errmsg(db)));
        return false;
    }
    SettingsTransaction transaction(db);
    bool keep = false;
    try {
        keep = change(transaction);
    } catch (...) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    if (!keep) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    if (execWaiting(db, "COMMIT", until) != SQLITE_OK) {
        report(SettingsStore::LogLevel::Error, QStringLiteral("Could not commit a settings transaction"),
               QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return true;
}
