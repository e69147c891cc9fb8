// The real windowless agent against the local HTTPS update server: it checks at start,
// downloads the package, verifies it and records it as ready to install; and it restarts
// for the version an update installed over it.
#include "update_server.h"

#include "support/agent_process.h"
#include "support/test_util.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <utime.h>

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

// An update installed over the running agent (the package manager renames the new file
// over the old one): the agent notices, and, with no request in hand, stops with the
// status its user service restarts it on. Until then it keeps serving.
TEST(UpdateAgent, AgentStopsForRestartWhenItsProgramWasReplaced)
{
    QTemporaryDir dir;
    const QString program = dir.filePath("brevindo");
    ASSERT_TRUE(QFile::copy(testutil::binDir() + "/brevindo", program));
    AgentProcess agent;
    agent.setProgram(program);
    QProcessEnvironment env = agent.process().processEnvironment();
    env.insert("BREVINDO_EXE_WATCH_MS", "100");
    agent.process().setProcessEnvironment(env);
    ASSERT_TRUE(agent.start({"--background"}));
    ASSERT_TRUE(agent.waitForHealth(9999)) << agent.output().toStdString();

    // The same file touched is not a new version; a few checks pass quietly.
    ASSERT_EQ(::utime(QFile::encodeName(program).constData(), nullptr), 0);
    EXPECT_FALSE(agent.waitForOutput("Nova versão do Brevindo instalada", 1000));

    ASSERT_TRUE(QFile::copy(testutil::binDir() + "/brevindo", program + ".dpkg-new"));
    ASSERT_EQ(::rename(QFile::encodeName(program + ".dpkg-new").constData(), QFile::encodeName(program).constData()), 0);
    ASSERT_TRUE(agent.waitForOutput("Reiniciando o agente com a nova versão...", 30000)) << agent.output().toStdString();
    ASSERT_TRUE(agent.process().waitForFinished(30000));
    EXPECT_EQ(agent.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.process().exitCode(), 75);
    EXPECT_TRUE(agent.output().contains("Nova versão do Brevindo instalada; o agente será reiniciado quando estiver ocioso"));
}
