// The real windowless agent against the local HTTPS update server: it checks at start,
// downloads the package, verifies it and records it as ready to install.
#include "update_server.h"

#include "support/agent_process.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

using testutil::AgentProcess;
using testutil::UpdateServer;

TEST(UpdateAgent, HeadlessAgentDownloadsAndRecordsTheUpdateAtStart)
{
    UpdateServer server;
    QString error;
    ASSERT_TRUE(server.start(&error)) << error.toStdString();
    const QByteArray package = QByteArray("!<arch>\n") + QByteArray(120'000, 'x');
    server.offer("1.0.3");
    server.putInstaller("brevindo_1.0.3.deb", package);

    AgentProcess agent;
    const auto set = [&agent](const QStringList& args) {
        return testutil::runBrevindo(QStringList{"settings", "set"} + args, agent.appData()).exitCode;
    };
    ASSERT_EQ(set({"update_server_url", server.baseUrl()}), 0);
    ASSERT_EQ(set({"auto_install_updates", "false", "--bool"}), 0);

    // The agent inherits SSL_CERT_FILE (the test CA) and the test signing key.
    ASSERT_TRUE(agent.start({"--background"}));
    ASSERT_TRUE(agent.waitForOutput("Notificação de atualização enviada", 60000)) << agent.output().toStdString();
    const QString out = agent.output();
    for (const char* line : {"Verificação de atualizações em background iniciada (intervalo: 60min)",
                             "Verificando atualizações em background...", "Nova atualização encontrada: 1.0.3",
                             "Baixando atualização em background...", "Download concluído: "})
        EXPECT_TRUE(out.contains(QString::fromUtf8(line))) << line;
    EXPECT_EQ(agent.terminate(), 0);

    const auto get = [&agent](const char* key) {
        return testutil::runBrevindo({"settings", "get", key}, agent.appData()).out.trimmed();
    };
    EXPECT_EQ(get("update_ready_for_install"), "true");
    EXPECT_EQ(get("downloaded_update_version"), "1.0.3");
    EXPECT_EQ(testutil::readFile(get("downloaded_update_path")), package);
}
