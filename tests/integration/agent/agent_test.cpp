// The real program, started as a child process in the test's private network namespace.
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/json_keys.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using testutil::AgentProcess;
using testutil::httpRequest;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");

// Builds the folder for the daily log files under the app-data directory that the agent was
// started with, so the test reads the same files the agent writes.
QString logsDir(const QString& appData)
{
    return appData + QStringLiteral("/br.com.brevindo/brevindo/logs");
}

// Daily log file names carry the local date in yyyy-MM-dd form, so the test can only find files
// written on the day the test runs.
QString today()
{
    return QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
}

// Returns an empty string when the file cannot be opened, so a log file the agent has not created
// yet simply fails to match in the polling loop below.
QString readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

using testutil::keysOf;

} // namespace

// Starts the agent with --background, waits until port 9999 answers /health, and then checks the
// startup messages, the JSON routes, the CORS handling and the log files before stopping it.
TEST(Agent, BackgroundServesHealthAndInfoThenStopsCleanlyOnSigterm)
{
    AgentProcess agent;
    ASSERT_TRUE(agent.start({QStringLiteral("--background")}));
    // If the agent never becomes healthy, its captured output is printed so the reason for the
    // failure is visible.
    ASSERT_TRUE(agent.waitForHealth(9999)) << agent.output().toStdString();
    ASSERT_TRUE(agent.waitForOutput(QStringLiteral("Servidor HTTP API rodando na porta 9999")));
    const QString out = agent.output();
    EXPECT_TRUE(out.contains(QStringLiteral("Iniciando Brevindo Background Service...")));
    EXPECT_TRUE(out.contains(QStringLiteral("Brevindo Background Service iniciado com sucesso")));

    const auto health = httpRequest(kHost, 9999, "GET", "/health");
    ASSERT_EQ(health.status, 200);
    EXPECT_EQ(health.header("Content-Type"), "application/json");
    EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "*");
    const auto hj = nlohmann::ordered_json::parse(health.body.toStdString());
    // The JSON is parsed with ordered_json, which keeps keys in document order, so this check
    // fixes the order in which the server writes the fields, not only which fields are present.
    EXPECT_EQ(keysOf(hj), (std::vector<std::string>{"status", "timestamp", "service", "version", "buildNumber", "fullVersion"}));
    EXPECT_EQ(hj["status"], "healthy");
    EXPECT_EQ(hj["service"], "BMP to ZPL Converter API");
    EXPECT_EQ(hj["version"], "1.0.2");
    EXPECT_EQ(hj["buildNumber"], 2);
    EXPECT_EQ(hj["fullVersion"], "1.0.2+2");
    // Accepts either three or six fractional digits, so timestamps ending in ".123" and in
    // ".123456" both pass.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)"))
                    .match(QString::fromStdString(hj["timestamp"].get<std::string>()))
                    .hasMatch());

    const auto info = httpRequest(kHost, 9999, "GET", "/api/info");
    ASSERT_EQ(info.status, 200);
    const auto ij = nlohmann::ordered_json::parse(info.body.toStdString());
    EXPECT_EQ(keysOf(ij), (std::vector<std::string>{"name", "version", "description", "endpoints", "usage"}));
    EXPECT_EQ(ij["name"], "Brevindo API");
    EXPECT_EQ(ij["description"], "API para conversão de arquivos BMP para protocolos de impressora");
    // The endpoint map must have exactly 19 entries, and its first and last keys pin both ends of
    // the listed order.
    EXPECT_EQ(ij["endpoints"].size(), 19u);
    EXPECT_EQ(keysOf(ij["endpoints"]).front(), "POST /convert/bmp-to-zpl");
    EXPECT_EQ(keysOf(ij["endpoints"]).back(), "POST /cluster/hello");
    EXPECT_EQ(keysOf(ij["usage"]),
              (std::vector<std::string>{"content-type", "content-encoding", "bmp_file_field", "pdf_file_field", "multiple_images", "response"}));

    // Preflight on any path, HEAD without a body, 404 as plain text with CORS headers.
    const auto options = httpRequest(kHost, 9999, "OPTIONS", "/no/such/path");
    // A preflight request is answered with 200 and an empty body even for a path that has no
    // route.
    EXPECT_EQ(options.status, 200);
    EXPECT_TRUE(options.body.isEmpty());
    EXPECT_EQ(options.header("Access-Control-Max-Age"), "86400");
    EXPECT_EQ(options.header("Access-Control-Allow-Private-Network"), "true");
    // HEAD on /health gets the same status and Content-Type as GET.
    const auto head = httpRequest(kHost, 9999, "HEAD", "/health");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Type"), "application/json");
    // The conversion path is registered only for POST, so a GET on it gets the plain-text 404,
    // which still carries the CORS header.
    const auto missing = httpRequest(kHost, 9999, "GET", "/convert/bmp-to-zpl");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "Route not found");
    EXPECT_EQ(missing.header("Access-Control-Allow-Origin"), "*");

    // The daily files of a windowless agent. Buffered lines reach them within a second of
    // being written, while the agent keeps running idle (polled for a few seconds).
    const QString logs = logsDir(agent.appData());
    // Matches one access line per request: a bracketed timestamp, the EVENT and endpoint tags, the
    // method, the full URL, status, time, length and an id made of digits, a dash and one to four
    // digits. MultilineOption lets ^ and $ match at every line, so the match can be any line of
    // the file.
    const QRegularExpression eventLine(
        QStringLiteral(R"(^\[\d{4}-\d\d-\d\dT[\d:.]+\]\[EVENT\]\[endpoint\] GET http://127\.0\.0\.1:9999/health status=200 time_ms=\d+ len=\d+ id=\d+-\d{1,4}$)"),
        QRegularExpression::MultilineOption);
    const QString eventsFile = logs + QStringLiteral("/brevindo_events_") + today() + QStringLiteral(".log");
    const QString appFile = logs + QStringLiteral("/brevindo_") + today() + QStringLiteral(".log");
    QElapsedTimer waited;
    waited.start();
    // Polls every 50 ms for up to 4 s and stops as soon as both the event line and the API start
    // line are on disk, which shows the agent flushes its logs while it is still running.
    while (waited.elapsed() < 4000
           && !(eventLine.match(readAll(eventsFile)).hasMatch()
                && readAll(appFile).contains(QStringLiteral("][INFO][http_api] API iniciada em http://"))))
        QThread::msleep(50);
    EXPECT_TRUE(eventLine.match(readAll(eventsFile)).hasMatch()) << "event line not on disk while the agent runs";
    EXPECT_TRUE(readAll(appFile).contains(QStringLiteral("][INFO][http_api] API iniciada em http://")))
        << "application log not on disk while the agent runs";

    // The agent must end with exit code 0 on termination. Its output is printed only if that check
    // fails.
    EXPECT_EQ(agent.terminate(), 0) << agent.output().toStdString();
    // The application log is read again after shutdown, because only then does it also hold the
    // stop message.
    const QString appLog = readAll(appFile);
    EXPECT_TRUE(appLog.contains(QStringLiteral("][INFO][logger] File logging initialized at "))) << appLog.toStdString();
    EXPECT_TRUE(appLog.contains(QStringLiteral("][INFO][http_api] API iniciada em http://"))) << appLog.toStdString();
    EXPECT_TRUE(appLog.contains(QStringLiteral("][INFO][http_api] Servidor API parado"))) << appLog.toStdString();
    const QString events = readAll(eventsFile);
    EXPECT_TRUE(eventLine.match(events).hasMatch()) << events.toStdString();
}

// While the first agent holds port 9999, a second agent must bind the next port, 10000. It logs
// one warning for 9999 and none for 10000, which shows it stops at the first free port.
TEST(Agent, SecondAgentFallsBackToTheNextPort)
{
    AgentProcess first;
    ASSERT_TRUE(first.start({QStringLiteral("--background")}));
    ASSERT_TRUE(first.waitForHealth(9999)) << first.output().toStdString();

    AgentProcess second;
    ASSERT_TRUE(second.start({QStringLiteral("--background")}));
    ASSERT_TRUE(second.waitForHealth(10000)) << second.output().toStdString();
    EXPECT_TRUE(second.waitForOutput(QStringLiteral("[WARN][http_api] Porta 9999 em uso, tentando próxima...")))
        << second.output().toStdString();
    EXPECT_FALSE(second.output().contains(QStringLiteral("Porta 10000 em uso")));
    EXPECT_EQ(second.terminate(), 0);
    EXPECT_EQ(first.terminate(), 0);
}

// Each runBrevindo call is a separate process with the same appData folder, so values written by
// set are read back by later processes. This shows that settings persist under that folder.
TEST(Agent, SettingsCommandRoundTripsTypedValues)
{
    QTemporaryDir dir;
    const QString appData = dir.path();
    using testutil::runBrevindo;
    EXPECT_EQ(runBrevindo({"settings", "set", "printer_label_width_mm", "100"}, appData).exitCode, 0);
    // The --bool and --int flags store typed values, and get prints the stored bool as "true".
    EXPECT_EQ(runBrevindo({"settings", "set", "auto_install_updates", "true", "--bool"}, appData).exitCode, 0);
    EXPECT_EQ(runBrevindo({"settings", "set", "retries", "3", "--int"}, appData).exitCode, 0);
    EXPECT_EQ(runBrevindo({"settings", "get", "printer_label_width_mm"}, appData).out.trimmed(), "100");
    EXPECT_EQ(runBrevindo({"settings", "get", "auto_install_updates"}, appData).out.trimmed(), "true");
    const auto list = runBrevindo({"settings", "list"}, appData);
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_TRUE(list.out.contains(QStringLiteral("retries"))) << list.out.toStdString();
    EXPECT_EQ(runBrevindo({"settings", "remove", "retries"}, appData).exitCode, 0);
    // Reading a key after it has been removed exits with a nonzero code.
    EXPECT_NE(runBrevindo({"settings", "get", "retries"}, appData).exitCode, 0);
    const auto bad = runBrevindo({"settings", "frobnicate"}, appData);
    // An unknown settings subcommand is a usage error: exit code 2 and a non-empty message on
    // stderr.
    EXPECT_EQ(bad.exitCode, 2);
    EXPECT_FALSE(bad.err.trimmed().isEmpty());
}

TEST(Agent, UnknownCommandIsAUsageError)
{
    QTemporaryDir dir;
    const auto r = testutil::runBrevindo({"frobnicate"}, dir.path());
    EXPECT_EQ(r.exitCode, 2);
    // An unknown top-level command also exits with 2, and its error message names the command.
    EXPECT_TRUE(r.err.contains(QStringLiteral("frobnicate")));
}
