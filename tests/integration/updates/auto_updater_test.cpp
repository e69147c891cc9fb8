// The updater against a real HTTPS update server on loopback: version checks, downloads
// with their progress, and installers that run only when they match a signed manifest of a
// newer version for this system; answers that are too large or too slow are given up.
#include "update_server.h"

#include "logging/app_logger.h"
#include "platform/installer_launch.h"
#include "settings/settings_store.h"
#include "support/test_util.h"
#include "updates/auto_updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <utime.h>

using testutil::UpdateServer;

namespace {

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

QJsonObject answer(int status, const QString& body, double delay = 0)
{
    return QJsonObject{{"status", status}, {"body", body}, {"delay", delay}};
}

QByteArray installerBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    return bytes;
}

// Text appended to the application log while `fn` runs.
template <typename Fn>
QString logDuring(Fn&& fn)
{
    AppLogger::flush();
    QFile log(AppLogger::currentFilePath());
    const qint64 before = log.exists() ? log.size() : 0;
    fn();
    AppLogger::flush();
    if (!log.open(QIODevice::ReadOnly))
        return {};
    log.seek(before);
    return QString::fromUtf8(log.readAll());
}

class AutoUpdaterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        AppLogger::initFileLogging();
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
        for (const char* key : {"auto_install_updates", "skip_version", "update_installer_command", "newest_installed_version"})
            store.remove(QString::fromLatin1(key));
        store.setString(QStringLiteral("update_server_url"), server->baseUrl());
        // A stand-in for the privileged installer: records its arguments and the hash of
        // the package it read on its standard input.
        const QString recorder = scratch.filePath(QStringLiteral("record-install.sh"));
        QFile script(recorder);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nout=$1; shift\n{ printf '%s\\n' \"$@\"; sha256sum | cut -d' ' -f1; } > \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        recordFile = scratch.filePath(QStringLiteral("installed.txt"));
        store.setString(QStringLiteral("update_installer_command"), recorder + QLatin1Char(' ') + recordFile);
        server->clearRequests();

        QObject::connect(&updater, &AutoUpdater::progressStream, [this](const UpdateProgress& p) { progress.push_back(p); });
        QObject::connect(&updater, &AutoUpdater::updateStream, [this](const UpdateInfo& i) { offers.push_back(i); });
    }

    void setAutoInstall(bool on)
    {
        SettingsStore::instance().setBool(QStringLiteral("auto_install_updates"), on);
        updater.initialize();
    }

    QList<QJsonObject> requestsWith(const QString& action) const
    {
        QList<QJsonObject> found;
        for (const auto& r : server->requests())
            if (r.toObject()["fields"].toObject()["action"].toString() == action)
                found << r.toObject();
        return found;
    }
    int getsOf(const QString& file) const
    {
        int n = 0;
        for (const auto& r : server->requests())
            n += r.toObject()["method"] == "GET" && r.toObject()["path"] == "/files/" + file;
        return n;
    }
    std::vector<UpdateProgress> errors() const
    {
        std::vector<UpdateProgress> out;
        for (const auto& p : progress)
            if (p.type == UpdateProgressType::error)
                out.push_back(p);
        return out;
    }

    static inline UpdateServer* server = nullptr;
    static inline bool serverStarted = false;
    QTemporaryDir scratch;
    QString recordFile;
    AutoUpdater updater;
    std::vector<UpdateProgress> progress;
    std::vector<UpdateInfo> offers;
};

TEST_F(AutoUpdaterTest, VersionComparison)
{
    struct Case {
        const char* offered;
        bool newer;
        bool comparisonError;
    };
    const Case cases[] = {
        {"1.0.3", true, false},   {"1.0.2", false, false},  {"1.0.1", false, false},      {"0.9.9", false, false},
        {"1.1.0", true, false},   {"1.0.10", true, false},  {"10.0.0", true, false},      {"2", true, false},
        {"1.1", true, false},     {"1.0.2.9", false, false}, {"1.0", false, true},        {"1", false, true},
        {"1.0.3-beta", false, true}, {"", false, true},     {"v1.0.3", false, true},      {"1.0.3.x", false, true},
    };
    for (const Case& c : cases) {
        bool newer = false;
        const QString log = logDuring([&] { newer = updater._isNewerVersion(QString::fromLatin1(c.offered)); });
        EXPECT_EQ(newer, c.newer) << c.offered;
        EXPECT_EQ(log.contains(QStringLiteral("Erro ao comparar versões: ")), c.comparisonError) << c.offered << "\n" << log.toStdString();
    }
}

TEST_F(AutoUpdaterTest, NoHttpsServerNoCheck)
{
    SettingsStore::instance().remove(QStringLiteral("update_server_url"));
    bool result = true;
    QString log = logDuring([&] { result = QCoro::waitFor(updater.checkForUpdates()); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.contains(QStringLiteral("Nenhum servidor de atualizações configurado"))) << log.toStdString();

    // A plain-HTTP address is refused before any traffic.
    SettingsStore::instance().setString(QStringLiteral("update_server_url"), QStringLiteral("http://127.0.0.1:9/brevindo/"));
    log = logDuring([&] { result = QCoro::waitFor(updater.checkForUpdates()); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(log.contains(QStringLiteral("Erro ao verificar atualizações: o servidor de atualizações precisa de um endereço HTTPS")))
        << log.toStdString();
    EXPECT_TRUE(server->requests().isEmpty());
    EXPECT_FALSE(updater.isChecking());
}

TEST_F(AutoUpdaterTest, VersionAnswers)
{
    struct Case {
        const char* name;
        int status;
        QString body;
        bool autoInstall;
        bool silent;
        const char* skipped;
        bool result;
        int offers;
        const char* latest; // "" = none known afterwards
    };
    const QString v103 = compact({{"version", "1.0.3"}, {"changelog", "Correções"}});
    const Case cases[] = {
        {"same version", 200, compact({{"version", "1.0.2"}}), false, false, "", false, 0, "1.0.2"},
        {"newer, asking", 200, v103, false, false, "", true, 1, "1.0.3"},
        {"newer, silent", 200, v103, false, true, "", true, 0, "1.0.3"},
        {"newer but skipped", 200, v103, true, false, "1.0.3", true, 0, "1.0.3"},
        {"newer than skipped", 200, compact({{"version", "1.0.4"}}), false, false, "1.0.3", true, 1, "1.0.4"},
        {"not json", 200, "<html>oops</html>", false, false, "", false, 0, ""},
        {"no version", 200, compact({{"changelog", "x"}}), false, false, "", false, 0, ""},
        {"version not text", 200, R"({"version":103})", false, false, "", false, 0, ""},
        {"beta version", 200, compact({{"version", "1.0.3-beta"}}), false, false, "", false, 0, "1.0.3-beta"},
        {"server error", 500, "{}", false, false, "", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoUpdater fresh;
        std::vector<UpdateInfo> seen;
        QObject::connect(&fresh, &AutoUpdater::updateStream, [&seen](const UpdateInfo& i) { seen.push_back(i); });
        SettingsStore::instance().setBool(QStringLiteral("auto_install_updates"), c.autoInstall);
        if (*c.skipped)
            SettingsStore::instance().setString(QStringLiteral("skip_version"), QString::fromLatin1(c.skipped));
        else
            SettingsStore::instance().remove(QStringLiteral("skip_version"));
        fresh.initialize();
        server->setConfig({{"version", answer(c.status, c.body)}});
        server->clearRequests();

        EXPECT_EQ(QCoro::waitFor(fresh.checkForUpdates(c.silent)), c.result);
        ASSERT_EQ(static_cast<int>(seen.size()), c.offers);
        if (c.offers) {
            EXPECT_EQ(seen[0].currentVersion, "1.0.2");
            EXPECT_EQ(seen[0].version, fresh.latestVersion().value_or(QString()));
        }
        EXPECT_EQ(fresh.latestVersion().value_or(QString()), QString::fromLatin1(c.latest));
        // Only the version query went out: nothing was downloaded or installed.
        const QJsonArray sent = server->requests();
        ASSERT_EQ(sent.size(), 1);
        const QJsonObject r = sent[0].toObject();
        EXPECT_EQ(r["method"], "POST");
        EXPECT_EQ(r["path"], "/brevindo/");
        EXPECT_TRUE(r["contentType"].toString().startsWith("multipart/form-data"));
        EXPECT_EQ(r["fields"].toObject(), (QJsonObject{{"action", "version"}, {"os", "linux"}}));
    }
    EXPECT_TRUE(offers.empty());
}

TEST_F(AutoUpdaterTest, SecondCheckWhileOneRunsAnswersFalse)
{
    setAutoInstall(false);
    server->setConfig({{"version", answer(200, compact({{"version", "1.0.3"}}), 1.0)}});
    QCoro::Task<bool> first = updater.checkForUpdates(true);
    ASSERT_TRUE(updater.isChecking());
    EXPECT_FALSE(QCoro::waitFor(updater.checkForUpdates(true)));
    EXPECT_TRUE(QCoro::waitFor(std::move(first)));
    EXPECT_FALSE(updater.isChecking());
    EXPECT_EQ(requestsWith("version").size(), 1);
    // The flag is cleared: the next check runs.
    EXPECT_TRUE(QCoro::waitFor(updater.checkForUpdates(true)));
}

TEST_F(AutoUpdaterTest, DownloadStreamsWithProgress)
{
    setAutoInstall(false);
    const QByteArray content = installerBytes(3'400'000); // 3.2 MB
    for (bool withLength : {true, false}) {
        SCOPED_TRACE(withLength ? "with Content-Length" : "without Content-Length");
        progress.clear();
        server->offer("1.0.3");
        QJsonObject config = QJsonObject{{"version", answer(200, compact({{"version", "1.0.3"}}))},
                                         {"download", answer(200, compact({{"success", true}, {"download_url", server->fileUrl("big.deb")}}))},
                                         {"files", QJsonObject{{"big.deb", QJsonObject{{"length", withLength}}}}}};
        server->setConfig(config);
        server->putInstaller("big.deb", content);
        ASSERT_TRUE(QCoro::waitFor(updater.checkForUpdates(true)));
        server->clearRequests();

        const std::optional<QString> path = QCoro::waitFor(updater.downloadUpdate());
        ASSERT_TRUE(path.has_value());
        EXPECT_EQ(QFileInfo(*path).fileName(), "brevindo_update.deb");
        EXPECT_EQ(testutil::readFile(*path), content);
        EXPECT_EQ(testutil::readFile(*path + ".manifest").trimmed(), server->signedManifest("big.deb", "1.0.3"));
        // The download folder and the private folder above it are the user's alone.
        for (const QString& folder : {QFileInfo(*path).absolutePath(), QFileInfo(QFileInfo(*path).absolutePath()).absolutePath()}) {
            struct stat st {};
            ASSERT_EQ(::lstat(QFile::encodeName(folder).constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder.toStdString();
        }

        ASSERT_GE(progress.size(), 5u);
        EXPECT_EQ(progress[0].message, "Iniciando download...");
        EXPECT_EQ(progress[0].progress, 0.0);
        EXPECT_EQ(progress[1].message, "Obtendo URL de download...");
        EXPECT_DOUBLE_EQ(progress[1].progress, 0.1);
        const UpdateProgress& done = progress.back();
        EXPECT_EQ(done.type, UpdateProgressType::downloading);
        EXPECT_EQ(done.message, "Download concluído");
        EXPECT_DOUBLE_EQ(done.progress, 1.0);
        EXPECT_EQ(done.filePath, path);

        std::vector<UpdateProgress> chunks(progress.begin() + 2, progress.end() - 1);
        ASSERT_GE(chunks.size(), 2u) << "several chunks expected";
        double last = 0;
        for (const auto& c : chunks) {
            EXPECT_EQ(c.type, UpdateProgressType::downloading);
            EXPECT_TRUE(c.message.startsWith("Baixando: ")) << c.message.toStdString();
            EXPECT_EQ(c.message.contains(" de "), withLength) << c.message.toStdString();
            if (withLength)
                EXPECT_GE(c.progress, last);
            else
                EXPECT_EQ(c.progress, 0.0);
            last = c.progress;
        }
        EXPECT_EQ(chunks.back().message, withLength ? "Baixando: 3.2 MB de 3.2 MB" : "Baixando: 3.2 MB");
        EXPECT_DOUBLE_EQ(chunks.back().progress, withLength ? 1.0 : 0.0);

        const auto downloads = requestsWith("download");
        ASSERT_EQ(downloads.size(), 1);
        EXPECT_EQ(downloads[0]["fields"].toObject(), (QJsonObject{{"action", "download"}, {"os", "linux"}}));
    }
}

TEST_F(AutoUpdaterTest, DownloadFailuresGiveOneErrorEvent)
{
    setAutoInstall(false);
    // The manifest answered is that of missing.deb, which the server then no longer has.
    server->putInstaller("present.deb", installerBytes(1000));
    server->putInstaller("missing.deb", installerBytes(1000));
    QFile::remove(server->dir() + "/files/missing.deb");
    struct Case {
        const char* name;
        QJsonObject download;
        QString error;
    };
    const Case cases[] = {
        {"server error", answer(500, "{}"), "Erro na requisição: 500"},
        {"success false", answer(200, compact({{"success", false}, {"download_url", server->fileUrl("present.deb")}})),
         "Resposta inválida do servidor"},
        {"no address", answer(200, compact({{"success", true}})), "Resposta inválida do servidor"},
        {"address not text", answer(200, R"({"success":true,"download_url":7})"), "Resposta inválida do servidor"},
        {"not json", answer(200, "<html>"), "Resposta inválida do servidor"},
        {"installer missing", answer(200, compact({{"success", true}, {"download_url", server->fileUrl("missing.deb")}})),
         "Erro ao baixar arquivo: 404"},
        {"plain http", answer(200, compact({{"success", true}, {"download_url", "http://127.0.0.1:9/files/present.deb"}})),
         "Erro ao baixar atualização: endereço de download inválido ou sem HTTPS: http://127.0.0.1:9/files/present.deb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server->setConfig({{"version", answer(200, compact({{"version", "1.0.3"}}))}, {"download", c.download}});
        ASSERT_TRUE(QCoro::waitFor(updater.checkForUpdates(true)));
        progress.clear();
        EXPECT_EQ(QCoro::waitFor(updater.downloadUpdate()), std::nullopt);
        const auto errs = errors();
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_EQ(errs[0].message, c.error);
        EXPECT_EQ(errs[0].progress, 0.0);
        EXPECT_EQ(progress.back().type, UpdateProgressType::error);
    }

    AutoUpdater fresh; // no version known yet
    std::vector<UpdateProgress> seen;
    QObject::connect(&fresh, &AutoUpdater::progressStream, [&seen](const UpdateProgress& p) { seen.push_back(p); });
    EXPECT_EQ(QCoro::waitFor(fresh.downloadUpdate()), std::nullopt);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, UpdateProgressType::error);
    EXPECT_EQ(seen[0].message, "Nenhuma versão disponível para download");
}

TEST_F(AutoUpdaterTest, TwoDownloadsShareOneTransfer)
{
    setAutoInstall(false);
    server->setConfig({{"version", answer(200, compact({{"version", "1.0.3"}}))},
                       {"download", answer(200, compact({{"success", true}, {"download_url", server->fileUrl("slow.deb")}}))},
                       {"files", QJsonObject{{"slow.deb", QJsonObject{{"delay", 0.5}}}}}});
    server->putInstaller("slow.deb", installerBytes(200'000));
    ASSERT_TRUE(QCoro::waitFor(updater.checkForUpdates(true)));
    QCoro::Task<std::optional<QString>> first = updater.downloadUpdate();
    ASSERT_TRUE(updater.isDownloading());
    const std::optional<QString> second = QCoro::waitFor(updater.downloadUpdate());
    const std::optional<QString> firstPath = QCoro::waitFor(std::move(first));
    ASSERT_TRUE(firstPath.has_value());
    EXPECT_EQ(second, firstPath);
    EXPECT_EQ(getsOf("slow.deb"), 1);
    EXPECT_EQ(testutil::readFile(*firstPath), installerBytes(200'000));
}

TEST_F(AutoUpdaterTest, VerifiedPackageGoesToTheInstallerOnceAsAStream)
{
    const QByteArray content = installerBytes(300'000);
    setAutoInstall(true);
    server->offer("1.0.3", "brevindo_1.0.3.deb", "Correções");
    server->putInstaller("brevindo_1.0.3.deb", content);

    QString log = logDuring([&] {
        ASSERT_TRUE(QCoro::waitFor(updater.checkForUpdates(false)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !offers.empty() || (!progress.empty() && progress.back().type == UpdateProgressType::completed); },
                                    30000));
    });
    EXPECT_TRUE(offers.empty());
    EXPECT_EQ(progress.back().message, "Instalação iniciada! O aplicativo será fechado.");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(recordFile); }, 10000)) << "installer not started\n" << log.toStdString();
    // No path at all reaches the installer: the signed manifest as an argument, the
    // package on its standard input.
    const QStringList recorded = QString::fromUtf8(testutil::readFile(recordFile)).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(recorded.size(), 3);
    EXPECT_EQ(recorded[0], "--manifest");
    EXPECT_EQ(QByteArray::fromBase64(recorded[1].toLatin1()), server->signedManifest("brevindo_1.0.3.deb", "1.0.3"));
    EXPECT_EQ(recorded[2], QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());

    // The version handed to the installer is not fetched again while this process runs.
    server->clearRequests();
    progress.clear();
    EXPECT_FALSE(QCoro::waitFor(updater.checkForUpdates(false)));
    EXPECT_TRUE(requestsWith("download").isEmpty());
    EXPECT_TRUE(requestsWith("manifest").isEmpty());
}

// Every way the installer or its manifest can be wrong ends the download with one error
// event and the manual offer; the installer never runs.
TEST_F(AutoUpdaterTest, PackagesNotMatchingASignedNewerManifestAreRefused)
{
    using Sig = UpdateServer::Signature;
    const QByteArray content = installerBytes(300'000);
    const QString name = "brevindo_1.0.3.deb";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        QString error; // expected inside "Erro ao baixar atualização: ..."
        UpdateLimits limits = {};
    };
    const auto manifestAnswer = [](const QByteArray& body) {
        return QJsonObject{{"status", 200}, {"body", QString::fromUtf8(body)}};
    };
    const auto withManifest = [&](const QByteArray& envelope) {
        server->offer("1.0.3", name);
        server->putInstaller(name, content);
        QJsonObject config = QJsonDocument::fromJson(testutil::readFile(server->dir() + "/config.json")).object();
        config["manifest"] = manifestAnswer(envelope);
        server->setConfig(config);
    };
    const auto withFile = [&](const QJsonObject& file) {
        server->offer("1.0.3", name);
        server->putInstaller(name, content);
        QJsonObject config = QJsonDocument::fromJson(testutil::readFile(server->dir() + "/config.json")).object();
        config["files"] = QJsonObject{{name, file}};
        server->setConfig(config);
    };
    UpdateLimits smallInstaller;
    smallInstaller.maxInstallerBytes = 100'000;
    UpdateLimits smallAnswers;
    smallAnswers.maxAnswerBytes = 4096;
    UpdateLimits quickStall;
    quickStall.stallTimeout = std::chrono::milliseconds(1000);
    const std::vector<Case> cases = {
        {"no signed manifest", [&] { server->offer("1.0.3", name); server->putInstaller(name, content, Sig::none); },
         "manifesto assinado indisponível (status 404)"},
        {"signed with another key", [&] { server->offer("1.0.3", name); server->putInstaller(name, content, Sig::otherKey); },
         "assinatura do manifesto inválida"},
        {"hash mismatch", [&] { server->offer("1.0.3", name); server->putInstaller(name, content, Sig::tampered); },
         "SHA-256 do instalador difere do manifesto"},
        {"older release replayed", [&] { withManifest(server->signedManifest(name, "1.0.1")); },
         "versão 1.0.1 do manifesto não é mais nova que a instalada (1.0.2)"},
        {"same version replayed", [&] { withManifest(server->signedManifest(name, "1.0.2")); },
         "versão 1.0.2 do manifesto não é mais nova que a instalada (1.0.2)"},
        {"manifest for another system", [&] { withManifest(server->signedManifest(name, "1.0.3", "windows-11")); },
         "manifesto para outro sistema (windows-11)"},
        {"manifest of another file", [&] { server->putInstaller("other.deb", content); withManifest(server->signedManifest("other.deb", "1.0.3")); },
         "o endereço de download não é o arquivo do manifesto (brevindo_1.0.3.deb, other.deb)"},
        {"signature too long", [&] {
             QJsonObject envelope = QJsonDocument::fromJson(server->signedManifest(name, "1.0.3")).object();
             envelope["signature"] = QString(5000, 'A');
             withManifest(QJsonDocument(envelope).toJson(QJsonDocument::Compact));
         }, "assinatura do manifesto grande demais"},
        {"manifest answer too large", [&] {
             QJsonObject envelope = QJsonDocument::fromJson(server->signedManifest(name, "1.0.3")).object();
             envelope["padding"] = QString(10'000, ' ');
             withManifest(QJsonDocument(envelope).toJson(QJsonDocument::Compact));
         }, "resposta do servidor de atualizações maior que o permitido (", smallAnswers},
        {"installer over the limit", [&] { server->offer("1.0.3", name); server->putInstaller(name, content); },
         "instalador grande demais segundo o manifesto (300000 bytes)", smallInstaller},
        {"other size announced", [&] { withFile({{"announce", 200'000'000}}); },
         "tamanho anunciado (200000000 bytes) difere do manifesto (300000 bytes)"},
        {"more bytes than the manifest", [&] {
             withFile({{"length", false}});
             QFile f(server->dir() + "/files/" + name);
             ASSERT_TRUE(f.open(QIODevice::Append));
             f.write(QByteArray(70'000, 'x'));
         }, "instalador maior que o manifesto (300000 bytes)"},
        {"download stalls", [&] { withFile({{"stall_after", 1000}, {"stall", 5.0}}); }, "download parado: nenhum dado em 1 s", quickStall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(recordFile);
        AutoUpdater fresh;
        fresh.setLimits(c.limits);
        std::vector<UpdateProgress> seen;
        std::vector<UpdateInfo> asked;
        QObject::connect(&fresh, &AutoUpdater::progressStream, [&seen](const UpdateProgress& p) { seen.push_back(p); });
        QObject::connect(&fresh, &AutoUpdater::updateStream, [&asked](const UpdateInfo& i) { asked.push_back(i); });
        SettingsStore::instance().setBool(QStringLiteral("auto_install_updates"), true);
        fresh.initialize();
        c.arrange();

        ASSERT_TRUE(QCoro::waitFor(fresh.checkForUpdates(false)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !asked.empty(); }, 30000)) << "no manual offer after the refusal";
        std::vector<QString> errorTexts;
        for (const auto& p : seen)
            if (p.type == UpdateProgressType::error)
                errorTexts.push_back(p.message);
        ASSERT_EQ(errorTexts.size(), 2u);
        EXPECT_TRUE(errorTexts[0].startsWith("Erro ao baixar atualização: " + c.error)) << errorTexts[0].toStdString();
        EXPECT_EQ(errorTexts[1], "Falha no download da atualização");
        EXPECT_EQ(asked[0].version, "1.0.3");
        EXPECT_FALSE(QFile::exists(recordFile)) << "a refused package was installed";
    }
}

TEST_F(AutoUpdaterTest, NewestInstalledVersionIsTheFloor)
{
    auto& store = SettingsStore::instance();
    // A version that ran here before is remembered, and this one replaces an older record.
    store.setString("newest_installed_version", "1.0.1");
    updater.initialize();
    EXPECT_EQ(store.getString("newest_installed_version"), QStringLiteral("1.0.2"));

    store.setString("newest_installed_version", "1.0.5");
    setAutoInstall(true);
    EXPECT_EQ(updater.newestInstalledVersion(), "1.0.5");
    server->offer("1.0.4", "brevindo_1.0.4.deb");
    server->putInstaller("brevindo_1.0.4.deb", installerBytes(1000));
    server->clearRequests();
    const QString log = logDuring([&] { EXPECT_FALSE(QCoro::waitFor(updater.checkForUpdates(false))); });
    EXPECT_TRUE(log.contains("Versão 1.0.4 não é mais nova que a já instalada (1.0.5); ignorada")) << log.toStdString();
    EXPECT_TRUE(offers.empty());
    EXPECT_TRUE(requestsWith("download").isEmpty());
    EXPECT_EQ(store.getString("newest_installed_version"), QStringLiteral("1.0.5"));
}

// A server that sends too much, or too slowly, ends the check instead of holding it.
TEST_F(AutoUpdaterTest, CheckAnswersAreBoundedInSizeAndTime)
{
    struct Case {
        const char* name;
        QJsonObject version;
        UpdateLimits limits;
        const char* logged;
    };
    UpdateLimits shortDeadline;
    shortDeadline.checkDeadline = std::chrono::milliseconds(1500);
    const QString big = compact({{"version", "1.0.3"}, {"changelog", QString(1024 * 1024, 'x')}});
    const Case cases[] = {
        {"announced too large", answer(200, big), {}, "Erro ao verificar atualizações: resposta do servidor de atualizações maior que o permitido (1048"},
        {"too large without length", QJsonObject{{"status", 200}, {"body", big}, {"length", false}}, {},
         "Erro ao verificar atualizações: resposta do servidor de atualizações maior que o permitido (1048577 > 1048576 bytes)"},
        {"trickling", QJsonObject{{"status", 200}, {"body", compact({{"version", "1.0.3"}})}, {"trickle", 0.3}}, shortDeadline,
         "Erro ao verificar atualizações: o servidor de atualizações não respondeu a tempo (1 s)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoUpdater fresh;
        fresh.setLimits(c.limits);
        server->setConfig({{"version", c.version}});
        bool result = true;
        const QString log = logDuring([&] { result = QCoro::waitFor(fresh.checkForUpdates(true)); });
        EXPECT_FALSE(result);
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged))) << log.toStdString();
        EXPECT_FALSE(fresh.latestVersion().has_value());
        EXPECT_FALSE(fresh.isChecking());
    }
}

// Old downloads are cleaned up, but only folders this program made and recorded: the
// download folder may be shared with other programs (the system's temporary folder).
TEST_F(AutoUpdaterTest, CleanUpRemovesOnlyOwnRecordedFolders)
{
    setAutoInstall(false);
    const QString base = platform::updateDownloadFolder();
    const auto makeOld = [](const QString& path) {
        EXPECT_TRUE(QDir().mkpath(path));
        QFile marker(path + "/file");
        EXPECT_TRUE(marker.open(QIODevice::WriteOnly));
        marker.close();
        struct utimbuf old {};
        old.actime = old.modtime = QDateTime::currentDateTime().addDays(-3).toSecsSinceEpoch();
        EXPECT_EQ(::utime(QFile::encodeName(path).constData(), &old), 0);
    };
    const QString foreign = base + "/download-someone-else";
    const QString unrecorded = base + "/brevindo-download-notours";
    const QString ours = base + "/brevindo-download-oldone";
    for (const QString& dir : {foreign, unrecorded, ours})
        makeOld(dir);
    SettingsStore::instance().setString("update_download_folders", ours + "\n/etc\n" + base + "/brevindo-download-gone");

    server->offer("1.0.3", "brevindo_1.0.3.deb");
    server->putInstaller("brevindo_1.0.3.deb", installerBytes(1000));
    ASSERT_TRUE(QCoro::waitFor(updater.checkForUpdates(true)));
    const std::optional<QString> path = QCoro::waitFor(updater.downloadUpdate());
    ASSERT_TRUE(path.has_value());

    EXPECT_TRUE(QFileInfo::exists(foreign));
    EXPECT_TRUE(QFileInfo::exists(unrecorded));
    EXPECT_FALSE(QFileInfo::exists(ours));
    EXPECT_TRUE(QFileInfo::exists("/etc"));
    const QString download = QFileInfo(*path).absolutePath();
    EXPECT_TRUE(QFileInfo(download).fileName().startsWith("brevindo-download-")) << download.toStdString();
    // The record now holds only the new download.
    EXPECT_EQ(SettingsStore::instance().getString("update_download_folders"), download);
    for (const QString& dir : {foreign, unrecorded, download})
        QDir(dir).removeRecursively();
}

TEST_F(AutoUpdaterTest, ManualUpdateWithoutNewerVersion)
{
    server->setConfig({{"version", answer(200, compact({{"version", "1.0.2"}}))}});
    QCoro::waitFor(updater.startManualUpdate());
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].type, UpdateProgressType::error);
    EXPECT_EQ(progress[0].message, "Nenhuma atualização disponível");
    EXPECT_TRUE(requestsWith("download").isEmpty());
}

TEST_F(AutoUpdaterTest, ChoicesAreKept)
{
    updater.initialize();
    EXPECT_TRUE(updater.autoInstall());
    EXPECT_EQ(updater.skippedVersion(), std::nullopt);
    updater.setAutoInstall(false);
    updater.skipVersion(QStringLiteral("1.0.3"));

    AutoUpdater later;
    later.initialize();
    EXPECT_FALSE(later.autoInstall());
    EXPECT_EQ(later.skippedVersion(), QStringLiteral("1.0.3"));
    EXPECT_EQ(SettingsStore::instance().getBool(QStringLiteral("auto_install_updates")), false);
    EXPECT_EQ(SettingsStore::instance().getString(QStringLiteral("skip_version")), QStringLiteral("1.0.3"));
}

} // namespace
