// The job journal over real HTTP: prints are journaled as they reach the printer simulator,
// the preview route draws the bytes that were sent, a reprint sends the very same bytes to
// the job's printer or another one, batch pages wait in the journal as queued until the
// leader prints them, and only local programs and trusted pages may ask.
#include "integration/cluster_api/cluster_server_fixture.h"
#include "integration/printing/printer_simulator.h"

#include "cluster/leader_print_queue.h"
#include "cluster/manual_cluster_clock.h"
#include "http/web_trust.h"
#include "journal/job_journal.h"
#include "label/label_preview.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "support/json_keys.h"

#include <QDir>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using ojson = nlohmann::ordered_json;
using clustertest::waitUntil;
using printingtest::PrinterSimulator;

namespace {

using namespace std::chrono_literals;
using Headers = QList<QPair<QByteArray, QByteArray>>;

const QString kHost = QStringLiteral("127.0.0.1");

// Builds on ClusterServerTest with two printer simulators and a journal file in a temporary
// folder, all wired into the PrinterService singleton; each test starts the server itself,
// optionally with a manual clock.
class JobsRoutesTest : public clustertest::ClusterServerTest {
protected:
    // Order matters: the simulators must be running and the journal attached before the printers
    // are saved, with Reserva saved and Expedição made the default.
    void SetUp() override
    {
        ClusterServerTest::SetUp();
        webtrust::resetCaches();
        ASSERT_TRUE(m_main.start());
        ASSERT_TRUE(m_spare.start());
        m_journal = std::make_unique<JobJournal>(m_dir.filePath(QStringLiteral("jobs.db")));
        PrinterService::instance().setJobJournal(m_journal.get());
        ASSERT_TRUE(PrinterService::instance().savePrinter(printer(m_spare.address(), QStringLiteral("Reserva"))));
        ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(printer(m_main.address(), QStringLiteral("Expedição"))));
    }
    // Detaches the journal from the singleton before destroying it, so the service never holds a
    // pointer to a freed journal.
    void TearDown() override
    {
        ClusterServerTest::TearDown();
        PrinterService::instance().setJobJournal(nullptr);
        m_journal.reset();
        webtrust::resetCaches();
    }
    static PrinterDevice printer(const QString& address, const QString& name)
    {
        PrinterDevice p;
        p.name = name;
        p.address = address;
        p.type = PrinterType::network;
        p.model = QStringLiteral("ZD220");
        p.isThermal = true;
        p.language = QStringLiteral("ZPL");
        return p;
    }
    testutil::HttpResult request(const QByteArray& method, const QByteArray& path, Headers headers = {}, const QByteArray& body = {})
    {
        return testutil::httpRequestPumping(kHost, m_port, method, path, headers, body, 60000);
    }
    // A label printed through the single print route; its journal id once written.
    QString printLabel(const Headers& extra = {})
    {
        const auto [type, body] = printingtest::multipartFile("bmp_file", "label.png", "image/png", printingtest::makeLabelPng(400, 240));
        Headers headers = extra;
        headers.append(qMakePair(QByteArray("Content-Type"), type));
        const auto r = request("POST", "/print/bmp-to-zpl", headers, body);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        m_journal->waitForWrites();
        const QList<JournalEntry> rows = m_journal->list(1);
        return rows.isEmpty() ? QString() : rows.first().id;
    }
    ojson jobs(const QByteArray& query = {})
    {
        // `query` is appended as is, e.g. "?limit=1"; a status other than 200 is recorded and the
        // body is still parsed.
        const auto r = request("GET", "/jobs" + query);
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return ojson::parse(r.body.toStdString());
    }

    // Holds jobs.db for the fixture's journal.
    QTemporaryDir m_dir;
    PrinterSimulator m_main;
    PrinterSimulator m_spare;
    std::unique_ptr<JobJournal> m_journal;
};

} // namespace

TEST_F(JobsRoutesTest, APrintIsJournaledAndItsPreviewIsTheLabelSent)
{
    startServer();
    // The Origin header sent with the print must come back in the row's origin field.
    const QString id = printLabel({{"Origin", "https://loja.example"}});
    ASSERT_FALSE(id.isEmpty());
    ASSERT_TRUE(m_main.waitForJobs(1));
    const QByteArray sent = m_main.jobs().first();

    const ojson list = jobs();
    ASSERT_EQ(list["jobs"].size(), 1u);
    const ojson& row = list["jobs"][0];
    // ordered_json keeps key order, so this checks both the exact set of fields and their order.
    EXPECT_EQ(testutil::keysOf(row), (std::vector<std::string>{"id", "createdAt", "printer", "source", "route", "origin", "pages", "bytes",
                                                                "status", "error", "reprintOf", "preview"}));
    EXPECT_EQ(row["id"], id.toStdString());
    EXPECT_EQ(row["printer"], (ojson{{"name", "Expedição"}, {"address", m_main.address().toStdString()}}));
    EXPECT_EQ(row["source"], "http");
    EXPECT_EQ(row["route"], "/print/bmp-to-zpl");
    EXPECT_EQ(row["origin"], "https://loja.example");
    EXPECT_EQ(row["pages"], 1);
    EXPECT_EQ(row["bytes"], sent.size());
    EXPECT_EQ(row["status"], "printed");
    EXPECT_TRUE(row["error"].is_null());
    EXPECT_TRUE(row["reprintOf"].is_null());
    EXPECT_EQ(row["preview"], ("/jobs/" + id + "/preview.png").toStdString());
    // The journal stores the very bytes the printer received, not a re-rendering.
    EXPECT_EQ(m_journal->find(id)->data, sent);

    const auto png = request("GET", QByteArray("/jobs/") + id.toLatin1() + "/preview.png");
    ASSERT_EQ(png.status, 200) << png.body.toStdString();
    EXPECT_EQ(png.header("Content-Type"), "image/png");
    QImage image;
    ASSERT_TRUE(image.loadFromData(png.body, "PNG"));
    const std::optional<LabelRaster> raster = labelpreview::decode(std::string_view(sent.constData(), std::size_t(sent.size())));
    ASSERT_TRUE(raster);
    ASSERT_EQ(image.size(), QSize(raster->width, raster->height));
    int mismatches = 0;
    int black = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const bool dark = qGray(image.pixel(x, y)) < 128;
            black += dark;
            mismatches += dark != raster->dark(x, y);
        }
    EXPECT_EQ(mismatches, 0);
    // Requiring more than 100 dark pixels keeps an all-white image from passing just because the
    // raster is also blank.
    EXPECT_GT(black, 100);

    // Unknown ids, a text job without a picture, and the list's bounds.
    EXPECT_EQ(request("GET", "/jobs/naoexiste/preview.png").status, 404);
    EXPECT_EQ(request("POST", "/jobs/naoexiste/reprint").status, 404);
    // A job recorded straight into the journal with text-only ZPL: the test expects its row to
    // have a null preview link and the preview route to answer 404.
    JournalEntry text;
    text.printerAddress = m_main.address();
    text.source = QStringLiteral("cli");
    text.status = QStringLiteral("printed");
    text.data = QByteArrayLiteral("^XA^FO20,20^A0N,30,30^FDOla^FS^XZ");
    const QString textId = m_journal->record(text);
    m_journal->waitForWrites();
    EXPECT_TRUE(jobs()["jobs"][0]["preview"].is_null());
    EXPECT_EQ(request("GET", QByteArray("/jobs/") + textId.toLatin1() + "/preview.png").status, 404);
    // limit=1 trims the list, 0 and non-numeric values are rejected with 400, and a very large
    // limit returns all rows rather than failing.
    EXPECT_EQ(jobs("?limit=1")["jobs"].size(), 1u);
    EXPECT_EQ(request("GET", "/jobs?limit=0").status, 400);
    EXPECT_EQ(request("GET", "/jobs?limit=muitos").status, 400);
    EXPECT_EQ(jobs("?limit=100000")["jobs"].size(), 2u);
}

TEST_F(JobsRoutesTest, AReprintSendsTheSameBytesToTheJobsPrinterOrTheNamedOne)
{
    startServer();
    const QString id = printLabel();
    ASSERT_TRUE(m_main.waitForJobs(1));
    const QByteArray sent = m_main.jobs().first();
    const QByteArray reprint = QByteArray("/jobs/") + id.toLatin1() + "/reprint";

    // Same printer.
    auto r = request("POST", reprint);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const ojson answer = ojson::parse(r.body.toStdString());
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "Dados enviados para a impressora");
    EXPECT_EQ(answer["bytes"], sent.size());
    EXPECT_EQ(answer["printer"]["address"], m_main.address().toStdString());
    EXPECT_EQ(answer["printer"]["name"], "Expedição");
    ASSERT_TRUE(m_main.waitForJobs(2));
    EXPECT_EQ(m_main.jobs().at(1), sent);

    // Another printer, by name (any case) and by address.
    r = request("POST", reprint + "?printer=RESERVA");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(ojson::parse(r.body.toStdString())["printer"]["address"], m_spare.address().toStdString());
    r = request("POST", reprint + "?printer=" + m_spare.address().toLatin1());
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    ASSERT_TRUE(m_spare.waitForJobs(2));
    EXPECT_EQ(m_spare.jobs().at(0), sent);
    EXPECT_EQ(m_spare.jobs().at(1), sent);

    // Not a saved printer: nothing printed anywhere.
    r = request("POST", reprint + "?printer=10.1.2.3:9100");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(ojson::parse(r.body.toStdString())["error"], "Impressora não encontrada");
    // The predicate is never true, so this just runs the event loop for 300 ms, long enough for a
    // stray job to arrive before the counts are checked.
    testutil::pumpUntil([] { return false; }, 300);
    EXPECT_EQ(m_main.jobs().size(), 2);
    EXPECT_EQ(m_spare.jobs().size(), 2);

    // The printer cannot be reached: 502 with the transport's reason, and a failed row.
    m_spare.stop();
    r = request("POST", reprint + "?printer=Reserva");
    EXPECT_EQ(r.status, 502) << r.body.toStdString();
    const ojson failure = ojson::parse(r.body.toStdString());
    EXPECT_EQ(failure["error"], "Falha na impressão");
    EXPECT_FALSE(failure["message"].get<std::string>().empty());

    m_journal->waitForWrites();
    const ojson list = jobs();
    // Five rows: the original plus four reprints (main, spare by name, spare by address, the
    // failed one); the 404 for an unsaved printer adds no row.
    ASSERT_EQ(list["jobs"].size(), 5u);
    const ojson& failed = list["jobs"][0];
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_EQ(failed["error"], failure["message"]);
    // Newest first: rows 0 to 3 are reprints, row 4 is the original, and row 1 is the reprint sent
    // to the spare by address.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(list["jobs"][i]["reprintOf"], id.toStdString()) << i;
    EXPECT_TRUE(list["jobs"][4]["reprintOf"].is_null());
    EXPECT_EQ(list["jobs"][1]["printer"]["address"], m_spare.address().toStdString());
}

TEST_F(JobsRoutesTest, OnlyLocalProgramsAndTrustedPagesMayAsk)
{
    startServer();
    const QString id = printLabel();
    ASSERT_TRUE(m_main.waitForJobs(1));
    const QByteArray preview = QByteArray("/jobs/") + id.toLatin1() + "/preview.png";
    const QByteArray reprint = QByteArray("/jobs/") + id.toLatin1() + "/reprint";

    struct Case {
        const char* trusted; // the trusted_origins setting
        const char* origin;  // nullptr: no Origin header
        int status;
    };
    // With no trusted list, requests without Origin pass and any page is refused; with a list, an
    // origin matches regardless of case or a trailing "/".
    const Case cases[] = {
        {"", nullptr, 200},
        {"", "https://loja.example", 403},
        {"https://loja.example", "https://loja.example", 200},
        {"https://loja.example", "https://LOJA.example/", 200},
        {"https://loja.example", "https://outra.example", 403},
        {"https://loja.example", nullptr, 200},
    };
    for (const Case& c : cases) {
        // The setting changes on each case, and the caches are reset so the new list takes effect
        // immediately.
        SettingsStore::instance().setString(QStringLiteral("trusted_origins"), QString::fromLatin1(c.trusted));
        webtrust::resetCaches();
        Headers headers;
        if (c.origin)
            headers.append(qMakePair(QByteArray("Origin"), QByteArray(c.origin)));
        const std::string what = std::string("[") + c.trusted + "] " + (c.origin ? c.origin : "(sem Origin)");
        EXPECT_EQ(request("GET", "/jobs", headers).status, c.status) << what;
        EXPECT_EQ(request("GET", preview, headers).status, c.status) << what;
        // Taken on every iteration, because the allowed cases do reprint and raise the job count.
        const int before = int(m_main.jobs().size());
        EXPECT_EQ(request("POST", reprint, headers).status, c.status) << what;
        if (c.status == 403) {
            // For refused cases the preflight is refused as well; waiting 200 ms then confirms
            // that the refused reprint printed nothing.
            EXPECT_EQ(request("OPTIONS", "/jobs", headers).status, 403) << what;
            testutil::pumpUntil([] { return false; }, 200);
            EXPECT_EQ(m_main.jobs().size(), before) << "a refused reprint prints nothing: " << what;
        }
    }
}

TEST_F(JobsRoutesTest, BatchPagesWaitInTheJournalAsQueuedUntilTheLeaderPrintsThem)
{
    ManualClusterClock clock;
    // With a manual clock, the leader queue's worker runs only when the test advances it.
    startServer(&clock);
    const ojson body{{"images", {clustertest::labelImage(400, 300, 1, "PNG").toBase64().toStdString(),
                                 clustertest::labelImage(400, 300, 2, "PNG").toBase64().toStdString()}},
                     {"metadata", {{"pageSizeMm", {{"width", 50}, {"height", 30}}}}}};
    const auto r = request("POST", "/print/multiple/label-to-printer-code", {{"Content-Type", "application/json"}, {"Origin", "http://erp.local"}},
                           QByteArray::fromStdString(body.dump()));
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    m_journal->waitForWrites();
    ojson list = jobs();
    // Both pages are journaled at once as queued, under source cluster, before anything is
    // printed, and each already has a preview link.
    ASSERT_EQ(list["jobs"].size(), 2u);
    for (const ojson& row : list["jobs"]) {
        EXPECT_EQ(row["status"], "queued");
        EXPECT_EQ(row["source"], "cluster");
        EXPECT_EQ(row["route"], "/print/multiple/label-to-printer-code");
        EXPECT_EQ(row["origin"], "http://erp.local");
        EXPECT_FALSE(row["preview"].is_null());
    }

    // The leader's worker prints them; their rows say so, with the bytes sent.
    for (int tick = 0; tick < 40 && m_main.jobs().size() < 2; ++tick) {
        clock.advance(LeaderPrintQueue::workerInterval);
        testutil::pumpUntil([] { return false; }, 50);
    }
    ASSERT_TRUE(waitUntil([&] { return m_main.jobs().size() >= 2; }, 10000));
    // Printing can finish before the rows are updated, so this keeps flushing writes and rereading
    // until both rows say printed.
    ASSERT_TRUE(waitUntil(
        [&] {
            m_journal->waitForWrites();
            const QList<JournalEntry> rows = m_journal->list(10);
            return rows.size() == 2 && rows[0].status == QLatin1String("printed") && rows[1].status == QLatin1String("printed");
        },
        10000));
    const QList<JournalEntry> rows = m_journal->list(10);
    // The list is newest first, so rows[1] is the first page and must hold the bytes of the first
    // job.
    EXPECT_EQ(m_journal->find(rows[1].id)->data, m_main.jobs().at(0)); // oldest row, first page
    EXPECT_EQ(m_journal->find(rows[0].id)->data, m_main.jobs().at(1));
}

TEST_F(JobsRoutesTest, AJournalThatCannotWriteNeverFailsThePrint)
{
    QTemporaryDir broken;
    // A folder where the file should be: nothing can be written.
    ASSERT_TRUE(QDir().mkpath(broken.filePath(QStringLiteral("jobs.db"))));
    JobJournal unwritable(broken.filePath(QStringLiteral("jobs.db")));
    PrinterService::instance().setJobJournal(&unwritable);
    startServer();
    const auto [type, body] = printingtest::multipartFile("bmp_file", "label.png", "image/png", printingtest::makeLabelPng(200, 120));
    const auto r = request("POST", "/print/bmp-to-zpl", {{"Content-Type", type}}, body);
    // The print still succeeds and reaches the printer even though nothing can be journaled.
    EXPECT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_TRUE(m_main.waitForJobs(1));
    unwritable.waitForWrites();
    EXPECT_TRUE(unwritable.list(10).isEmpty());
    // The only trace of the failed journal is a log line saying the history could not be opened.
    EXPECT_TRUE(appLog().contains(QStringLiteral("Não foi possível abrir o histórico de impressões"))) << appLog().toStdString();
    // Reattaches the fixture's journal before `unwritable` goes out of scope, so the singleton is
    // not left pointing at a destroyed local.
    PrinterService::instance().setJobJournal(m_journal.get());
}
