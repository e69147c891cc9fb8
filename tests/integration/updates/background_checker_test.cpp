// The windowless agent's update checker: a newer version is downloaded, verified and
// recorded as ready; one downloaded before is only announced again.
#include "update_server.h"

#include "app/background_service.h"
#include "settings/settings_store.h"
#include "support/agent_process.h"
#include "support/test_util.h"
#include "updates/auto_updater.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

using testutil::UpdateServer;

namespace {

// Lines printed when an update is announced as ready to install. Both the fresh-download test and
// the already-downloaded test expect them appended after their own lines, so changing the notice
// text changes both expectations.
const QStringList kNotice{
    "Atualização pronta para instalação - enviando notificação...",
    "=== NOTIFICAÇÃO DE ATUALIZAÇÃO ===",
    "Título: Atualização Disponível",
    "Mensagem: Uma nova versão do Brevindo foi baixada e está pronta para instalação.",
    "Plataforma: linux",
    "================================",
    "Notificação de atualização enviada",
};

// Deterministic payload: an 8-byte archive magic, a 16-byte member name, then 50,000 'p' bytes
// (50,024 bytes in all). Tests compare the stored file with a fresh call, so the bytes must be
// identical on every call.
QByteArray package()
{
    return QByteArray("!<arch>\ndebian-binary   ") + QByteArray(50'000, 'p');
}

class BackgroundCheckerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // One server serves the whole suite. A start failure is only logged here and stored in
        // serverStarted, so each test then stops in SetUp instead of running against a dead
        // server.
        server = new UpdateServer();
        QString error;
        serverStarted = server->start(&error);
        if (!serverStarted)
            qWarning("%s", qPrintable(error));
    }
    static void TearDownTestSuite()
    {
        delete server;
        server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(serverStarted);
        auto& store = SettingsStore::instance();
        // SettingsStore is a process-wide singleton, so keys recorded by one test stay visible to
        // the next. Without this cleanup, a recorded download would send a later test down the
        // "already downloaded" path.
        for (const char* key : {"downloaded_update_version", "downloaded_update_path", "download_timestamp", "update_ready_for_install",
                                "skip_version"})
            store.remove(QString::fromLatin1(key));
        store.setString(QStringLiteral("update_server_url"), server->baseUrl());
        // Automatic install is off, so a successful check ends with the notice lines rather than
        // an install attempt.
        store.setBool(QStringLiteral("auto_install_updates"), false);
        updater.initialize();
        // Every printed line is captured in order, so tests can compare the whole output exactly.
        BackgroundServiceManager::setPrinter([this](const QString& l) { lines << l; });
        // TearDown resets this to nullptr because updater is a fixture member and is destroyed
        // with each test, while the manager outlives it.
        BackgroundServiceManager::instance().setUpdater(&updater);
        // Clears the log so that downloaded() only sees requests made by the current test.
        server->clearRequests();
    }
    void TearDown() override
    {
        BackgroundServiceManager::instance().setUpdater(nullptr);
        BackgroundServiceManager::setPrinter({});
    }
    // Returns true when any logged request has fields.action equal to "download", meaning the
    // checker fetched a package.
    bool downloaded() const
    {
        for (const auto& r : server->requests())
            if (r.toObject()["fields"].toObject()["action"] == "download")
                return true;
        return false;
    }

    static inline UpdateServer* server = nullptr;
    static inline bool serverStarted = false;
    AutoUpdater updater;
    QStringList lines;
};

TEST_F(BackgroundCheckerTest, NewVersionIsDownloadedVerifiedAndRecorded)
{
    // offer must come before putInstaller, because putInstaller signs the manifest with the
    // version most recently offered.
    server->offer("1.0.3");
    server->putInstaller("brevindo_1.0.3.deb", package());
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // waitFor drives the coroutine to completion before any setting is read.
    QCoro::waitFor(BackgroundServiceManager::instance()._checkForUpdatesInBackground());

    auto& store = SettingsStore::instance();
    const QString path = store.getString("downloaded_update_path").value_or(QString());
    ASSERT_FALSE(path.isEmpty()) << lines.join('\n').toStdString();
    EXPECT_EQ(testutil::readFile(path), package());
    EXPECT_EQ(store.getString("downloaded_update_version"), QStringLiteral("1.0.3"));
    // The timestamp is in milliseconds since the epoch and must fall between the instants taken
    // before and after the check.
    const qint64 stamp = store.getInt("download_timestamp").value_or(0);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, QDateTime::currentMSecsSinceEpoch());
    EXPECT_EQ(store.getBool("update_ready_for_install"), true);
    EXPECT_EQ(lines, QStringList({"Verificando atualizações em background...", "Nova atualização encontrada: 1.0.3",
                                  "Iniciando download automático da atualização...", "Baixando atualização em background...",
                                  "Download concluído: " + path}) +
                         kNotice);
}

TEST_F(BackgroundCheckerTest, AlreadyDownloadedVersionIsOnlyAnnounced)
{
    QTemporaryDir dir;
    const QString earlier = dir.filePath("brevindo_update.deb");
    QFile f(earlier);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(package());
    f.close();
    auto& store = SettingsStore::instance();
    store.setString("downloaded_update_version", "1.0.3");
    store.setString("downloaded_update_path", earlier);
    // Starting from false shows that the check itself sets the ready flag again.
    store.setBool("update_ready_for_install", false);
    server->offer("1.0.3");

    QCoro::waitFor(BackgroundServiceManager::instance()._checkForUpdatesInBackground());
    EXPECT_EQ(lines, QStringList({"Verificando atualizações em background...", "Nova atualização encontrada: 1.0.3",
                                  "Atualização já foi baixada anteriormente"}) +
                         kNotice);
    EXPECT_EQ(store.getBool("update_ready_for_install"), true);
    // No download request was made and the recorded path is unchanged, so the earlier file was
    // reused.
    EXPECT_FALSE(downloaded());
    EXPECT_EQ(store.getString("downloaded_update_path"), earlier);
}

TEST_F(BackgroundCheckerTest, NothingRecordedWithoutAVerifiedNewerPackage)
{
    struct Case {
        const char* name;
        const char* version;
        UpdateServer::Signature signature;
        QStringList tail; // the last lines printed
    };
    // "same version" offers the version already installed. "tampered" flips one byte after
    // signing. "no signed manifest" leaves the manifest out of the server config.
    const Case cases[] = {
        {"same version", "1.0.2", UpdateServer::Signature::valid, {"Nenhuma atualização disponível"}},
        {"tampered", "1.0.3", UpdateServer::Signature::tampered, {"Falha no download da atualização"}},
        {"no signed manifest", "1.0.3", UpdateServer::Signature::none, {"Falha no download da atualização"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole loop, so output from the previous case must be cleared
        // here. Settings are not reset between cases, which is harmless because every case expects
        // nothing to be recorded.
        lines.clear();
        server->offer(c.version);
        server->putInstaller("brevindo_1.0.3.deb", package(), c.signature);
        QCoro::waitFor(BackgroundServiceManager::instance()._checkForUpdatesInBackground());
        ASSERT_FALSE(lines.isEmpty());
        // Only the prefix of the final line is checked against the case's expected tail.
        EXPECT_TRUE(lines.last().startsWith(c.tail.last())) << lines.join('\n').toStdString();
        auto& store = SettingsStore::instance();
        EXPECT_FALSE(store.contains("downloaded_update_version"));
        EXPECT_FALSE(store.contains("downloaded_update_path"));
        EXPECT_FALSE(store.contains("update_ready_for_install"));
    }
}

// A recorded download whose file is gone (temporary folder emptied) is fetched again.
TEST_F(BackgroundCheckerTest, RecordedDownloadThatVanishedIsFetchedAgain)
{
    auto& store = SettingsStore::instance();
    store.setString("downloaded_update_version", "1.0.3");
    // The version matches the offer but the path does not exist, so the checker must download
    // again instead of announcing.
    store.setString("downloaded_update_path", "/nonexistent/brevindo_update.deb");
    server->offer("1.0.3");
    server->putInstaller("brevindo_1.0.3.deb", package());
    QCoro::waitFor(BackgroundServiceManager::instance()._checkForUpdatesInBackground());
    EXPECT_TRUE(downloaded());
    EXPECT_TRUE(lines.contains("Iniciando download automático da atualização..."));
    const QString path = store.getString("downloaded_update_path").value_or(QString());
    EXPECT_EQ(testutil::readFile(path), package());
    EXPECT_EQ(store.getBool("update_ready_for_install"), true);
}

} // namespace
