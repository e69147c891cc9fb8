/*
 * Keeps a journal of print jobs in a SQLite file, with one row per job holding its printer,
 * outcome and the bytes sent. The `Impl` owns the connection and a mutex that every database touch
 * holds. Writes from `record` and `settle` are queued on a one-thread pool that captures a shared
 * pointer to `Impl`. Reads run synchronously on the caller's thread under the same mutex.
 * `ensureOpen` opens the file lazily on first use, checks it, and moves a damaged file aside and
 * retries once. `insert` commits a new row and the retention pass that follows it in a single
 * transaction.
 */
#include "journal/job_journal.h"

#include "label/label_preview.h"
#include "logging/app_logger.h"
#include "settings/settings_store.h"
#include "settings/support_folder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRandomGenerator>
#include <QThreadPool>

#include <sqlite3.h>

#include <mutex>

namespace {

const QString kCategory = QStringLiteral("job_journal");
constexpr int kBusyTimeoutMs = 2000;
constexpr qint64 kDayMs = 24LL * 60 * 60 * 1000;

// Extended result codes are switched on when the file is opened, so codes arrive with extra bits
// above the low byte; masking to the low byte makes every corruption variant compare equal to its
// primary code.
bool isCorruption(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// Finalizes its statement on scope exit. `rc` holds the latest prepare or step result, so a caller
// can return it directly when a step fails.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
    ~Statement() { sqlite3_finalize(stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return rc == SQLITE_OK && stmt; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes, which is required here because `utf8` is a
    // local that is destroyed when this method returns.
    void text(int index, const QString& value)
    {
        const QByteArray utf8 = value.toUtf8();
        sqlite3_bind_text(stmt, index, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
    }
    void integer(int index, qint64 value) { sqlite3_bind_int64(stmt, index, value); }
    void blob(int index, const QByteArray& value)
    {
        // The bytes outlive the statement's step: no copy of a large job.
        sqlite3_bind_blob64(stmt, index, value.constData(), sqlite3_uint64(value.size()), SQLITE_STATIC);
    }
    int step() { return rc = sqlite3_step(stmt); }
    // The text pointer is fetched before the byte count so that the count is the UTF-8 length. A
    // NULL column yields an empty string.
    QString columnText(int index) const
    {
        const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
        return QString::fromUtf8(data, sqlite3_column_bytes(stmt, index));
    }
    QByteArray columnBlob(int index) const
    {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, index));
        return QByteArray(data, sqlite3_column_bytes(stmt, index));
    }
    qint64 columnInt(int index) const { return sqlite3_column_int64(stmt, index); }

    sqlite3_stmt* stmt = nullptr;
    int rc = SQLITE_OK;
};

// The order here fixes the indexes `readRow` reads, 0 through 14. `find` appends `data` as column
// 15.
const char* const kColumns = "id, created_at, printer_name, printer_address, printer_type, printer_language, source, route, origin, "
                             "pages, byte_count, status, error, reprint_of, has_image";

// Pass `withData` only for queries that selected column 15. The list queries do not select it, and
// their entries keep an empty `data`.
JournalEntry readRow(const Statement& st, bool withData)
{
    JournalEntry e;
    e.id = st.columnText(0);
    e.createdAtMs = st.columnInt(1);
    e.printerName = st.columnText(2);
    e.printerAddress = st.columnText(3);
    e.printerType = st.columnText(4);
    e.printerLanguage = st.columnText(5);
    e.source = st.columnText(6);
    e.route = st.columnText(7);
    e.origin = st.columnText(8);
    e.pages = int(st.columnInt(9));
    e.byteCount = st.columnInt(10);
    e.status = st.columnText(11);
    e.error = st.columnText(12);
    e.reprintOf = st.columnText(13);
    e.hasImage = st.columnInt(14) != 0;
    if (withData)
        e.data = st.columnBlob(15);
    return e;
}

bool imageIn(const QByteArray& data)
{
    return labelpreview::hasImage(std::string_view(data.constData(), std::size_t(data.size())));
}

// A missing, zero or negative setting falls back to the default. For example, a stored value of -5
// gives `fallback`.
qint64 positiveSetting(const char* key, qint64 fallback)
{
    const std::optional<qint64> value = SettingsStore::instance().getInt(QString::fromLatin1(key));
    return value && *value > 0 ? *value : fallback;
}

} // namespace

// The writer pool's tasks and the `JobJournal` share this object. `mutex` serializes each use of
// `db` between the writer thread and readers on other threads, and the members below expect it
// held.
struct JobJournal::Impl {
    QString path;
    mutable std::mutex mutex;
    sqlite3* db = nullptr;
    std::optional<Limits> testLimits;

    QString lastError() const { return db ? QString::fromUtf8(sqlite3_errmsg(db)) : QStringLiteral("sem banco"); }

    // Clearing `db` makes the next `ensureOpen` reopen and recheck the file.
    void close()
    {
        if (db)
            sqlite3_close_v2(db);
        db = nullptr;
    }

    // Only the owner may read what was printed: label images hold names and addresses.
    // SQLite gives the write-ahead log and its index the mode of the database file.
    void restrictFile()
    {
        // The file is created empty before SQLite opens it, so it has owner-only permissions from
        // the start. A non-file at `path` is left untouched and the open that follows fails on it.
        const QFileInfo info(path);
        if (!info.exists()) {
            QFile file(path);
            if (file.open(QIODevice::WriteOnly))
                file.close();
        } else if (!info.isFile()) {
            return;
        }
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    }

    int openAndCheck()
    {
        close();
        QDir().mkpath(QFileInfo(path).absolutePath());
        restrictFile();
        const QByteArray file = QFile::encodeName(path);
        // FULLMUTEX puts the connection in serialized mode, in addition to the struct's own mutex.
        int rc = sqlite3_open_v2(file.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK)
            return rc;
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        // Rows removed by retention or by clearing leave no label behind in the file, and
        // their pages go back to the file system.
        sqlite3_exec(db, "PRAGMA secure_delete=ON", nullptr, nullptr, nullptr);
        rc = sqlite3_exec(db, "PRAGMA auto_vacuum=INCREMENTAL", nullptr, nullptr, nullptr);
        if (isCorruption(rc))
            return rc;
        rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (isCorruption(rc))
            return rc;
        rc = sqlite3_exec(db,
                          "CREATE TABLE IF NOT EXISTS jobs ("
                          " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
                          " id TEXT NOT NULL UNIQUE,"
                          " created_at INTEGER NOT NULL,"
                          " printer_name TEXT NOT NULL DEFAULT '',"
                          " printer_address TEXT NOT NULL DEFAULT '',"
                          " printer_type TEXT NOT NULL DEFAULT '',"
                          " printer_language TEXT NOT NULL DEFAULT '',"
                          " source TEXT NOT NULL DEFAULT '',"
                          " route TEXT NOT NULL DEFAULT '',"
                          " origin TEXT NOT NULL DEFAULT '',"
                          " pages INTEGER NOT NULL DEFAULT 1,"
                          " byte_count INTEGER NOT NULL DEFAULT 0,"
                          " status TEXT NOT NULL DEFAULT '',"
                          " error TEXT NOT NULL DEFAULT '',"
                          " reprint_of TEXT NOT NULL DEFAULT '',"
                          " has_image INTEGER NOT NULL DEFAULT 0,"
                          " data BLOB);"
                          "CREATE INDEX IF NOT EXISTS jobs_by_printer ON jobs (printer_address, seq);",
                          nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            return rc;
        Statement check(db, "PRAGMA quick_check");
        if (!check.ok())
            return check.rc;
        if (check.step() != SQLITE_ROW)
            return check.rc;
        if (check.columnText(0) != QLatin1String("ok"))
            return SQLITE_CORRUPT;
        return SQLITE_OK;
    }

    // The name carries a local timestamp. A second move within the same second gets "-2", then
    // "-3", and so on. The WAL travels with the file so its committed pages stay readable beside
    // it. The shared-memory index is only deleted.
    void moveAside(const QString& reason)
    {
        close();
        const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        QString aside = path + QStringLiteral(".corrupt-") + stamp;
        for (int n = 2; QFileInfo::exists(aside); ++n)
            aside = path + QStringLiteral(".corrupt-") + stamp + QLatin1Char('-') + QString::number(n);
        // When the rename fails, `ensureOpen`'s single retry reopens the same damaged file and
        // gives up.
        if (!QFile::rename(path, aside)) {
            AppLogger::e(QStringLiteral("Histórico de impressões %1 danificado e não pôde ser movido; histórico indisponível").arg(path),
                         reason, kCategory);
            return;
        }
        if (QFileInfo::exists(path + QStringLiteral("-wal")))
            QFile::rename(path + QStringLiteral("-wal"), aside + QStringLiteral("-wal"));
        QFile::remove(path + QStringLiteral("-shm"));
        AppLogger::e(QStringLiteral("Histórico de impressões %1 danificado; guardado como %2 e iniciado um novo").arg(path, aside), reason,
                     kCategory);
    }

    // With the mutex held.
    bool ensureOpen()
    {
        // After corruption only one retry is made, on a fresh file.
        if (db)
            return true;
        int rc = openAndCheck();
        if (rc == SQLITE_OK)
            return true;
        // The reason is read before `moveAside`, because its `close` clears `db` and `lastError`
        // would then only say "sem banco".
        const QString reason = lastError();
        if (isCorruption(rc)) {
            moveAside(reason);
            rc = openAndCheck();
            if (rc == SQLITE_OK)
                return true;
        }
        AppLogger::e(QStringLiteral("Não foi possível abrir o histórico de impressões %1").arg(path), lastError(), kCategory);
        close();
        return false;
    }

    Limits limits() const { return testLimits ? *testLimits : JobJournal::limitsFromSettings(); }

    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // Runs four deletions in this order: by age, by count, single oversize jobs, and then by a
    // running byte total from newest to oldest. Step failures are ignored, and everything runs
    // inside the caller's transaction. The final incremental vacuum returns the freed pages.
    void applyRetention(const Limits& l, qint64 now)
    {
        {
            Statement st(db, "DELETE FROM jobs WHERE created_at < ?1");
            // `days` is capped at 100000 by `limitsFromSettings`, so multiplying by a day in
            // milliseconds stays well inside qint64.
            st.integer(1, now - qint64(l.days) * kDayMs);
            st.step();
        }
        {
            Statement st(db, "DELETE FROM jobs WHERE seq NOT IN (SELECT seq FROM jobs ORDER BY seq DESC LIMIT ?1)");
            st.integer(1, l.maxJobs);
            st.step();
        }
        {
            // A job larger than the whole bound cannot be kept; it does not push out the
            // smaller ones before it.
            Statement st(db, "DELETE FROM jobs WHERE byte_count > ?1");
            st.integer(1, l.maxBytes);
            st.step();
        }
        {
            // With `maxBytes` 100 and rows newest to oldest sized 40, 50 and 30, `held` runs 40,
            // 90, 120, so only the oldest row goes. Had a 150-byte newest row not been removed by
            // the previous step, `held` would exceed 100 for every row and empty the table.
            Statement st(db,
                         "DELETE FROM jobs WHERE seq IN (SELECT seq FROM (SELECT seq, SUM(byte_count) OVER (ORDER BY seq DESC) AS held"
                         " FROM jobs) WHERE held > ?1)");
            st.integer(1, l.maxBytes);
            st.step();
        }
        exec("PRAGMA incremental_vacuum");
    }

    // `has_image` is computed from the bytes here, not taken from `e.hasImage`. OR REPLACE means
    // an entry whose id already exists replaces that row and gets a new `seq`.
    bool insertRow(const JournalEntry& e)
    {
        Statement st(db,
                     "INSERT OR REPLACE INTO jobs (id, created_at, printer_name, printer_address, printer_type, printer_language, source,"
                     " route, origin, pages, byte_count, status, error, reprint_of, data, has_image)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
        st.text(1, e.id);
        st.integer(2, e.createdAtMs);
        st.text(3, e.printerName);
        st.text(4, e.printerAddress);
        st.text(5, e.printerType);
        st.text(6, e.printerLanguage);
        st.text(7, e.source);
        st.text(8, e.route);
        st.text(9, e.origin);
        st.integer(10, e.pages);
        st.integer(11, e.byteCount);
        st.text(12, e.status);
        st.text(13, e.error);
        st.text(14, e.reprintOf);
        st.blob(15, e.data);
        st.integer(16, imageIn(e.data) ? 1 : 0);
        return st.ok() && st.step() == SQLITE_DONE;
    }

    // Failures are only logged. A ROLLBACK undoes both the row and any retention already applied.
    // BEGIN IMMEDIATE takes the write lock at the start, so waiting for another process happens
    // before any work is done.
    void insert(const JournalEntry& e)
    {
        std::lock_guard lock(mutex);
        if (!ensureOpen())
            return;
        // One transaction for the row and the retention that makes room for it: a crash
        // leaves either both or neither.
        if (!exec("BEGIN IMMEDIATE")) {
            AppLogger::e(QStringLiteral("Falha ao registrar a impressão %1 no histórico").arg(e.id), lastError(), kCategory);
            return;
        }
        if (!insertRow(e)) {
            AppLogger::e(QStringLiteral("Falha ao registrar a impressão %1 no histórico").arg(e.id), lastError(), kCategory);
            exec("ROLLBACK");
            return;
        }
        applyRetention(limits(), QDateTime::currentMSecsSinceEpoch());
        if (!exec("COMMIT")) {
            AppLogger::e(QStringLiteral("Falha ao gravar o histórico de impressões"), lastError(), kCategory);
            exec("ROLLBACK");
        }
    }

    // Returns true only when a row with `id` existed. `byte_count` follows the new `data`. No
    // retention runs here, so a grown row is trimmed only by the next `insert`.
    bool update(const QString& id, const QString& status, const QString& error, const JournalEntry& printer, const QByteArray& data)
    {
        std::lock_guard lock(mutex);
        if (!ensureOpen())
            return false;
        Statement st(db,
                     "UPDATE jobs SET status = ?2, error = ?3, printer_name = ?4, printer_address = ?5, printer_type = ?6,"
                     " printer_language = ?7, data = ?8, byte_count = ?9, has_image = ?10 WHERE id = ?1");
        st.text(1, id);
        st.text(2, status);
        st.text(3, error);
        st.text(4, printer.printerName);
        st.text(5, printer.printerAddress);
        st.text(6, printer.printerType);
        st.text(7, printer.printerLanguage);
        st.blob(8, data);
        st.integer(9, data.size());
        st.integer(10, imageIn(data) ? 1 : 0);
        if (!st.ok() || st.step() != SQLITE_DONE) {
            AppLogger::e(QStringLiteral("Falha ao atualizar a impressão %1 no histórico").arg(id), lastError(), kCategory);
            return false;
        }
        return sqlite3_changes(db) > 0;
    }
};

// Caps each setting. The byte bound is read in megabytes, so a setting of 64 gives 64 × 1024 ×
// 1024 = 67108864 bytes. The cap of 1000000 MB keeps that product inside qint64.
JobJournal::Limits JobJournal::limitsFromSettings()
{
    Limits l;
    l.maxJobs = int(std::min<qint64>(positiveSetting("job_journal_max_jobs", l.maxJobs), 1'000'000));
    l.maxBytes = std::min<qint64>(positiveSetting("job_journal_max_mb", l.maxBytes / (1024 * 1024)), 1'000'000) * 1024 * 1024;
    l.days = int(std::min<qint64>(positiveSetting("job_journal_days", l.days), 100'000));
    return l;
}

bool JobJournal::enabledInSettings()
{
    return SettingsStore::instance().getBool(QStringLiteral("job_journal_enabled")).value_or(true);
}

QString JobJournal::defaultPath()
{
    return supportFolder() + QStringLiteral("/jobs.db");
}

// The first 8 random bytes come from two 32-bit values and the ninth from one more. 9 bytes encode
// to exactly 12 Base64 characters, with no padding to omit.
QString JobJournal::newId()
{
    QByteArray raw(9, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(raw.data()), 2);
    raw[8] = char(QRandomGenerator::system()->generate() & 0xFF);
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// An expiry timeout of -1 keeps the single worker thread alive instead of letting it exit between
// jobs.
JobJournal::JobJournal(QString path, QObject* parent)
    : QObject(parent)
    , d(std::make_shared<Impl>())
{
    d->path = std::move(path);
    // One writer thread keeps the writes in call order.
    m_writer = std::make_unique<QThreadPool>();
    m_writer->setMaxThreadCount(1);
    m_writer->setExpiryTimeout(-1);
}

// Queued tasks finish first. Only then is the connection closed, under the mutex, so no task is
// left using it.
JobJournal::~JobJournal()
{
    m_writer->waitForDone();
    std::lock_guard lock(d->mutex);
    d->close();
}

QString JobJournal::path() const
{
    return d->path;
}

// Errors are logged inside `ensureOpen`. A failed open is simply tried again on the next use.
void JobJournal::openInBackground()
{
    m_writer->start([impl = d] {
        std::lock_guard lock(impl->mutex);
        impl->ensureOpen();
    });
}

void JobJournal::setLimitsForTests(std::optional<Limits> limits)
{
    std::lock_guard lock(d->mutex);
    d->testLimits = limits;
}

// Defaults are filled on the caller's thread, so the id it gets back is the one written. The
// enabled switch is read at call time, so a row already queued is still written after the journal
// is switched off.
QString JobJournal::record(JournalEntry entry)
{
    if (entry.id.isEmpty())
        entry.id = newId();
    if (entry.createdAtMs == 0)
        entry.createdAtMs = QDateTime::currentMSecsSinceEpoch();
    if (entry.byteCount == 0)
        entry.byteCount = entry.data.size();
    const QString id = entry.id;
    if (!enabledInSettings())
        return id;
    m_writer->start([impl = d, entry = std::move(entry), self = QPointer<JobJournal>(this)]() mutable {
        // A page count below 1 is derived from the bytes on the writer thread, not the caller's.
        if (entry.pages < 1)
            entry.pages = labelpreview::countPages(std::string_view(entry.data.constData(), std::size_t(entry.data.size())));
        impl->insert(entry);
        // `self` is checked again inside the queued call, because the journal may be destroyed
        // between queuing the call and running it.
        if (self)
            QMetaObject::invokeMethod(self, [self, id = entry.id] { if (self) emit self->jobRecorded(id); }, Qt::QueuedConnection);
    });
    return id;
}

// An empty id is ignored. `jobRecorded` is emitted only when a row changed, so settling a row that
// retention already removed emits nothing.
void JobJournal::settle(const QString& id, const QString& status, const QString& error, const JournalEntry& printer, const QByteArray& data)
{
    if (id.isEmpty() || !enabledInSettings())
        return;
    m_writer->start([impl = d, id, status, error, printer, data, self = QPointer<JobJournal>(this)] {
        if (impl->update(id, status, error, printer, data) && self)
            QMetaObject::invokeMethod(self, [self, id] { if (self) emit self->jobRecorded(id); }, Qt::QueuedConnection);
    });
}

QList<JournalEntry> JobJournal::list(int limit) const
{
    return listForPrinter(QString(), limit);
}

// A null `address` lists every printer, while an empty but non-null one matches rows with an empty
// `printer_address`.
QList<JournalEntry> JobJournal::listForPrinter(const QString& address, int limit) const
{
    QList<JournalEntry> rows;
    std::lock_guard lock(d->mutex);
    if (!d->ensureOpen())
        return rows;
    const QByteArray sql = QByteArray("SELECT ") + kColumns
                           + (address.isNull() ? " FROM jobs ORDER BY seq DESC LIMIT ?1" : " FROM jobs WHERE printer_address = ?2 ORDER BY seq DESC LIMIT ?1");
    Statement st(d->db, sql.constData());
    // Negative limits are clamped to 0, giving no rows. SQLite would otherwise treat a negative
    // LIMIT as no limit.
    st.integer(1, std::max(0, limit));
    if (!address.isNull())
        st.text(2, address);
    if (!st.ok())
        return rows;
    while (st.step() == SQLITE_ROW)
        rows.append(readRow(st, false));
    return rows;
}

// The `data` column is always selected, and `withData` only decides whether it is copied into the
// entry.
std::optional<JournalEntry> JobJournal::find(const QString& id, bool withData) const
{
    std::lock_guard lock(d->mutex);
    if (!d->ensureOpen())
        return std::nullopt;
    const QByteArray sql = QByteArray("SELECT ") + kColumns + ", data FROM jobs WHERE id = ?1";
    Statement st(d->db, sql.constData());
    st.text(1, id);
    if (!st.ok() || st.step() != SQLITE_ROW)
        return std::nullopt;
    return readRow(st, withData);
}

// Queued writes are drained first so that rows handed over before the call do not land after the
// DELETE. `cleared` is queued after the lock is released.
bool JobJournal::clear()
{
    waitForWrites();
    bool ok = false;
    {
        std::lock_guard lock(d->mutex);
        if (!d->ensureOpen())
            return false;
        ok = d->exec("DELETE FROM jobs");
        if (ok) {
            // Nothing of the old labels stays in the file or its write-ahead log.
            d->exec("VACUUM");
            // The TRUNCATE checkpoint moves the vacuumed pages into the main file and empties the
            // WAL.
            d->exec("PRAGMA wal_checkpoint(TRUNCATE)");
        } else {
            AppLogger::e(QStringLiteral("Falha ao limpar o histórico de impressões"), d->lastError(), kCategory);
        }
    }
    if (ok)
        QMetaObject::invokeMethod(this, [this] { emit cleared(); }, Qt::QueuedConnection);
    return ok;
}

// Returns once every task started on the writer pool so far has run.
void JobJournal::waitForWrites()
{
    m_writer->waitForDone();
}
