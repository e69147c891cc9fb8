// What a client can make the agent write to its logs: huge query strings and metadata cut
// to a short prefix, secrets masked, and the log folder under its cap.
#include "support/agent_process.h"
#include "support/http_client.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using testutil::AgentProcess;
using testutil::httpRequest;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
constexpr quint16 kPort = 9999;

QString logsDir(const QString& appData)
{
    return appData + QStringLiteral("/br.com.brevindo/brevindo/logs");
}

} // namespace

TEST(HostileLogs, HugeQueriesAndSecretMetadataNeverReachTheLogs)
{
    AgentProcess agent;
    ASSERT_EQ(testutil::runBrevindo({"settings", "set", "log_max_file_mb", "1", "--int"}, agent.appData()).exitCode, 0);
    // A file from long ago, left by an earlier run: gone once the agent starts.
    QDir().mkpath(logsDir(agent.appData()));
    const QString ancient = logsDir(agent.appData()) + QStringLiteral("/brevindo_2001-01-01.log");
    {
        QFile f(ancient);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("antigo\n");
    }
    ASSERT_TRUE(agent.start({QStringLiteral("--background")}));
    ASSERT_TRUE(agent.waitForHealth(kPort)) << agent.output().toStdString();
    EXPECT_FALSE(QFile::exists(ancient));

    // 300 health checks each dragging 30 KB of query (9 MB in all), with a password in it.
    const QByteArray filler(30000, 'q');
    // The agent's console goes to a pipe this test reads: drained as it goes, or the agent
    // would block writing to it.
    for (int i = 0; i < 300; ++i) {
        const auto r = httpRequest(kHost, kPort, "GET", "/health?password=SEGREDO-DA-URL&x=" + filler, {}, {}, 15000);
        ASSERT_EQ(r.status, 200) << i;
        agent.process().waitForReadyRead(0);
        agent.output();
    }

    // A label batch whose metadata holds a token up front, 2 MB of data, and another token
    // at the far end.
    nlohmann::json body;
    body["images"] = nlohmann::json::array({"iVBORw0KGgo="});
    body["metadata"] = {{"apiToken", "SEGREDO-DO-TOKEN"},
                        {"pedido", std::string(2 * 1024 * 1024, 'm')},
                        {"zz_secret", "SEGREDO-DO-FIM"}};
    const auto batch = httpRequest(kHost, kPort, "POST", "/print/multiple/label-to-printer-code",
                                   {{"Content-Type", "application/json"}}, QByteArray::fromStdString(body.dump()), 30000);
    EXPECT_NE(batch.status, 0);

    ASSERT_EQ(agent.terminate(15000), 0);
    const QString stdoutText = agent.output();

    qint64 total = 0;
    int files = 0;
    bool sawMetadata = false;
    QDirIterator it(logsDir(agent.appData()), QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        ++files;
        total += QFileInfo(path).size();
        EXPECT_LE(QFileInfo(path).size(), 1024 * 1024) << path.toStdString();
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        for (const char* secret : {"SEGREDO-DA-URL", "SEGREDO-DO-TOKEN", "SEGREDO-DO-FIM"})
            EXPECT_FALSE(text.contains(secret)) << secret << " in " << path.toStdString();
        EXPECT_FALSE(text.contains(QByteArray(1000, 'q'))) << path.toStdString();
        EXPECT_FALSE(text.contains(QByteArray(1000, 'm'))) << path.toStdString();
        sawMetadata = sawMetadata || text.contains("label-print: metadata={\"apiToken\":\"***\"");
    }
    EXPECT_GT(files, 0);
    // The 9 MB of queries left a few hundred short lines, well under the folder's cap.
    EXPECT_LT(total, 4 * 1024 * 1024);
    EXPECT_TRUE(sawMetadata);
    // The console (a service journal may keep it) is held to the same rules.
    for (const char* secret : {"SEGREDO-DA-URL", "SEGREDO-DO-TOKEN", "SEGREDO-DO-FIM"})
        EXPECT_FALSE(stdoutText.contains(QString::fromLatin1(secret))) << secret;
}
