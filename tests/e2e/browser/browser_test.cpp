// Headless Chromium as the client of the running agent: cross-origin upload with a CORS
// preflight, and an EventSource on the printer status stream.
#include "integration/printing/printer_simulator.h"

#include "support/agent_process.h"
#include "support/http_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using ojson = nlohmann::json;
using printingtest::PrinterSimulator;

namespace {

// Every connection in this test goes to the loopback address.
const QString kHost = QStringLiteral("127.0.0.1");
// The agent's port is fixed rather than picked, and the page is pointed at it through its api
// query parameter.
constexpr quint16 kAgentPort = 9999;

// Port 0 lets the system choose a free loopback port. The probe closes as it goes out of scope, so
// the process started next can bind that port.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Waits until something answers HTTP on the port.
bool waitForHttp(quint16 port, const QByteArray& path, int timeoutMs = 20000)
{
    QElapsedTimer timer;
    timer.start();
    // Polls every 100 ms, and each request is bounded to one second, so a server that starts
    // slowly is retried until the overall timeout. Only a 200 counts.
    while (timer.elapsed() < timeoutMs) {
        if (testutil::httpRequest(kHost, port, "GET", path, {}, {}, 1000).status == 200)
            return true;
        QThread::msleep(100);
    }
    return false;
}

// A child process ended with the test.
struct Child {
    QProcess process;
    // Sends terminate first, then kill if the process has not ended within five seconds, so a hung
    // server or driver does not outlive the test.
    ~Child()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(5000))
                process.kill();
            process.waitForFinished(5000);
        }
    }
};

// One HTTP/1.1 exchange that ends with the declared body: chromedriver keeps connections
// open, so reading until the peer closes would never end.
testutil::HttpResult exchange(quint16 port, const QByteArray& method, const QByteArray& path, const QByteArray& body, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(kHost, port);
    if (!socket.waitForConnected(5000))
        return {};
    // A POST always carries Content-Type and Content-Length, even with an empty body, where the
    // length is 0.
    QByteArray request = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) + "\r\n";
    if (!body.isEmpty() || method == "POST")
        request += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    request += "\r\n" + body;
    socket.write(request);
    QByteArray raw;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        socket.waitForReadyRead(100);
        raw += socket.readAll();
        // Reading continues until the blank line that ends the headers arrives; then the declared
        // length decides. With headers ending at offset 96 and Content-Length 20, the answer is
        // complete at 96 + 4 + 20 = 120 bytes. A missing Content-Length reads as 0, so the headers
        // alone end the exchange.
        const qsizetype headerEnd = raw.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            continue;
        const testutil::HttpResult head = testutil::parseResponse(raw.left(headerEnd + 4));
        const qsizetype length = head.header("Content-Length").toLongLong();
        if (raw.size() >= headerEnd + 4 + length)
            return testutil::parseResponse(raw.left(headerEnd + 4 + length));
        // On a closed socket or a timeout, whatever arrived is parsed and returned, and the caller
        // sees the result through its status.
        if (socket.state() != QAbstractSocket::ConnectedState)
            break;
    }
    return testutil::parseResponse(raw);
}

// The W3C WebDriver protocol over plain HTTP.
class WebDriver {
public:
    explicit WebDriver(quint16 port) : m_port(port) {}
    // Every call records the status. An empty body gives null, and a body that is not JSON gives
    // nlohmann's discarded value, because parsing is asked not to throw.
    ojson call(const QByteArray& method, const QString& path, const ojson& body = nullptr)
    {
        const QByteArray payload = body.is_null() ? QByteArray() : QByteArray::fromStdString(body.dump());
        // The 120 s allowed here is longer than the 60 s script timeout set in startSession, so a
        // slow asynchronous script times out in the driver first and its error still comes back as
        // an answer.
        const auto r = exchange(m_port, method, path.toUtf8(), payload, 120000);
        m_lastStatus = r.status;
        if (r.body.isEmpty())
            return nullptr;
        return ojson::parse(r.body.toStdString(), nullptr, false);
    }
    bool startSession(const QString& userDataDir)
    {
        // Chromium runs headless with its own profile directory, and background traffic such as
        // component updates and sync is switched off.
        ojson args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                      "--disable-background-networking", "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                      ("--user-data-dir=" + userDataDir).toStdString()};
        const ojson caps = {{"capabilities",
                             {{"alwaysMatch", {{"browserName", "chrome"}, {"goog:chromeOptions", {{"binary", "/usr/bin/chromium"}, {"args", args}}}}}}}};
        const ojson answer = call("POST", QStringLiteral("/session"), caps);
        // Only a 200 means a session was created; the sessionId read below is expected in that
        // answer.
        if (m_lastStatus != 200)
            return false;
        m_session = QString::fromStdString(answer["value"]["sessionId"].get<std::string>());
        // Asynchronous scripts may run for up to 60 s, and each wait and label chunk below has to
        // finish within that.
        call("POST", sessionPath("/timeouts"), ojson{{"script", 60000}});
        return true;
    }
    void navigate(const QString& url) { call("POST", sessionPath("/url"), ojson{{"url", url.toStdString()}}); }
    // Runs an asynchronous script; its result (the value passed to the callback).
    ojson runAsync(const std::string& script, const ojson& args = ojson::array())
    {
        // An answer without a value member, or one that is not an object, becomes null.
        const ojson answer = call("POST", sessionPath("/execute/async"), ojson{{"script", script}, {"args", args}});
        return answer.is_object() && answer.contains("value") ? answer["value"] : ojson(nullptr);
    }
    ~WebDriver()
    {
        // The session is deleted only when one was started.
        if (!m_session.isEmpty())
            call("DELETE", sessionPath(""));
    }
    int lastStatus() const { return m_lastStatus; }

private:
    QString sessionPath(const char* rest) const { return QStringLiteral("/session/") + m_session + QLatin1String(rest); }
    quint16 m_port;
    QString m_session;
    int m_lastStatus = 0;
};

// Resolves with the first status event whose "isConnected" equals the argument (null after 20 s).
const std::string kWaitForStatus = R"JS(
const want = arguments[0];
const done = arguments[arguments.length - 1];
const started = Date.now();
(function poll() {
  const hit = window.statusEvents.find(e => e.isConnected === want);
  if (hit) return done(hit);
  if (Date.now() - started > 20000) return done(null);
  setTimeout(poll, 100);
})();
)JS";

} // namespace

TEST(Browser, PageFromAnotherOriginPrintsALabelAndFollowsThePrinterStatus)
{
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    const QString chromedriver = QStandardPaths::findExecutable(QStringLiteral("chromedriver"));
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    ASSERT_FALSE(chromium.isEmpty()) << "chromium missing: run scripts/install-deps.sh";
    ASSERT_FALSE(chromedriver.isEmpty()) << "chromedriver missing: run scripts/install-deps.sh";
    ASSERT_FALSE(python.isEmpty());

    // The printer and the agent, set up the way an operator without a screen does it.
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    QTemporaryDir appData;
    // The printer is registered and made the default through the program's command line, against a
    // separate data directory, before the agent starts and reads it.
    const auto added = testutil::runBrevindo({QStringLiteral("printers"), QStringLiteral("add-network"), kHost, QString::number(sim.port()),
                                             QStringLiteral("--name"), QStringLiteral("Etiquetadora"), QStringLiteral("--model"), QStringLiteral("ZD230")},
                                            appData.path());
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    ASSERT_EQ(testutil::runBrevindo({QStringLiteral("printers"), QStringLiteral("set-default"), sim.address()}, appData.path()).exitCode, 0);
    // Only the shop's page may print: its origin is the one trusted.
    const quint16 webPort = freePort();
    // The trusted origin must be exactly the page's scheme, host and port, which is why the web
    // port is chosen before the web server starts.
    ASSERT_EQ(testutil::runBrevindo({QStringLiteral("settings"), QStringLiteral("set"), QStringLiteral("trusted_origins"),
                                     QStringLiteral("http://127.0.0.1:%1").arg(webPort)},
                                    appData.path())
                  .exitCode,
              0);
    testutil::AgentProcess agent(appData.path());
    ASSERT_TRUE(agent.start({QStringLiteral("--background")}));
    // When the agent never becomes healthy, its output is shown in the failure message.
    ASSERT_TRUE(agent.waitForHealth(kAgentPort)) << agent.output().toStdString();

    // The shop page, on another origin.
    Child web;
    // Python's built-in HTTP server serves the test page from BROWSER_PAGE_DIR on the chosen port,
    // so the page's origin differs from the agent's by its port.
    web.process.start(python, {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(webPort), QStringLiteral("--bind"), kHost,
                               QStringLiteral("--directory"), QStringLiteral(BROWSER_PAGE_DIR)});
    ASSERT_TRUE(waitForHttp(webPort, "/index.html"));

    Child driver;
    const quint16 driverPort = freePort();
    driver.process.start(chromedriver, {QStringLiteral("--port=%1").arg(driverPort)});
    ASSERT_TRUE(waitForHttp(driverPort, "/status"));

    QTemporaryDir profile;
    WebDriver browser(driverPort);
    ASSERT_TRUE(browser.startSession(profile.path())) << "status " << browser.lastStatus();
    // The page learns the agent's address from its api parameter, which makes its requests
    // cross-origin.
    browser.navigate(QStringLiteral("http://127.0.0.1:%1/index.html?api=http://127.0.0.1:%2").arg(webPort).arg(kAgentPort));

    // The stream is opened first, and its events collect in window.statusEvents, which
    // kWaitForStatus searches.
    browser.runAsync("arguments[arguments.length - 1](window.openStatusStream());");
    const ojson connected = browser.runAsync(kWaitForStatus, ojson::array({true}));
    ASSERT_TRUE(connected.is_object()) << connected.dump();
    EXPECT_EQ(connected["message"], "Impressora conectada");
    EXPECT_EQ(connected["printer"]["name"], "Etiquetadora");

    const ojson printed = browser.runAsync(
        "const done = arguments[arguments.length - 1]; window.printLabel().then(done, e => done({error: String(e)}));");
    ASSERT_TRUE(printed.is_object()) << printed.dump();
    ASSERT_EQ(printed["status"], 200) << printed.dump();
    EXPECT_EQ(printed["contentType"], "application/json");
    EXPECT_EQ(printed["body"].dump(), ojson({{"success", true},
                                             {"message", "Arquivo BMP convertido para ZPL e enviado para impressão"},
                                             {"printer", {{"name", "Etiquetadora"}, {"address", sim.address().toStdString()}, {"type", "PrinterType.network"}}}})
                                          .dump());
    // The printer must actually receive the job before its bytes are compared with the conversion
    // route's output.
    ASSERT_TRUE(sim.waitForJobs(1));

    // The same canvas through the conversion route gives exactly the bytes the printer got.
    const ojson converted = browser.runAsync(
        "const done = arguments[arguments.length - 1]; window.convertLabel().then(done, e => done({error: String(e)}));");
    ASSERT_EQ(converted["status"], 200) << converted.dump();
    // There is still only one job, so converting must not print.
    ASSERT_EQ(sim.jobs().size(), 1);
    EXPECT_EQ(sim.jobs().first().toStdString(), converted["text"].get<std::string>());

    // Fifty labels in a fetch loop on the page: every one printed. The rate is reported for
    // the reader, not judged here (a shared machine says little about speed). The loop runs
    // in chunks so that the agent's console output, a pipe to this test, is drained between
    // them; a full pipe would stall the agent's console writes.
    constexpr int kLabels = 50;
    constexpr int kChunk = 10;
    int labelsPrinted = 0;
    double ms = 0;
    // Five chunks of ten labels, with done taking the values 0, 10, 20, 30 and 40.
    for (int done = 0; done < kLabels; done += kChunk) {
        const ojson chunk = browser.runAsync(
            "const done = arguments[arguments.length - 1]; window.printMany(arguments[0], arguments[1]).then(done, e => done({error: String(e)}));",
            ojson::array({kChunk, 45000}));
        ASSERT_TRUE(chunk.is_object() && chunk.contains("ok")) << chunk.dump().substr(0, 300);
        // On a short count, the per-label times are shown to locate the slow fetches.
        ASSERT_EQ(chunk["ok"], kChunk) << "milliseconds per label: " << chunk["times"].dump();
        labelsPrinted += chunk["ok"].get<int>();
        // The benchmark script shows how long each fetch took.
        if (qEnvironmentVariableIsSet("BREVINDO_BROWSER_TIMES"))
            std::printf("[ times    ] %s\n", chunk["times"].dump().c_str());
        // The total is the sum of each chunk's time as the page measured it, so the draining
        // between chunks is left out.
        ms += chunk["ms"].get<double>();
        QCoreApplication::processEvents();
        agent.output();
    }
    EXPECT_EQ(labelsPrinted, kLabels);
    // 1 + 50 jobs: the first label and the fifty from the loop.
    ASSERT_TRUE(sim.waitForJobs(1 + kLabels));
    // Every loop label is the same canvas as the first, so its bytes must match.
    EXPECT_EQ(sim.jobs().last(), sim.jobs().first());
    // For example, 50 labels in 2500 ms prints 20 labels/s. RecordProperty stores the rate
    // truncated to an integer in the test report.
    std::printf("[ browser  ] %d etiquetas em %.0f ms: %.0f etiquetas/s\n", kLabels, ms, kLabels * 1000.0 / ms);
    RecordProperty("labels_per_second", static_cast<int>(kLabels * 1000.0 / ms));
    if (qEnvironmentVariableIsSet("BREVINDO_BROWSER_TIMES")) {
        const ojson floor = browser.runAsync(
            "const done = arguments[arguments.length - 1]; window.fetchFloor(50).then(done, e => done({error: String(e)}));");
        ASSERT_TRUE(floor.is_object() && floor.contains("p50")) << floor.dump();
        std::printf("[ browser  ] um fetch de /health na mesma página: p50 %.1f ms, mínimo %.1f ms\n", floor["p50"].get<double>(),
                    floor["min"].get<double>());
    }

    // The page lists the printers and sends a carrier's ZPL label, unchanged, to the one its
    // user chose by name.
    const ojson listed = browser.runAsync(
        "const done = arguments[arguments.length - 1]; window.listPrinters().then(done, e => done({error: String(e)}));");
    ASSERT_EQ(listed["status"], 200) << listed.dump();
    // The default printer is reported by its address, as set with set-default.
    EXPECT_EQ(listed["body"]["defaultPrinter"], sim.address().toStdString());
    ASSERT_EQ(listed["body"]["printers"].size(), 1u) << listed.dump();
    EXPECT_EQ(listed["body"]["printers"][0]["name"], "Etiquetadora");
    // The label carries non-ASCII text, and the last job must equal it byte for byte after passing
    // through the page and the agent.
    const std::string carrierLabel = "^XA^CI28^FO40,40^A0N,40,40^FDEntrega: São Paulo^FS^FO40,100^BCN,80,Y,N,N^FD123456789^FS^XZ";
    const ojson raw = browser.runAsync(
        "const done = arguments[arguments.length - 1]; window.printRaw(arguments[0], arguments[1]).then(done, e => done({error: String(e)}));",
        ojson::array({carrierLabel, "etiquetadora"}));
    ASSERT_EQ(raw["status"], 200) << raw.dump();
    EXPECT_EQ(raw["body"]["message"], "Dados enviados para a impressora");
    EXPECT_EQ(raw["body"]["printer"]["address"], sim.address().toStdString());
    // 52 jobs: the first label, the fifty from the loop and this raw label.
    ASSERT_TRUE(sim.waitForJobs(2 + kLabels));
    EXPECT_EQ(sim.jobs().last().toStdString(), carrierLabel);

    // Stopping the simulator must make the agent report the printer as disconnected on the same
    // stream that has been open since the start.
    sim.stop();
    const ojson disconnected = browser.runAsync(kWaitForStatus, ojson::array({false}));
    ASSERT_TRUE(disconnected.is_object()) << disconnected.dump();
    EXPECT_EQ(disconnected["message"], "Impressora desconectada");
    // The default-printer setting survives the disconnection.
    EXPECT_EQ(disconnected["hasDefaultPrinter"], true);
    const ojson errors = browser.runAsync("arguments[arguments.length - 1](window.streamErrors);");
    EXPECT_EQ(errors, 0) << "the stream stayed open the whole time";
}
