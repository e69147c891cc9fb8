// Printer status read-back against the printer simulator (a real child process answering
// "~HS" on a real socket), on its own and through an in-process API server.
#include "printer_simulator.h"

#include "catalog/printer_brand_service.h"
#include "cli/printers_command.h"
#include "http/http_api_server.h"
#include "logging/app_logger.h"
#include "printers/printer_service.h"
#include "printers/printer_status_service.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "support/test_util.h"
#include "unit/printing/status_stream_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using printingtest::keysOf;
using printingtest::PrinterSimulator;
using printingtest::StatusStreamClient;
using ojson = nlohmann::ordered_json;

namespace {

// This copies the shared network printer and marks it as ZPL. The PPLA test below shows that
// another language gets no "~HS" query.
PrinterDevice zplPrinter(const QString& address)
{
    PrinterDevice p = printingtest::networkPrinter(address);
    p.language = QStringLiteral("ZPL");
    return p;
}

using testutil::pumpUntil;

// ordered_json keeps the order of the members, so comparing keysOf with this list checks both
// names and order, for the CLI's --json output and for the HTTP route.
const std::vector<std::string> kStatusMembers{"printer",    "connected",  "paperOut",        "paused",          "headOpen",
                                              "ribbonOut", "bufferFull", "labelsRemaining", "formatsInBuffer", "readAt"};

class PrinterStatusQueryTest : public ::testing::Test {
protected:
    // The status state is reset before each test, so no cached reading from an earlier test can
    // answer a query.
    void SetUp() override { printingtest::resetStatusState(); }
    // This blocks on a direct query, not the shared reading, so each call sends its own "~HS".
    PrinterStatusReading query(const PrinterDevice& p) { return QCoro::waitFor(PrinterStatusService::instance().query(p)); }
};

} // namespace

// Each case writes the control file and queries once, so there are exactly seven status queries
// and no jobs.
TEST_F(PrinterStatusQueryTest, EveryFlagTheSimulatorIsSetToComesBack)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    const PrinterDevice printer = zplPrinter(sim.address());

    struct Case {
        const char* flags;
        bool paperOut, paused, headOpen, ribbonOut, bufferFull;
    };
    const Case cases[] = {
        {"", false, false, false, false, false},
        {"paper-out", true, false, false, false, false},
        {"paused", false, true, false, false, false},
        {"head-open", false, false, true, false, false},
        {"ribbon-out", false, false, false, true, false},
        {"buffer-full", false, false, false, false, true},
        {"paper-out,paused,head-open,ribbon-out,buffer-full", true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        // The control file is read at every "~HS", so the very next query sees these flags.
        ASSERT_TRUE(sim.setStatus(QString::fromLatin1(c.flags)));
        const PrinterStatusReading r = query(printer);
        EXPECT_TRUE(r.connected);
        ASSERT_TRUE(r.host.has_value());
        EXPECT_EQ(r.host->paperOut, c.paperOut);
        EXPECT_EQ(r.host->paused, c.paused);
        EXPECT_EQ(r.host->headOpen, c.headOpen);
        EXPECT_EQ(r.host->ribbonOut, c.ribbonOut);
        EXPECT_EQ(r.host->bufferFull, c.bufferFull);
        EXPECT_TRUE(r.readAt.isValid());
    }
    // Status queries are not print jobs.
    EXPECT_EQ(sim.statusQueries(), static_cast<int>(std::size(cases)));
    EXPECT_TRUE(sim.jobs().isEmpty());
}

// A printer that is silent, one that is too slow and one that is down must each end in a reading
// with no host flags, all within the time limit.
TEST_F(PrinterStatusQueryTest, SilentSlowAndAbsentPrintersAreUnknownWithinTheBound)
{
    PrinterSimulator silent;
    // --hs-silent never answers. The slow one answers after 1600 ms, past the one-second wait.
    // "refuse" accepts no connection at all.
    ASSERT_TRUE(silent.start(QStringLiteral("accept"), 0, {QStringLiteral("--hs-silent")}));
    PrinterSimulator slow;
    ASSERT_TRUE(slow.start(QStringLiteral("accept"), 0, {QStringLiteral("--status"), QStringLiteral("paper-out"),
                                                         QStringLiteral("--hs-delay"), QStringLiteral("1600")}));
    PrinterSimulator off;
    ASSERT_TRUE(off.start(QStringLiteral("refuse")));

    struct Case {
        const char* name;
        QString address;
        bool connected;
    };
    // The first two accept TCP connections, so they count as connected even though their status
    // stays unknown.
    const Case cases[] = {{"never answers", silent.address(), true}, {"answers after the wait", slow.address(), true},
                          {"refuses connections", off.address(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QElapsedTimer t;
        t.start();
        const PrinterStatusReading r = query(zplPrinter(c.address));
        // One second for the answer, plus a generous allowance for a loaded machine; far
        // below the five seconds anything else in the agent would wait.
        EXPECT_LT(t.elapsed(), 3000);
        EXPECT_EQ(r.connected, c.connected);
        EXPECT_FALSE(r.host.has_value()); // unknown, never a guessed flag
    }
    // Each query sent exactly one "~HS", with no second attempt after the wait ran out.
    EXPECT_EQ(silent.statusQueries(), 1);
    EXPECT_EQ(slow.statusQueries(), 1);
}

// A PPLA printer is only checked for reachability. The simulator, although set to report
// paper-out, receives no query and no job.
TEST_F(PrinterStatusQueryTest, PplaPrintersAreNeverSentTheZplQuery)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--status"), QStringLiteral("paper-out")}));
    PrinterDevice ppla = zplPrinter(sim.address());
    ppla.name = QStringLiteral("Argox OS-214 Plus");
    ppla.model = QStringLiteral("OS-214 Plus");
    ppla.language = QStringLiteral("PPLA");

    const PrinterStatusReading r = query(ppla);
    EXPECT_TRUE(r.connected); // reachable, by the ordinary connection test
    EXPECT_FALSE(r.host.has_value());
    EXPECT_EQ(sim.statusQueries(), 0);
    EXPECT_TRUE(sim.jobs().isEmpty());
}

// current(), latest() and the timed refresh all share one cached reading per printer, which is
// refreshed at most once every two seconds.
TEST_F(PrinterStatusQueryTest, ManyReadersShareOneQueryEveryTwoSeconds)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--status"), QStringLiteral("paused")}));
    const PrinterDevice printer = zplPrinter(sim.address());
    auto& status = PrinterStatusService::instance();

    // Ten readers at once: one query, one answer for all.
    std::vector<QCoro::Task<PrinterStatusReading>> readers;
    // All ten current() tasks are created before the first is awaited, so they overlap and must
    // share one query in flight.
    for (int i = 0; i < 10; ++i)
        readers.push_back(status.current(printer));
    for (auto& reader : readers) {
        const PrinterStatusReading r = QCoro::waitFor(std::move(reader));
        ASSERT_TRUE(r.host.has_value());
        EXPECT_TRUE(r.host->paused);
    }
    EXPECT_EQ(sim.statusQueries(), 1);
    // Later readers within the interval get the same reading, intact, without a query.
    for (int i = 0; i < 3; ++i) {
        // The reading must still carry the printer's address and flags, not just be present.
        const PrinterStatusReading again = QCoro::waitFor(status.current(printer));
        EXPECT_EQ(again.address, printer.address);
        ASSERT_TRUE(again.host.has_value());
        EXPECT_TRUE(again.host->paused);
    }
    EXPECT_EQ(sim.statusQueries(), 1);

    // Readers that do not wait see the shared reading and never start a second query
    // within the interval.
    for (int i = 0; i < 20; ++i) {
        // latest() does not wait. It returns the shared reading if it is no older than
        // kTrustedAge, and it starts no query inside the interval.
        const auto r = status.latest(printer, PrinterStatusService::kTrustedAge);
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->host->paused);
    }
    EXPECT_EQ(sim.statusQueries(), 1);

    // After the interval the next reader refreshes it.
    ASSERT_TRUE(sim.setStatus(QString()));
    // Events are pumped for up to 8 s until a fresh reading shows the cleared flag. The count
    // below shows that exactly one more query was made to get it.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto r = status.latest(printer, PrinterStatusService::kTrustedAge);
            return r && r->host && !r->host->paused;
        },
        8000));
    EXPECT_EQ(sim.statusQueries(), 2);
}

namespace {

// This holds the exit code and the captured stdout and stderr of one CLI run.
struct CommandResult {
    int code;
    QString out;
    QString err;
};

// gtest's internal capture redirects both streams around the call, so the command's printed output
// can be checked as text.
CommandResult runPrinters(const QStringList& args)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = runPrintersCommand(args);
    const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    return {code, out, err};
}

} // namespace

// The exit codes are 0 for a known status, 1 for a reachable printer with unknown status, and 2
// for a bare word that is not a host:port address.
TEST_F(PrinterStatusQueryTest, CommandLineAsksTheDefaultPrinterOrAnAddress)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--status"), QStringLiteral("head-open")}));
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(zplPrinter(sim.address())));

    // With no address given, the command asks the default printer set just above.
    const CommandResult json = runPrinters({QStringLiteral("status"), QStringLiteral("--json")});
    EXPECT_EQ(json.code, 0) << json.err.toStdString();
    const ojson doc = ojson::parse(json.out.toStdString());
    EXPECT_EQ(keysOf(doc), kStatusMembers);
    EXPECT_EQ(doc["printer"]["address"], sim.address().toStdString());
    EXPECT_EQ(doc["headOpen"], true);
    EXPECT_EQ(doc["paperOut"], false);

    const CommandResult text = runPrinters({QStringLiteral("status")});
    EXPECT_EQ(text.code, 0);
    EXPECT_TRUE(text.out.contains(QStringLiteral("Conectada: sim\n")));
    EXPECT_TRUE(text.out.contains(QStringLiteral("Estado: Cabeça aberta\n"))) << text.out.toStdString();
    EXPECT_TRUE(text.out.contains(QStringLiteral("Cabeça aberta: sim\n")));
    EXPECT_TRUE(text.out.contains(QStringLiteral("Sem papel: não\n")));

    // An address typed by hand, of a printer that never answers: reachable, status unknown.
    PrinterSimulator silent;
    ASSERT_TRUE(silent.start(QStringLiteral("accept"), 0, {QStringLiteral("--hs-silent")}));
    const CommandResult unknown = runPrinters({QStringLiteral("status"), silent.address()});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_TRUE(unknown.out.contains(QStringLiteral("Conectada: sim\n")));
    EXPECT_TRUE(unknown.out.contains(QStringLiteral("Estado: desconhecido\n")));
    EXPECT_TRUE(unknown.out.contains(QStringLiteral("Sem papel: desconhecido\n")));

    EXPECT_EQ(runPrinters({QStringLiteral("status"), QStringLiteral("impressora-da-loja")}).code, 2);
    // The json run and the text run each queried the simulator. The other two runs went to the
    // silent simulator or nowhere.
    EXPECT_EQ(sim.statusQueries(), 2);
    EXPECT_TRUE(sim.jobs().isEmpty());
}

namespace {

// An in-process API server whose default printer is a simulator.
class PrinterStatusApiTest : public printingtest::StatusServerTest {
protected:
    // The in-process API server for these tests is set up on port 29300.
    PrinterStatusApiTest()
        : StatusServerTest(29300)
    {
    }

    void makeDefault(const PrinterDevice& p) { ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(p)); }
    testutil::HttpResult get(const QByteArray& path)
    {
        // Every GET carries an Origin header, so the replies must include the CORS headers.
        return testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), port(), "GET", path,
                                            {{"Origin", "http://loja.example"}});
    }
    ojson getStatus()
    {
        // A status code other than 200 is reported, but the body is parsed anyway.
        const auto r = get("/printer/status");
        EXPECT_EQ(r.status, 200);
        return ojson::parse(r.body.toStdString());
    }
};

} // namespace

TEST_F(PrinterStatusApiTest, StatusRouteAnswersMembersInOrderWithCors)
{
    // No default printer: the same members, nothing known.
    const auto none = get("/printer/status");
    // With no default printer, the route still answers 200 with every member. The printer is null
    // and the host flags are null rather than false.
    ASSERT_EQ(none.status, 200);
    const ojson empty = ojson::parse(none.body.toStdString());
    EXPECT_EQ(keysOf(empty), kStatusMembers);
    EXPECT_TRUE(empty["printer"].is_null());
    EXPECT_EQ(empty["connected"], false);
    EXPECT_TRUE(empty["paperOut"].is_null());

    PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--status"), QStringLiteral("paper-out,ribbon-out")}));
    makeDefault(zplPrinter(sim.address()));

    const auto r = get("/printer/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_TRUE(r.header("Content-Type").startsWith("application/json"));
    const ojson body = ojson::parse(r.body.toStdString());
    EXPECT_EQ(keysOf(body), kStatusMembers);
    EXPECT_EQ(body["printer"]["address"], sim.address().toStdString());
    // The printer type is written as "PrinterType.network".
    EXPECT_EQ(body["printer"]["type"], "PrinterType.network");
    EXPECT_EQ(body["connected"], true);
    EXPECT_EQ(body["paperOut"], true);
    EXPECT_EQ(body["paused"], false);
    EXPECT_EQ(body["headOpen"], false);
    EXPECT_EQ(body["ribbonOut"], true);
    EXPECT_EQ(body["bufferFull"], false);
    EXPECT_EQ(body["labelsRemaining"], 0);
    EXPECT_EQ(body["formatsInBuffer"], 0);
    EXPECT_TRUE(body["readAt"].is_string());

    // The browser's preflight for it.
    const auto preflight = testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), port(), "OPTIONS",
                                                        "/printer/status",
                                                        {{"Origin", "http://loja.example"}, {"Access-Control-Request-Method", "GET"}});
    // The OPTIONS preflight for the route answers 200 with the same open origin.
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "*");
}

TEST_F(PrinterStatusApiTest, StreamShowsPaperOutAppearingAndClearing)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    makeDefault(zplPrinter(sim.address()));

    // Two stream clients read at once, to show that they share the printer's readings.
    StatusStreamClient a(port());
    StatusStreamClient b(port());
    // Once read, the printer's own members follow the described ones.
    ASSERT_TRUE(pumpUntil([&] { return a.last().contains("paperOut"); }, 8000));
    const ojson first = a.last();
    // The described members come first and the printer's own members are appended after them.
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"hasDefaultPrinter", "isConnected", "printer", "message", "timestamp", "paperOut",
                                                       "paused", "headOpen", "ribbonOut", "bufferFull", "labelsRemaining",
                                                       "formatsInBuffer", "readAt"}));
    EXPECT_EQ(first["paperOut"], false);

    // The lambda that runs at once starts the timer while leaving `since` const. elapsed() is
    // const, so it can still be read.
    const QElapsedTimer since = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    const int queriesBefore = sim.statusQueries();
    ASSERT_TRUE(sim.setStatus(QStringLiteral("paper-out")));
    // Defaulting to false means a client that has not yet got the member does not count as having
    // seen paper-out.
    ASSERT_TRUE(pumpUntil([&] { return a.last().value("paperOut", false) && b.last().value("paperOut", false); }, 8000));

    ASSERT_TRUE(sim.setStatus(QString()));
    // Here the default is true, so a missing member is not taken as paper loaded.
    ASSERT_TRUE(pumpUntil([&] { return a.last().value("paperOut", true) == false && b.last().value("paperOut", true) == false; }, 8000));

    // Two clients, 300 ms ticks, yet the printer was asked at most once per two seconds.
    const int queries = sim.statusQueries() - queriesBefore;
    EXPECT_GE(queries, 1);
    // For example, 4.5 s elapsed allows 4500 / 2000 + 1 = 3 queries at most.
    EXPECT_LE(queries, since.elapsed() / 2000 + 1);
}

// A silent printer must not block the status route, other routes or the stream.
TEST_F(PrinterStatusApiTest, APrinterThatNeverAnswersIsUnknownAndTheServerKeepsServing)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--hs-silent")}));
    makeDefault(zplPrinter(sim.address()));

    StatusStreamClient stream(port());
    QElapsedTimer t;
    t.start();
    const auto status = get("/printer/status");
    ASSERT_EQ(status.status, 200);
    // The 4000 ms limit covers the one-second status wait plus slack for a loaded machine.
    EXPECT_LT(t.elapsed(), 4000);
    const ojson body = ojson::parse(status.body.toStdString());
    EXPECT_EQ(body["connected"], true);
    // A printer that connects but never answers has every host member null.
    for (const char* member : {"paperOut", "paused", "headOpen", "ribbonOut", "bufferFull", "labelsRemaining", "formatsInBuffer"})
        EXPECT_TRUE(body[member].is_null()) << member;

    // While queries keep going unanswered, other routes answer and the stream keeps its
    // described members without any of the printer's own.
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer h;
        h.start();
        // Each health request must answer within a second while status queries to the silent
        // printer keep going unanswered.
        const auto health = get("/health");
        EXPECT_EQ(health.status, 200);
        EXPECT_LT(h.elapsed(), 1000);
    }
    ASSERT_TRUE(pumpUntil([&] { return stream.events().size() >= 3; }, 8000));
    for (const ojson& e : stream.events()) {
        EXPECT_EQ(e["isConnected"], true);
        // No event may carry paperOut, because no reading with host flags ever arrived.
        EXPECT_FALSE(e.contains("paperOut"));
    }
    EXPECT_GE(sim.statusQueries(), 1);
}

TEST_F(PrinterStatusApiTest, APrintToAPrinterWithoutPaperSucceedsWithAWarning)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--status"), QStringLiteral("paper-out")}));
    makeDefault(zplPrinter(sim.address()));
    printingtest::LogCapture log;
    // The PNG upload is built once and reused by print(), for both the warned print and the clean
    // one.
    const auto [contentType, body] =
        printingtest::multipartFile("bmp_file", "etiqueta.png", "image/png", printingtest::makeLabelPng(200, 100));
    const auto print = [&] {
        return testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), port(), "POST",
                                            "/print/bmp-to-zpl", {{"Content-Type", contentType}}, body);
    };

    // Reading the status first makes paper-out known before the print is sent.
    ASSERT_EQ(getStatus()["paperOut"], true);
    const auto warned = print();
    ASSERT_EQ(warned.status, 200) << warned.body.toStdString();
    const ojson answer = ojson::parse(warned.body.toStdString());
    // The warning member is added last and appears only while a flag is set.
    EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"success", "message", "printer", "warning"}));
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["warning"]["paperOut"], true);
    EXPECT_EQ(answer["warning"]["headOpen"], false);
    EXPECT_TRUE(QString::fromStdString(answer["warning"]["message"].get<std::string>()).contains(QStringLiteral("Sem papel")));
    // The job went out all the same: the printer keeps it until paper is loaded.
    ASSERT_TRUE(sim.waitForJobs(1));
    EXPECT_TRUE(sim.jobs().first().startsWith("^XA"));
    EXPECT_TRUE(log.contains(QStringLiteral("impressora informou Sem papel; trabalho enviado mesmo assim")));

    // The batch routes say so too, whether they printed here or queued for the cluster.
    const std::string png64 = printingtest::makeLabelPng(200, 100).toBase64().toStdString();
    // The two batch routes get the same PNG, one as bare base64 strings and one as a data URL.
    for (const auto& [route, images] :
         {std::pair{"/print/multiple/png-to-zpl", ojson::array({png64, png64})},
          std::pair{"/print/multiple/label-to-printer-code", ojson::array({"data:image/png;base64," + png64})}}) {
        const ojson request{{"images", images}};
        const auto batch = testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), port(), "POST", route,
                                                        {{"Content-Type", "application/json"}}, QByteArray::fromStdString(request.dump()));
        ASSERT_EQ(batch.status, 200) << route << batch.body.toStdString();
        const ojson batchAnswer = ojson::parse(batch.body.toStdString());
        ASSERT_TRUE(batchAnswer.contains("warning")) << route << batch.body.toStdString();
        EXPECT_EQ(batchAnswer["warning"]["paperOut"], true) << route;
    }
    // This waits for at least four recorded jobs in all, counting the first print.
    ASSERT_TRUE(sim.waitForJobs(4));

    // Paper loaded: once the status says so, prints answer without the warning.
    ASSERT_TRUE(sim.setStatus(QString()));
    // The status route is polled until the refreshed reading shows paper loaded.
    ASSERT_TRUE(pumpUntil([&] { return getStatus()["paperOut"] == false; }, 8000));
    const auto clean = print();
    ASSERT_EQ(clean.status, 200);
    // Without a flag set, the reply has only the three base members and no warning.
    EXPECT_EQ(keysOf(ojson::parse(clean.body.toStdString())), (std::vector<std::string>{"success", "message", "printer"}));
    // Five or more jobs in all means the clean print also reached the printer.
    ASSERT_TRUE(sim.waitForJobs(5));
}
