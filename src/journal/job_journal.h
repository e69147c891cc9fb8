#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// One print job as the journal keeps it.
struct JournalEntry {
    QString id;             // short, URL-safe
    qint64 createdAtMs = 0; // milliseconds since the epoch
    QString printerName;
    QString printerAddress;
    QString printerType;     // "network" / "usb"
    QString printerLanguage; // empty when unknown
    QString source;          // "http", "cli", "window", "cluster"
    QString route;           // the API route, or what the window or command line did
    QString origin;          // the requesting page's Origin; empty when there was none
    int pages = 1;
    qint64 byteCount = 0;
    QString status; // "printed", "failed", "queued"
    QString error;  // why it failed; empty otherwise
    QString reprintOf;
    bool hasImage = false; // the bytes hold an image a preview can be made from
    QByteArray data;       // the bytes sent; empty in lists
};

// What was printed: one row per job handed to a printer (or that failed to be), with the
// bytes sent, in its own SQLite file (jobs.db in the support folder, owner-only, WAL).
//
// Writes never hold up a print: record() and settle() answer at once and the row is
// written, in call order, on the journal's own worker thread; a failure there is logged
// and nothing else happens. After each write the journal keeps the newest
// `job_journal_max_jobs` (500) rows, at most `job_journal_max_mb` (64) MB of job bytes,
// and nothing older than `job_journal_days` (7). With `job_journal_enabled` false nothing
// is written.
//
// Reads are synchronous and may run on any thread (the command line reads the file while
// the agent writes it). The file is checked when first opened: a damaged journal is moved
// aside (jobs.db.corrupt-<time>) with a log line and a new one started.
class QThreadPool;

class JobJournal : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int maxJobs = 500;
        qint64 maxBytes = 64LL * 1024 * 1024;
        int days = 7;
    };
    // The limits and the switch as the settings store says now.
    static Limits limitsFromSettings();
    static bool enabledInSettings();
    // <support folder>/jobs.db
    static QString defaultPath();
    // A fresh id: 12 characters of the URL-safe Base64 alphabet, random.
    static QString newId();

    explicit JobJournal(QString path, QObject* parent = nullptr);
    ~JobJournal() override; // waits for the writes already handed over

    QString path() const;
    // Opens (and checks) the file on the writer thread now rather than at the first use.
    void openInBackground();

    // Writes a new row. The entry's id is kept when set (else a new one is made), its time
    // when set (else now); `byteCount` is taken from the data when zero. Answers the id.
    // Nothing is written (and the id still answered) when the journal is switched off.
    QString record(JournalEntry entry);
    // Fills in the outcome of a row written earlier (a queued batch page): status, error,
    // the printer that got the bytes and the bytes themselves. A row that retention
    // already removed stays removed.
    void settle(const QString& id, const QString& status, const QString& error, const JournalEntry& printer, const QByteArray& data);

    // Newest first, without the bytes; at most `limit` rows.
    QList<JournalEntry> list(int limit) const;
    // Newest first, without the bytes, the rows of one printer.
    QList<JournalEntry> listForPrinter(const QString& address, int limit) const;
    std::optional<JournalEntry> find(const QString& id, bool withData = true) const;
    // Removes every row (and compacts the file). False when the file could not be changed.
    bool clear();
    // Blocks until every write handed over so far is done (tests, the command line, exit).
    void waitForWrites();

    // Tests: the limits used instead of the settings.
    void setLimitsForTests(std::optional<Limits> limits);

signals:
    // A row was written or its outcome filled in (emitted on the thread the journal lives on).
    void jobRecorded(const QString& id);
    // Every row is gone.
    void cleared();

private:
    struct Impl;
    std::shared_ptr<Impl> d;
    std::unique_ptr<QThreadPool> m_writer;
};
