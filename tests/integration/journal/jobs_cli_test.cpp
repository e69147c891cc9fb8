// `brevindo jobs` against the journal a real agent wrote and was then killed with SIGKILL:
// the file reads back whole, the preview is the label sent, and a reprint from the command
// line sends the same bytes.
#include "integration/printing/printer_simulator.h"

#include "label/label_preview.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>

using ojson = nlohmann::ordered_json;
using printingtest::PrinterSimulator;
using testutil::AgentProcess;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
constexpr quint16 kAgentPort = 9999;

// Every CLI run gets the same appData folder, so printers added in one run and journal rows
// written by the agent are seen by later runs.
testutil::CommandResult brevindo(const QStringList& args, const QString& appData)
{
    return testutil::runBrevindo(args, appData);
}

// A non-zero exit is recorded as a failure without stopping the test; output that is not JSON
// makes parse throw, which also fails the test.
ojson listJobs(const QString& appData)
{
    const auto r = brevindo({QStringLiteral("jobs"), QStringLiteral("list"), QStringLiteral("--json")}, appData);
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    return ojson::parse(r.out.toStdString());
}

} // namespace

TEST(JobsCommand, ReadsTheJournalOfAKilledAgentAndReprintsFromIt)
{
    QTemporaryDir appData;
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(brevindo({QStringLiteral("printers"), QStringLiteral("add-network"), kHost, QString::number(sim.port()), QStringLiteral("--name"),
                        QStringLiteral("Balcão"), QStringLiteral("--brand"), QStringLiteral("Zebra"), QStringLiteral("--model"), QStringLiteral("ZT230")},
                       appData.path())
                  .exitCode,
              0);
    ASSERT_EQ(brevindo({QStringLiteral("printers"), QStringLiteral("set-default"), sim.address()}, appData.path()).exitCode, 0);

    // Nothing printed yet: an empty list, and unknown ids are errors.
    EXPECT_EQ(listJobs(appData.path())["jobs"].size(), 0u);
    const auto none = brevindo({QStringLiteral("jobs"), QStringLiteral("list")}, appData.path());
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_TRUE(none.out.contains(QStringLiteral("Nenhuma impressão no histórico."))) << none.out.toStdString();
    // The test expects distinct exit codes: 1 for an unknown job id and 2 for an invalid --limit
    // value.
    EXPECT_EQ(brevindo({QStringLiteral("jobs"), QStringLiteral("show"), QStringLiteral("nada")}, appData.path()).exitCode, 1);
    EXPECT_EQ(brevindo({QStringLiteral("jobs"), QStringLiteral("list"), QStringLiteral("--limit"), QStringLiteral("zero")}, appData.path()).exitCode, 2);

    // The agent uses the same appData, so it sees the printers configured above and writes its
    // journal where the CLI reads it.
    AgentProcess agent(appData.path());
    ASSERT_TRUE(agent.start({QStringLiteral("--background")}));
    ASSERT_TRUE(agent.waitForHealth(kAgentPort)) << agent.output().toStdString();
    const auto [type, body] = printingtest::multipartFile("bmp_file", "label.png", "image/png", printingtest::makeLabelPng(600, 300));
    const auto printed = testutil::httpRequest(kHost, kAgentPort, "POST", "/print/bmp-to-zpl", {{"Content-Type", type}}, body, 60000);
    ASSERT_EQ(printed.status, 200) << printed.body.toStdString();
    ASSERT_TRUE(sim.waitForJobs(1));
    // `sent` holds the exact bytes the printer received; every later check compares against them.
    const QByteArray sent = sim.jobs().first();

    // The row is written just after the bytes went out; then the agent dies without any
    // chance to close the file.
    QElapsedTimer waited;
    waited.start();
    while (listJobs(appData.path())["jobs"].empty() && waited.elapsed() < 10000)
        QThread::msleep(100);
    // SIGKILL runs no shutdown code in the agent, so a readable row afterwards shows that the
    // journal survives an abrupt end.
    ASSERT_EQ(::kill(pid_t(agent.process().processId()), SIGKILL), 0);
    ASSERT_TRUE(agent.process().waitForFinished(10000));

    const ojson list = listJobs(appData.path());
    ASSERT_EQ(list["jobs"].size(), 1u) << list.dump();
    const ojson row = list["jobs"][0];
    const QString id = QString::fromStdString(row["id"].get<std::string>());
    EXPECT_EQ(row["status"], "printed");
    EXPECT_EQ(row["source"], "http");
    // The stored byte count must equal what the simulator received.
    EXPECT_EQ(row["bytes"], sent.size());
    EXPECT_EQ(row["printer"]["name"], "Balcão");

    const auto text = brevindo({QStringLiteral("jobs"), QStringLiteral("list")}, appData.path());
    // The plain list prints the status in Portuguese ("impresso") next to the id.
    EXPECT_TRUE(text.out.contains(id) && text.out.contains(QStringLiteral("impresso"))) << text.out.toStdString();
    const auto shown = brevindo({QStringLiteral("jobs"), QStringLiteral("show"), id}, appData.path());
    ASSERT_EQ(shown.exitCode, 0) << shown.err.toStdString();
    EXPECT_TRUE(shown.out.contains(QStringLiteral("Impressora: Balcão (") + sim.address())) << shown.out.toStdString();
    EXPECT_TRUE(shown.out.contains(QStringLiteral("Bytes: %1").arg(sent.size())));

    // The preview file is the label that went to the printer.
    const QString png = appData.filePath(QStringLiteral("label.png"));
    const auto previewed = brevindo({QStringLiteral("jobs"), QStringLiteral("preview"), id, QStringLiteral("-o"), png}, appData.path());
    ASSERT_EQ(previewed.exitCode, 0) << previewed.err.toStdString();
    QImage image(png);
    ASSERT_FALSE(image.isNull());
    // Decodes the sent bytes independently of the CLI; the PNG must match that raster in size and
    // pixel for pixel, with gray below 128 counting as dark.
    const std::optional<LabelRaster> raster = labelpreview::decode(std::string_view(sent.constData(), std::size_t(sent.size())));
    ASSERT_TRUE(raster);
    ASSERT_EQ(image.size(), QSize(raster->width, raster->height));
    int mismatches = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            mismatches += (qGray(image.pixel(x, y)) < 128) != raster->dark(x, y);
    EXPECT_EQ(mismatches, 0);

    // A reprint from the command line, without the agent: the same bytes, a new row.
    const auto again = brevindo({QStringLiteral("jobs"), QStringLiteral("reprint"), id}, appData.path());
    ASSERT_EQ(again.exitCode, 0) << again.err.toStdString();
    ASSERT_TRUE(sim.waitForJobs(2));
    // The reprint reaches the simulator with no agent running, and the second job is
    // byte-identical to the first.
    EXPECT_EQ(sim.jobs().at(1), sent);
    const ojson after = listJobs(appData.path());
    ASSERT_EQ(after["jobs"].size(), 2u);
    // The newest row comes first, so index 0 is the reprint, marked with source cli and pointing
    // at the original id.
    EXPECT_EQ(after["jobs"][0]["source"], "cli");
    EXPECT_EQ(after["jobs"][0]["reprintOf"], id.toStdString());

    const auto nowhere = brevindo({QStringLiteral("jobs"), QStringLiteral("reprint"), id, QStringLiteral("--printer"), QStringLiteral("Nenhuma")},
                                  appData.path());
    // A printer name that is not saved exits with 1 and the error text, and the simulator's job
    // count stays at 2.
    EXPECT_EQ(nowhere.exitCode, 1);
    EXPECT_TRUE(nowhere.err.contains(QStringLiteral("Impressora não encontrada"))) << nowhere.err.toStdString();
    EXPECT_EQ(sim.jobs().size(), 2);
}
