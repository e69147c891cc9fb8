// The settings command of the real program, as a headless set-up script uses it.
#include "settings/settings_store.h"
#include "settings/support_folder.h"
#include "support/test_util.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct ProgramRun {
    int code = -1;
    QString out;
    QString err;
};

class SettingsProgramTest : public ::testing::Test {
protected:
    ProgramRun brevindo(const QStringList& args)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APPDATA"), appData.path());
        p.setProcessEnvironment(env);
        p.start(testutil::binDir() + QStringLiteral("/brevindo"), QStringList{QStringLiteral("settings")} + args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return {};
        }
        return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
                QString::fromUtf8(p.readAllStandardError())};
    }

    QString dbPath() const { return appData.path() + QStringLiteral("/br.com.brevindo/brevindo/settings.db"); }

    QTemporaryDir appData;
};

} // namespace

TEST_F(SettingsProgramTest, WritesTheStoreThatTheAgentReads)
{
    EXPECT_EQ(brevindo({QStringLiteral("set"), QStringLiteral("update_server_url"), QStringLiteral("http://127.0.0.1:1/u")}).code, 0);
    EXPECT_EQ(brevindo({QStringLiteral("set"), QStringLiteral("auto_install_updates"), QStringLiteral("false"), QStringLiteral("--bool")}).code, 0);
    EXPECT_EQ(brevindo({QStringLiteral("set"), QStringLiteral("n"), QStringLiteral("7"), QStringLiteral("--type"), QStringLiteral("int")}).code, 0);

    const ProgramRun got = brevindo({QStringLiteral("get"), QStringLiteral("update_server_url")});
    EXPECT_EQ(got.code, 0) << got.err.toStdString();
    EXPECT_EQ(got.out, QStringLiteral("http://127.0.0.1:1/u\n"));
    EXPECT_EQ(brevindo({QStringLiteral("list")}).out,
              QStringLiteral("auto_install_updates\tbool\tfalse\nn\tint\t7\nupdate_server_url\ttext\thttp://127.0.0.1:1/u\n"));

    // The same file, read through the store as the agent does.
    SettingsStore store(dbPath());
    EXPECT_EQ(store.getBool(QStringLiteral("auto_install_updates")), false);
    EXPECT_EQ(store.getInt(QStringLiteral("n")), 7);

    const ProgramRun missing = brevindo({QStringLiteral("get"), QStringLiteral("nope")});
    EXPECT_EQ(missing.code, 1);
    EXPECT_TRUE(missing.out.isEmpty());
    const ProgramRun bad = brevindo({QStringLiteral("set"), QStringLiteral("k")});
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err.count(QLatin1String("brevindo settings:")), 1) << bad.err.toStdString();
}
