/*
 * Exercises SettingsStore, a typed key/value store kept in an SQLite file, against real files in a
 * fresh temporary folder for each test. The fixture swaps in a log hook so every warning and error
 * lands in reports, and reported() searches them by level and message fragment. RawConnection
 * opens the same file through the raw sqlite3 API to hold locks or write rows behind the store's
 * back, the way a second process would. The tests cover round trips and type rules, recovery from
 * garbage or damaged files, soft failure under locks and unopenable paths, read-modify-write
 * through updateSettings, and the version stamp that moves with each commit.
 */
#include "settings/settings_store.h"
#include "settings/settings_transaction.h"
#include "settings/support_folder.h"
#include "support/test_util.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <thread>

namespace {

// One captured log call. error keeps the optional detail passed with the message, but reported()
// matches only level and message.
struct Report {
    SettingsStore::LogLevel level;
    QString message;
    std::optional<QString> error;
};

// QTemporaryDir removes its folder when the fixture is destroyed, so the database and any -wal,
// -shm or corrupt copies never outlive the test.
class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An ASSERT failing in SetUp keeps the test body from running without a folder.
        ASSERT_TRUE(dir.isValid());
        // Only a path is made here. The file is created by the test's store or raw connection, or
        // the test writes its own bytes there first.
        dbPath = dir.filePath(QStringLiteral("settings.db"));
        // The hook is process-wide and captures this, so TearDown must clear it before the fixture
        // is destroyed, or a later log call would push into a destroyed vector.
        SettingsStore::setLogHook([this](SettingsStore::LogLevel level, const QString& message, const std::optional<QString>& error) {
            reports.push_back({level, message, error});
        });
    }
    void TearDown() override { SettingsStore::setLogHook({}); }

    // True when any captured report has exactly this level and a message containing fragment as a
    // substring. The order and number of reports are not checked.
    bool reported(SettingsStore::LogLevel level, const QString& fragment) const
    {
        for (const Report& r : reports)
            if (r.level == level && r.message.contains(fragment))
                return true;
        return false;
    }

    // Lists the copies the store keeps of a broken file, found by the settings.db.corrupt- prefix.
    // The suffix is not checked, so tests compare only the count and the contents.
    QStringList corruptCopies() const
    {
        return QDir(dir.path()).entryList({QStringLiteral("settings.db.corrupt-*")}, QDir::Files);
    }

    QTemporaryDir dir;
    QString dbPath;
    std::vector<Report> reports;
};

// Holds a lock on the database file from a second connection, as another process would.
class RawConnection {
public:
    // SQLITE_OPEN_CREATE makes the file if it is absent, so this can be the first connection to
    // the path, as in the locked-at-start test.
    explicit RawConnection(const QString& path)
    {
        sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    // sqlite3_close_v2 releases any lock this connection still holds and rolls back a transaction
    // it left open.
    ~RawConnection() { sqlite3_close_v2(db); }
    // Runs one or more semicolon-separated statements and stops at the first failure, returning
    // that result code, or SQLITE_OK if all succeed.
    int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

    sqlite3* db = nullptr;
};

} // namespace

// The inner block closes the first store before a second one reads the values back, so the values
// must have reached the file, not just memory.
TEST_F(SettingsStoreTest, TypedValuesRoundTripAndPersist)
{
    const QString printerKey = QStringLiteral("printer_offsets_usb://2655:1");
    // This key holds quotes and a statement terminator. Reading it back unchanged shows the key is
    // handled as data, not as SQL text.
    const QString hostileKey = QStringLiteral("x'); DROP TABLE settings; --");
    {
        SettingsStore store(dbPath);
        ASSERT_TRUE(store.isOpen());
        EXPECT_TRUE(store.setString(QStringLiteral("update_server_url"), QStringLiteral("http://127.0.0.1:8080/updates")));
        EXPECT_TRUE(store.setString(printerKey, QStringLiteral("{\"h\":1.5}")));
        EXPECT_TRUE(store.setString(hostileKey, QStringLiteral("ação ✅ '\"")));
        // A null QString is stored as a value, not treated as absent. The read gives an engaged
        // optional holding an empty string.
        EXPECT_TRUE(store.setString(QStringLiteral("empty"), QString()));
        EXPECT_TRUE(store.setBool(QStringLiteral("auto_install_updates"), true));
        EXPECT_TRUE(store.setBool(QStringLiteral("off"), false));
        // The most negative qint64 checks that the full 64-bit range survives without truncation.
        EXPECT_TRUE(store.setInt(QStringLiteral("big"), std::numeric_limits<qint64>::min()));
        EXPECT_TRUE(store.setInt(QStringLiteral("port"), 9999));
    }
    SettingsStore store(dbPath);
    EXPECT_EQ(store.getString(QStringLiteral("update_server_url")), QStringLiteral("http://127.0.0.1:8080/updates"));
    EXPECT_EQ(store.getString(printerKey), QStringLiteral("{\"h\":1.5}"));
    EXPECT_EQ(store.getString(hostileKey), QStringLiteral("ação ✅ '\""));
    EXPECT_EQ(store.getString(QStringLiteral("empty")), QString());
    EXPECT_EQ(store.getBool(QStringLiteral("auto_install_updates")), true);
    EXPECT_EQ(store.getBool(QStringLiteral("off")), false);
    EXPECT_EQ(store.getInt(QStringLiteral("big")), std::numeric_limits<qint64>::min());
    EXPECT_EQ(store.getInt(QStringLiteral("port")), 9999);
    // keys() comes back sorted: "port" before printerKey because 'o' sorts before 'r', and the
    // hostile key last because 'x' sorts after 'u'.
    EXPECT_EQ(store.keys(), (QStringList{QStringLiteral("auto_install_updates"), QStringLiteral("big"), QStringLiteral("empty"),
                                         QStringLiteral("off"), QStringLiteral("port"), printerKey, QStringLiteral("update_server_url"), hostileKey}));
    // A clean run logs nothing at any level.
    EXPECT_TRUE(reports.empty());
}

// Each key holds one type. A getter of another type gives nullopt rather than converting, and a
// setter of another type replaces both the value and the type.
TEST_F(SettingsStoreTest, ReadsOfAnotherTypeAreAbsentAndWritesReplaceTheType)
{
    SettingsStore store(dbPath);
    ASSERT_TRUE(store.setInt(QStringLiteral("k"), 1));
    EXPECT_EQ(store.typeOf(QStringLiteral("k")), SettingsStore::Type::Int);
    EXPECT_EQ(store.getBool(QStringLiteral("k")), std::nullopt);
    EXPECT_EQ(store.getString(QStringLiteral("k")), std::nullopt);
    // The text "1" replaces the int 1, and getInt then gives nullopt, so there is no conversion
    // between the two.
    ASSERT_TRUE(store.setString(QStringLiteral("k"), QStringLiteral("1")));
    EXPECT_EQ(store.typeOf(QStringLiteral("k")), SettingsStore::Type::Text);
    EXPECT_EQ(store.getInt(QStringLiteral("k")), std::nullopt);
    EXPECT_EQ(store.getString(QStringLiteral("k")), QStringLiteral("1"));

    EXPECT_FALSE(store.contains(QStringLiteral("missing")));
    EXPECT_EQ(store.typeOf(QStringLiteral("missing")), std::nullopt);
    // Removing a missing key counts as success, so callers need not call contains() first.
    EXPECT_TRUE(store.remove(QStringLiteral("missing")));
    EXPECT_TRUE(store.remove(QStringLiteral("k")));
    EXPECT_FALSE(store.contains(QStringLiteral("k")));

    store.setBool(QStringLiteral("a"), true);
    store.setInt(QStringLiteral("b"), 2);
    // clear() empties the table whatever the types of the keys.
    EXPECT_TRUE(store.clear());
    EXPECT_TRUE(store.keys().isEmpty());
}

// APPDATA is pointed at the temporary folder so that supportFolder() builds its path there. The
// test checks that the folder is actually created, not only named.
TEST_F(SettingsStoreTest, SupportFolderHonoursAppDataAndInstanceLivesThere)
{
    const QByteArray saved = qgetenv("APPDATA");
    qputenv("APPDATA", dir.path().toUtf8());
    // The expected path is APPDATA followed by a fixed two-level suffix.
    const QString expected = dir.path() + QStringLiteral("/br.com.brevindo/brevindo");
    EXPECT_EQ(supportFolder(), expected);
    EXPECT_TRUE(QFileInfo(expected).isDir());

    // Resetting makes instance() build a new store from the current supportFolder(), so a
    // singleton left by an earlier test with another path is not reused.
    SettingsStore::resetInstance();
    EXPECT_EQ(SettingsStore::instance().path(), expected + QStringLiteral("/settings.db"));
    EXPECT_TRUE(SettingsStore::instance().setBool(QStringLiteral("shared"), true));
    EXPECT_TRUE(QFileInfo::exists(expected + QStringLiteral("/settings.db")));

    // An unusable APPDATA (a file where the folder must go) falls back to the user's data folder.
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // APPDATA now names a plain file, so no folder can be made under it.
    qputenv("APPDATA", blocker.fileName().toUtf8());
    const QString fallback = supportFolder();
    // Only the fixed suffix is checked, because the fallback's parent depends on the user's data
    // location.
    EXPECT_FALSE(fallback.startsWith(blocker.fileName()));
    EXPECT_TRUE(fallback.endsWith(QLatin1String("/br.com.brevindo/brevindo")));

    // APPDATA is restored and the singleton reset again, so later tests do not use this folder,
    // which is removed when the fixture ends.
    qputenv("APPDATA", saved);
    SettingsStore::resetInstance();
}

// A file of non-database bytes must not block startup. The store moves it aside, starts empty, and
// logs an Error naming the copy.
TEST_F(SettingsStoreTest, GarbageFileIsKeptAsideAndAFreshStoreStarts)
{
    QByteArray garbage;
    // Ten thousand bytes from an index formula, well past any header size and not all one value.
    for (int i = 0; i < 10000; ++i)
        garbage.append(char((i * 7919) & 0xff));
    {
        QFile f(dbPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(garbage);
    }

    SettingsStore store(dbPath);
    ASSERT_TRUE(store.isOpen());
    EXPECT_TRUE(store.setString(QStringLiteral("after"), QStringLiteral("ok")));
    EXPECT_EQ(store.getString(QStringLiteral("after")), QStringLiteral("ok"));

    const QStringList copies = corruptCopies();
    // Exactly one copy is made for the one broken file.
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(testutil::readFile(dir.filePath(copies.at(0))), garbage); // nothing lost
    // The Error message ends with the copy's full path.
    EXPECT_TRUE(reported(SettingsStore::LogLevel::Error, QStringLiteral("is corrupt; kept it as ") + dir.filePath(copies.at(0))));
}

// Unlike the garbage test, the header stays valid, so SQLite can open the file and the damage has
// to be found in the pages. The outcome then matches the garbage case.
TEST_F(SettingsStoreTest, DamagedPagesOfARealDatabaseAreDetected)
{
    {
        SettingsStore store(dbPath);
        // 400 rows of 200 characters give a file of many pages, so the size check below holds and
        // the overwritten range falls on data pages.
        for (int i = 0; i < 400; ++i)
            store.setString(QStringLiteral("key_%1").arg(i), QString(200, QLatin1Char('v')));
    }
    // Any leftover write-ahead files are removed, so the next open sees only the damaged main
    // file.
    QFile::remove(dbPath + QStringLiteral("-wal"));
    QFile::remove(dbPath + QStringLiteral("-shm"));
    {
        // Keep the header, scribble over the pages after it.
        QFile f(dbPath);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // With more than 16 KiB present, the 8 KiB written from offset 4096 ends at 12288 and
        // stays inside the file instead of extending it.
        ASSERT_GT(f.size(), 16384);
        f.seek(4096);
        f.write(QByteArray(8192, '\xff'));
    }
    // This snapshot is taken before the store opens, so the copy can be compared with it byte for
    // byte.
    const QByteArray damaged = testutil::readFile(dbPath);

    SettingsStore store(dbPath);
    EXPECT_TRUE(store.isOpen());
    // No keys survive: the damaged file is replaced by a fresh empty database rather than partly
    // read.
    EXPECT_TRUE(store.keys().isEmpty());
    EXPECT_TRUE(store.setInt(QStringLiteral("fresh"), 1));
    const QStringList copies = corruptCopies();
    ASSERT_EQ(copies.size(), 1);
    EXPECT_EQ(testutil::readFile(dir.filePath(copies.at(0))), damaged);
}

// An exclusive lock held by another connection makes the open fail with a Warn, not an Error, and
// the file is left alone. Once the lock is released, the next write reopens the store.
TEST_F(SettingsStoreTest, LockedAtStartFailsSoftlyThenRecovers)
{
    RawConnection other(dbPath);
    // In exclusive locking mode the connection keeps its locks until the mode is set back to
    // NORMAL and the file is accessed again.
    ASSERT_EQ(other.exec("PRAGMA locking_mode=EXCLUSIVE"), SQLITE_OK);
    // BEGIN EXCLUSIVE plus real writes to the new file takes the exclusive lock, which shuts out
    // readers as well as writers.
    ASSERT_EQ(other.exec("BEGIN EXCLUSIVE; CREATE TABLE held (a); INSERT INTO held VALUES (1)"), SQLITE_OK);

    SettingsStore store(dbPath);
    EXPECT_FALSE(store.isOpen());
    EXPECT_TRUE(reported(SettingsStore::LogLevel::Warn, QStringLiteral("is locked by another process")));
    // While the store is closed, reads give nullopt and writes give false.
    EXPECT_EQ(store.getBool(QStringLiteral("x")), std::nullopt);
    EXPECT_FALSE(store.setBool(QStringLiteral("x"), true));
    EXPECT_TRUE(corruptCopies().isEmpty()); // a locked file is not a broken file

    // COMMIT alone would keep the lock in exclusive mode. Switching to NORMAL and then reading the
    // file is what releases it.
    ASSERT_EQ(other.exec("COMMIT; PRAGMA locking_mode=NORMAL; SELECT 1 FROM held"), SQLITE_OK);
    // The write itself retries the open; no separate reopen call is needed.
    EXPECT_TRUE(store.setBool(QStringLiteral("x"), true));
    EXPECT_TRUE(store.isOpen());
    EXPECT_EQ(store.getBool(QStringLiteral("x")), true);
    // Recovery is logged at Info level.
    EXPECT_TRUE(reported(SettingsStore::LogLevel::Info, QStringLiteral("is available again")));
}

// A pending write transaction on another connection makes this store's write fail with an Error,
// while reads still work and a later write succeeds.
TEST_F(SettingsStoreTest, WriterLockedByAnotherProcessFailsSoftly)
{
    SettingsStore store(dbPath);
    ASSERT_TRUE(store.setString(QStringLiteral("kept"), QStringLiteral("v")));
    RawConnection other(dbPath);
    // The raw connection waits up to two seconds for the store's locks instead of failing at once.
    other.exec("PRAGMA busy_timeout=2000");
    // BEGIN IMMEDIATE takes the write lock at once. The insert names the key, type and value
    // columns, with 'int' as the stored type name.
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE; INSERT INTO settings (key, type, value) VALUES ('other', 'int', 5)"), SQLITE_OK);

    EXPECT_FALSE(store.setString(QStringLiteral("new"), QStringLiteral("v")));
    EXPECT_TRUE(reported(SettingsStore::LogLevel::Error, QStringLiteral("Could not save setting \"new\"")));
    EXPECT_EQ(store.getString(QStringLiteral("kept")), QStringLiteral("v")); // readers are not blocked

    ASSERT_EQ(other.exec("COMMIT"), SQLITE_OK);
    EXPECT_TRUE(store.setString(QStringLiteral("new"), QStringLiteral("v")));
    // After COMMIT, the row written by the other connection is visible to the store as an int.
    EXPECT_EQ(store.getInt(QStringLiteral("other")), 5);
}

// A folder at the database path cannot be opened as a database. The store reports an Error, stays
// closed and answers reads and writes softly.
TEST_F(SettingsStoreTest, UnopenableLocationIsReportedNotFatal)
{
    // The database path is a folder.
    ASSERT_TRUE(QDir().mkpath(dbPath));
    SettingsStore store(dbPath);
    EXPECT_FALSE(store.isOpen());
    EXPECT_EQ(store.getString(QStringLiteral("a")), std::nullopt);
    EXPECT_FALSE(store.setString(QStringLiteral("a"), QStringLiteral("b")));
    EXPECT_TRUE(store.keys().isEmpty());
    EXPECT_TRUE(reported(SettingsStore::LogLevel::Error, QStringLiteral("Could not open settings database")));
    // The folder is left in place, not moved aside as corrupt and not removed.
    EXPECT_TRUE(QFileInfo(dbPath).isDir());
}

TEST_F(SettingsStoreTest, ReadModifyWritesOfTwoConnectionsNeverLoseAnUpdate)
{
    // Two connections to one file, as two processes have: each adds to a counter many
    // times. A read outside the transaction would let one overwrite the other's additions.
    SettingsStore first(dbPath);
    SettingsStore second(dbPath);
    // An ASSERT inside this void lambda returns only from the lambda, ending that thread's loop at
    // the first failed update.
    auto add = [](SettingsStore& store) {
        for (int i = 0; i < 150; ++i)
            ASSERT_TRUE(updateSettings(store, [](SettingsTransaction& tx) {
                // The count is read inside the transaction, so each increment starts from the
                // latest committed value. A missing key counts as zero.
                const qint64 count = tx.getString(QStringLiteral("count")).value_or(QStringLiteral("0")).toLongLong();
                return tx.setString(QStringLiteral("count"), QString::number(count + 1));
            }));
    };
    // Each thread uses its own store, so two separate connections compete for the file's write
    // lock.
    std::thread a([&] { add(first); });
    std::thread b([&] { add(second); });
    a.join();
    b.join();
    // 150 updates from each of two threads must total 300; a lost update would leave the count
    // lower.
    EXPECT_EQ(first.getString(QStringLiteral("count")), QStringLiteral("300"));
}

// updateSettings runs its function in one transaction and keeps the writes only when the function
// returns true.
TEST_F(SettingsStoreTest, UpdateCommitsAllOrNothing)
{
    SettingsStore store(dbPath);
    store.setString(QStringLiteral("a"), QStringLiteral("1"));
    // Declined: neither write stays.
    EXPECT_FALSE(updateSettings(store, [](SettingsTransaction& tx) {
        tx.setString(QStringLiteral("a"), QStringLiteral("2"));
        tx.setString(QStringLiteral("b"), QStringLiteral("2"));
        return false;
    }));
    // Thrown: the same, and the exception reaches the caller.
    EXPECT_THROW(updateSettings(store, [](SettingsTransaction& tx) -> bool {
        tx.remove(QStringLiteral("a"));
        throw std::runtime_error("no");
    }),
                 std::runtime_error);
    // The value written before the two rolled-back updates is unchanged.
    EXPECT_EQ(store.getString(QStringLiteral("a")), QStringLiteral("1"));
    EXPECT_FALSE(store.contains(QStringLiteral("b")));

    // Another writer holding the lock past the wait: refused and reported, nothing written.
    RawConnection other(dbPath);
    ASSERT_EQ(other.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    // The wait is global state. It is shortened here so the refusal comes quickly, and set to 30
    // seconds again before the next update.
    setSettingsTransactionWait(std::chrono::milliseconds(200));
    EXPECT_FALSE(updateSettings(store, [](SettingsTransaction& tx) { return tx.setString(QStringLiteral("a"), QStringLiteral("3")); }));
    EXPECT_TRUE(reported(SettingsStore::LogLevel::Error, QStringLiteral("Could not start a settings transaction")));
    // Releasing the raw write lock lets the next update take it.
    other.exec("ROLLBACK");
    setSettingsTransactionWait(std::chrono::seconds(30));
    EXPECT_TRUE(updateSettings(store, [](SettingsTransaction& tx) { return tx.setString(QStringLiteral("a"), QStringLiteral("3")); }));
    EXPECT_EQ(store.getString(QStringLiteral("a")), QStringLiteral("3"));
}

// version() must follow commits from any connection to the file and stay the same across reads.
TEST_F(SettingsStoreTest, VersionMovesWithEveryCommitFromAnywhereAndOnlyThen)
{
    SettingsStore store(dbPath);
    ASSERT_TRUE(store.setString(QStringLiteral("a"), QStringLiteral("1")));
    const auto start = store.version();
    ASSERT_TRUE(start.has_value());
    // Reads change nothing.
    EXPECT_EQ(store.getString(QStringLiteral("a")), QStringLiteral("1"));
    EXPECT_EQ(store.keys().size(), 1);
    EXPECT_EQ(store.version(), start);

    // Each way the stored values can change moves the stamp: this store's own writes and
    // removals, a transaction, another store on the same file, another process's connection.
    RawConnection other(dbPath);
    SettingsStore second(dbPath);
    // Each pair names a change for the failure output and then performs it. The loop compares the
    // stamp just before and just after each change.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"own write", [&] { store.setInt(QStringLiteral("n"), 2); }},
        {"own removal", [&] { store.remove(QStringLiteral("n")); }},
        {"own clear", [&] { store.clear(); }},
        {"transaction", [&] { updateSettings(store, [](SettingsTransaction& tx) { return tx.setString(QStringLiteral("t"), QStringLiteral("x")); }); }},
        {"second store", [&] { second.setString(QStringLiteral("s"), QStringLiteral("y")); }},
        {"other connection", [&] { ASSERT_EQ(other.exec("INSERT INTO settings VALUES ('o', 'text', 'z')"), SQLITE_OK); }},
    };
    for (const auto& [what, change] : changes) {
        const auto before = store.version();
        change();
        const auto after = store.version();
        ASSERT_TRUE(after.has_value()) << what;
        EXPECT_NE(after, before) << what;
        // A second read with no commit in between must match, so the stamp is stable rather than
        // changing on every call.
        EXPECT_EQ(store.version(), after) << what;
    }
    EXPECT_EQ(store.getString(QStringLiteral("o")), QStringLiteral("z"));

    // A store opened anew never repeats a stamp of an earlier one on the same file.
    const auto last = store.version();
    SettingsStore reopened(dbPath);
    // Even with no commit since, the new store's stamp differs from the old store's last one.
    EXPECT_NE(reopened.version(), last);
}
