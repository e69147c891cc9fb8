// The job journal on its real SQLite file: what a row keeps, retention, the switch, a
// damaged file, clearing, and a file that cannot be written.
#include "journal/job_journal.h"
#include "journal/journal_json.h"
#include "logging/app_logger.h"
#include "settings/settings_store.h"
#include "support/test_util.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

namespace {

JournalEntry job(const QString& source, const QByteArray& data, const QString& status = QStringLiteral("printed"))
{
    JournalEntry e;
    e.printerName = QStringLiteral("Expedição");
    e.printerAddress = QStringLiteral("127.0.0.1:9100");
    e.printerType = QStringLiteral("network");
    e.printerLanguage = QStringLiteral("ZPL");
    e.source = source;
    e.route = QStringLiteral("/print/bmp-to-zpl");
    e.status = status;
    e.data = data;
    e.pages = 0;
    return e;
}

class JobJournalTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        path = dir.filePath(QStringLiteral("jobs.db"));
    }
    QStringList ids(JobJournal& journal, int limit = 100)
    {
        QStringList out;
        for (const JournalEntry& e : journal.list(limit))
            out << e.id;
        return out;
    }

    QTemporaryDir dir;
    QString path;
};

TEST_F(JobJournalTest, KeepsEveryFieldAndListsNewestFirstWithoutTheBytes)
{
    JobJournal journal(path);
    QSignalSpy recorded(&journal, &JobJournal::jobRecorded);
    const QByteArray label = QByteArrayLiteral("^XA^FO0,0^GFA,2,2,1,FF^FS^XZ^XA^FDsegunda^FS^XZ");
    JournalEntry first = job(QStringLiteral("http"), label);
    first.origin = QStringLiteral("https://loja.example");
    const QString a = journal.record(first);
    JournalEntry second = job(QStringLiteral("cli"), QByteArrayLiteral("^XA^FDtexto^FS^XZ"), QStringLiteral("failed"));
    second.error = QStringLiteral("conexão: Connection refused");
    second.reprintOf = a;
    const QString b = journal.record(second);
    journal.waitForWrites();

    EXPECT_EQ(a.size(), 12);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z0-9_-]{12}$")).match(b).hasMatch());
    EXPECT_EQ(ids(journal), (QStringList{b, a}));
    const QList<JournalEntry> rows = journal.list(10);
    EXPECT_TRUE(rows[0].data.isEmpty());

    const std::optional<JournalEntry> kept = journal.find(a);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->data, label);
    EXPECT_EQ(kept->byteCount, label.size());
    EXPECT_EQ(kept->pages, 2);
    EXPECT_TRUE(kept->hasImage);
    EXPECT_EQ(kept->printerName, QStringLiteral("Expedição"));
    EXPECT_EQ(kept->origin, QStringLiteral("https://loja.example"));
    EXPECT_NEAR(double(kept->createdAtMs), double(QDateTime::currentMSecsSinceEpoch()), 60000.0);

    const nlohmann::ordered_json row = journalEntryJson(*journal.find(b, false));
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], "conexão: Connection refused");
    EXPECT_EQ(row["reprintOf"], a.toStdString());
    EXPECT_TRUE(row["origin"].is_null());
    EXPECT_TRUE(row["preview"].is_null()); // a text format draws no image
    EXPECT_EQ(journalEntryJson(*kept)["preview"], ("/jobs/" + a + "/preview.png").toStdString());

    EXPECT_TRUE(testutil::pumpUntil([&] { return recorded.size() == 2; }, 5000));
    EXPECT_FALSE(journal.find(QStringLiteral("nao-existe")));
}

TEST_F(JobJournalTest, FileIsTheOwnersAloneAndWriteAhead)
{
    {
        JobJournal journal(path);
        journal.record(job(QStringLiteral("http"), QByteArrayLiteral("^XA^XZ")));
        journal.waitForWrites();
        for (const QString& file : {path, path + QStringLiteral("-wal")}) {
            struct stat info {};
            ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &info), 0) << file.toStdString();
            EXPECT_EQ(info.st_mode & 0777, 0600u) << file.toStdString();
        }
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(QFile::encodeName(path).constData(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST_F(JobJournalTest, RetentionByCountBytesAndAge)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 day = 24LL * 3600 * 1000;
    struct Case {
        const char* name;
        JobJournal::Limits limits;
        QList<QPair<qint64, int>> jobs; // age in ms, size in bytes; oldest first
        QList<int> kept;                // indexes into jobs, newest first
    };
    const Case cases[] = {
        {"count", {3, 1 << 30, 7}, {{0, 10}, {0, 10}, {0, 10}, {0, 10}, {0, 10}}, {4, 3, 2}},
        {"bytes", {500, 1000, 7}, {{0, 400}, {0, 400}, {0, 400}, {0, 400}}, {3, 2}},
        {"a job larger than the bound", {500, 1000, 7}, {{0, 100}, {0, 1200}}, {0}},
        {"age", {500, 1 << 30, 7}, {{8 * day, 10}, {6 * day, 10}, {0, 10}}, {2, 1}},
    };
    for (const Case& c : cases) {
        QFile::remove(path);
        QFile::remove(path + QStringLiteral("-wal"));
        QFile::remove(path + QStringLiteral("-shm"));
        JobJournal journal(path);
        journal.setLimitsForTests(c.limits);
        QStringList written;
        for (const auto& [age, size] : c.jobs) {
            JournalEntry e = job(QStringLiteral("http"), QByteArray(size, 'x'));
            e.createdAtMs = now - age;
            written << journal.record(e);
        }
        journal.waitForWrites();
        QStringList expected;
        for (int i : c.kept)
            expected << written[i];
        EXPECT_EQ(ids(journal), expected) << c.name;
    }
}

TEST_F(JobJournalTest, RetentionLimitsComeFromTheSettings)
{
    EXPECT_EQ(JobJournal::limitsFromSettings().maxJobs, 500);
    EXPECT_EQ(JobJournal::limitsFromSettings().maxBytes, 64LL * 1024 * 1024);
    EXPECT_EQ(JobJournal::limitsFromSettings().days, 7);
    SettingsStore::instance().setInt(QStringLiteral("job_journal_max_jobs"), 2);
    SettingsStore::instance().setInt(QStringLiteral("job_journal_max_mb"), 1);
    SettingsStore::instance().setInt(QStringLiteral("job_journal_days"), -3); // nonsense keeps the default
    const JobJournal::Limits limits = JobJournal::limitsFromSettings();
    EXPECT_EQ(limits.maxJobs, 2);
    EXPECT_EQ(limits.maxBytes, 1024 * 1024);
    EXPECT_EQ(limits.days, 7);

    JobJournal journal(path);
    for (int i = 0; i < 4; ++i)
        journal.record(job(QStringLiteral("http"), QByteArrayLiteral("^XA^XZ")));
    journal.waitForWrites();
    EXPECT_EQ(journal.list(10).size(), 2);
}

TEST_F(JobJournalTest, SwitchedOffWritesNothing)
{
    SettingsStore::instance().setBool(QStringLiteral("job_journal_enabled"), false);
    JobJournal journal(path);
    const QString id = journal.record(job(QStringLiteral("http"), QByteArrayLiteral("^XA^XZ")));
    journal.waitForWrites();
    EXPECT_FALSE(id.isEmpty());
    EXPECT_TRUE(journal.list(10).isEmpty());
}

TEST_F(JobJournalTest, SettleFillsInAQueuedRowAndNothingElse)
{
    JobJournal journal(path);
    JournalEntry queued = job(QStringLiteral("cluster"), QByteArrayLiteral("^XA^FDv1^FS^XZ"), QStringLiteral("queued"));
    queued.id = JobJournal::newId();
    journal.record(queued);
    JournalEntry printer;
    printer.printerName = QStringLiteral("Outra");
    printer.printerAddress = QStringLiteral("127.0.0.1:9101");
    printer.printerType = QStringLiteral("network");
    journal.settle(queued.id, QStringLiteral("failed"), QStringLiteral("tempo esgotado"), printer, QByteArrayLiteral("^XA^FDv2^FS^XZ"));
    journal.settle(QStringLiteral("ausente"), QStringLiteral("printed"), {}, printer, QByteArrayLiteral("^XA^XZ"));
    journal.waitForWrites();

    const QList<JournalEntry> rows = journal.list(10);
    ASSERT_EQ(rows.size(), 1);
    const std::optional<JournalEntry> row = journal.find(queued.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, QStringLiteral("failed"));
    EXPECT_EQ(row->error, QStringLiteral("tempo esgotado"));
    EXPECT_EQ(row->printerAddress, QStringLiteral("127.0.0.1:9101"));
    EXPECT_EQ(row->data, QByteArrayLiteral("^XA^FDv2^FS^XZ"));
    EXPECT_EQ(row->source, QStringLiteral("cluster")); // what the row said of the request stays
    EXPECT_EQ(row->route, QStringLiteral("/print/bmp-to-zpl"));
}

TEST_F(JobJournalTest, ADamagedFileIsMovedAsideWithALogLineAndANewOneStarted)
{
    AppLogger::minFileLevel = AppLogLevel::debug;
    if (!AppLogger::fileEnabled())
        AppLogger::initFileLogging();
    AppLogger::flush();
    const qsizetype logStart = testutil::readFile(AppLogger::currentFilePath()).size();
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("SQLite format 3") + QByteArray(4096, '\x5a'));
    }
    JobJournal journal(path);
    EXPECT_TRUE(journal.list(10).isEmpty());
    const QString id = journal.record(job(QStringLiteral("http"), QByteArrayLiteral("^XA^XZ")));
    journal.waitForWrites();
    EXPECT_TRUE(journal.find(id));

    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("jobs.db.corrupt-*")});
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(testutil::readFile(dir.filePath(aside.first())).left(15), QByteArray("SQLite format 3"));
    AppLogger::flush();
    const QString log = QString::fromUtf8(testutil::readFile(AppLogger::currentFilePath()).mid(logStart));
    EXPECT_TRUE(log.contains(QStringLiteral("danificado; guardado como"))) << log.toStdString();
}

TEST_F(JobJournalTest, ClearingLeavesNoLabelInTheFiles)
{
    JobJournal journal(path);
    QSignalSpy cleared(&journal, &JobJournal::cleared);
    const QByteArray secret = QByteArrayLiteral("^XA^FDMaria da Silva, Rua das Flores 12^FS^XZ");
    for (int i = 0; i < 20; ++i)
        journal.record(job(QStringLiteral("http"), secret));
    journal.waitForWrites();
    ASSERT_EQ(journal.list(100).size(), 20);

    ASSERT_TRUE(journal.clear());
    EXPECT_TRUE(journal.list(100).isEmpty());
    EXPECT_TRUE(testutil::pumpUntil([&] { return cleared.size() == 1; }, 5000));
    for (const QString& file : {path, path + QStringLiteral("-wal")})
        EXPECT_FALSE(testutil::readFile(file).contains("Maria da Silva")) << file.toStdString();
    // The journal goes on after a clear.
    const QString id = journal.record(job(QStringLiteral("http"), QByteArrayLiteral("^XA^XZ")));
    journal.waitForWrites();
    EXPECT_TRUE(journal.find(id));
}

TEST_F(JobJournalTest, AFileThatCannotBeOpenedCostsNothingButALogLine)
{
    // A folder where the file should be: SQLite cannot open it.
    ASSERT_TRUE(QDir().mkpath(path));
    JobJournal journal(path);
    const QString id = journal.record(job(QStringLiteral("http"), QByteArrayLiteral("^XA^XZ")));
    journal.waitForWrites();
    EXPECT_FALSE(id.isEmpty());
    EXPECT_TRUE(journal.list(10).isEmpty());
    EXPECT_FALSE(journal.find(id));
    EXPECT_FALSE(journal.clear());
}

} // namespace
