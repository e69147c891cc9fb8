// The privileged installer (brevindo-install-update) run directly, as pkexec would start
// it: it copies the package it reads on its standard input into its own folder, checks
// the copy against the signed manifest, and only then runs the package installer (here a
// stand-in that records the path and hash it was given).
#include "update_server.h"

#include "support/test_util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

using testutil::UpdateServer;

namespace {

QByteArray packageBytes(qsizetype size, int seed = 7)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + seed) % 251);
    return bytes;
}

struct HelperRun {
    int exitCode = -1;
    QString err;
};

class InstallHelperTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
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
        installRoot = scratch.filePath(QStringLiteral("root/updates"));
        record = scratch.filePath(QStringLiteral("apt.txt"));
        apt = scratch.filePath(QStringLiteral("apt-stand-in.sh"));
        QFile script(apt);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\n{ printf '%s\\n' \"$1\"; sha256sum < \"$1\" | cut -d' ' -f1; "
                                    "stat -c '%U %a' \"$(dirname \"$1\")\" \"$1\"; } > '%1'\n")
                         .arg(record)
                         .toUtf8());
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // Runs the installer with `package` on its standard input and the envelope as its argument.
    HelperRun install(const QByteArray& envelope, const QByteArray& package)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BREVINDO_TEST_INSTALL_ROOT"), installRoot);
        env.insert(QStringLiteral("BREVINDO_TEST_APT_COMMAND"), apt);
        env.insert(QStringLiteral("BREVINDO_TEST_UPDATE_KEY"), server->publicKey());
        p.setProcessEnvironment(env);
        const QString input = scratch.filePath(QStringLiteral("stdin.deb"));
        QFile in(input);
        EXPECT_TRUE(in.open(QIODevice::WriteOnly | QIODevice::Truncate));
        in.write(package);
        in.close();
        p.setStandardInputFile(input);
        p.start(testutil::binDir() + QStringLiteral("/brevindo-install-update"),
                {QStringLiteral("--manifest"), QString::fromLatin1(envelope.toBase64())});
        EXPECT_TRUE(p.waitForFinished(60000));
        return HelperRun{p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardError())};
    }

    // A signed manifest for `content`, as the release would publish it.
    QByteArray manifestFor(const QByteArray& content, const QString& version = QStringLiteral("1.0.3"),
                           const QString& os = QStringLiteral("linux"), bool otherKey = false)
    {
        server->putInstaller(QStringLiteral("brevindo_1.0.3.deb"), content);
        return server->signedManifest(QStringLiteral("brevindo_1.0.3.deb"), version, os, otherKey);
    }

    static inline UpdateServer* server = nullptr;
    static inline bool serverStarted = false;
    QTemporaryDir scratch;
    QString installRoot;
    QString record;
    QString apt;
};

TEST_F(InstallHelperTest, InstallsItsOwnVerifiedCopy)
{
    const QByteArray package = packageBytes(250'000);
    const HelperRun run = install(manifestFor(package), package);
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QStringList recorded = QString::fromUtf8(testutil::readFile(record)).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(recorded.size(), 4);
    // The package installer read a copy in the installer's own folder, not the caller's file.
    EXPECT_TRUE(recorded[0].startsWith(installRoot + "/install-")) << recorded[0].toStdString();
    EXPECT_TRUE(recorded[0].endsWith("/brevindo_1.0.3.deb"));
    EXPECT_EQ(recorded[1], QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(recorded[2], "root 755");
    EXPECT_EQ(recorded[3], "root 644");
    // The copy is gone afterwards.
    EXPECT_EQ(QDir(installRoot).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

// Whatever the agent checked before, the installer decides on what it copied: a file
// swapped after the agent's check, cut short or grown, or a manifest that is not ours, for
// another system or of a version not newer than this one, never reaches the package installer.
TEST_F(InstallHelperTest, RefusesWhatDoesNotMatchTheSignedManifest)
{
    const QByteArray package = packageBytes(250'000);
    QByteArray swapped = package;
    swapped[1000] = static_cast<char>(swapped[1000] ^ 0x20);
    struct Case {
        const char* name;
        std::function<QByteArray()> envelope;
        QByteArray input;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"swapped after verification", [&] { return manifestFor(package); }, swapped, "SHA-256 do instalador difere do manifesto"},
        {"cut short", [&] { return manifestFor(package); }, package.left(100'000), "o pacote é menor que o manifesto (100000 de 250000 bytes)"},
        {"grown", [&] { return manifestFor(package); }, package + "x", "o pacote é maior que o manifesto"},
        {"another key", [&] { return manifestFor(package, "1.0.3", "linux", true); }, package, "assinatura do manifesto inválida"},
        {"another system", [&] { return manifestFor(package, "1.0.3", "windows-11"); }, package, "manifesto para outro sistema (windows-11)"},
        {"same version", [&] { return manifestFor(package, "1.0.2"); }, package, "a versão 1.0.2 não é mais nova que a instalada (1.0.2)"},
        {"older version", [&] { return manifestFor(package, "0.9.0"); }, package, "a versão 0.9.0 não é mais nova que a instalada (1.0.2)"},
        {"not a manifest", [] { return QByteArray("{\"manifest\":1}"); }, package, "manifesto de atualização malformado"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(record);
        const HelperRun run = install(c.envelope(), c.input);
        EXPECT_EQ(run.exitCode, 3) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("recusado: ") + QString::fromUtf8(c.reason))) << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(record)) << "the package installer ran";
        EXPECT_EQ(QDir(installRoot).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList()) << "a copy was left behind";
    }
}

// The copy's folder must be the administrator's alone: one that others can write to, or a
// link to somewhere else, is not used.
TEST_F(InstallHelperTest, RefusesAFolderOthersControl)
{
    const QByteArray package = packageBytes(10'000);
    const QByteArray envelope = manifestFor(package);
    QDir().mkpath(QFileInfo(installRoot).absolutePath());

    ASSERT_TRUE(QDir().mkpath(installRoot));
    ASSERT_EQ(::chmod(QFile::encodeName(installRoot).constData(), 0777), 0);
    HelperRun run = install(envelope, package);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(run.err.contains("pasta de instalação insegura")) << run.err.toStdString();
    ASSERT_TRUE(QDir(installRoot).removeRecursively());

    const QString elsewhere = scratch.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_TRUE(QFile::link(elsewhere, installRoot));
    run = install(envelope, package);
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(run.err.contains("pasta de instalação insegura")) << run.err.toStdString();
    EXPECT_FALSE(QFile::exists(record));
    EXPECT_EQ(QDir(elsewhere).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

} // namespace
