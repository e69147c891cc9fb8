/*
 * Drives runSettingsCommand with argument lists, capturing standard output and standard error
 * through gtest and, for set-password, feeding standard input from a temporary file. The exit
 * codes tested are 0 for success, 1 for a missing key or refused input, and 2 for a usage error
 * that writes exactly one line to standard error. Each test starts from a cleared store and resets
 * the singleton when it ends.
 */
#include "cli/settings_command.h"
#include "settings/access_password.h"
#include "settings/settings_store.h"

#include <QFile>
#include <QTemporaryFile>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct CommandResult {
    int code;
    QString out;
    QString err;
};

// Both streams are captured before the call and collected after it, so the stored text holds only
// the command's own output.
CommandResult run(const QStringList& args)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = runSettingsCommand(args);
    const QString out = QString::fromStdString(::testing::internal::GetCapturedStdout());
    const QString err = QString::fromStdString(::testing::internal::GetCapturedStderr());
    return {code, out, err};
}

// Runs the command with `input` as its standard input (a file, so not a terminal).
CommandResult runWithInput(const QStringList& args, const QByteArray& input)
{
    // The file must outlive the command, which reads it as fd 0, so it is kept until after the
    // run.
    QTemporaryFile file;
    if (!file.open())
        return {-1, {}, QStringLiteral("no temporary file")};
    file.write(input);
    file.flush();
    file.seek(0);
    // The original standard input is saved with dup so it can be restored afterwards. lseek puts
    // the shared offset back at the start, since writing the input left it at the end.
    const int saved = ::dup(0);
    ::dup2(file.handle(), 0);
    ::lseek(0, 0, SEEK_SET);
    CommandResult r = run(args);
    ::dup2(saved, 0);
    ::close(saved);
    return r;
}

// Splits on single spaces and drops empty parts, so "" becomes an empty list, the no-argument
// usage case. Values containing spaces cannot be built this way, so tests that need them pass
// explicit lists.
QStringList words(const char* text)
{
    return QString::fromUtf8(text).split(QLatin1Char(' '), Qt::SkipEmptyParts);
}

class SettingsCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
    }
    void TearDown() override { SettingsStore::resetInstance(); }
};

} // namespace

// Each step gives arguments, an expected exit code and exact standard output. Types can be given
// as --bool, --type bool, --int with a negative value, --type=int and --text. The listing is in
// key order with tab-separated key, type and value, and masks the secret as ***, while get returns
// it in full. Removing a key that is already absent still exits 0.
TEST_F(SettingsCommandTest, SetGetListRemove)
{
    struct Step {
        const char* args;
        int code;
        const char* out;
    };
    const Step steps[] = {
        {"set update_server_url http://127.0.0.1:8080/u", 0, ""},
        {"get update_server_url", 0, "http://127.0.0.1:8080/u\n"},
        {"set auto_install_updates true --bool", 0, ""},
        {"get auto_install_updates", 0, "true\n"},
        {"set --type bool flag 0", 0, ""},
        {"get flag", 0, "false\n"},
        {"set port --int -5", 0, ""},
        {"get port", 0, "-5\n"},
        {"set port 9999 --type=int", 0, ""},
        {"get port", 0, "9999\n"},
        {"set printer_usb://1:2 --text 12", 0, ""},
        {"set cluster_secret s3cr3t-value", 0, ""},
        // Secrets are masked in the listing but given when asked for by name.
        {"list", 0, "auto_install_updates\tbool\ttrue\ncluster_secret\ttext\t***\nflag\tbool\tfalse\nport\tint\t9999\n"
                    "printer_usb://1:2\ttext\t12\nupdate_server_url\ttext\thttp://127.0.0.1:8080/u\n"},
        {"get cluster_secret", 0, "s3cr3t-value\n"},
        {"remove flag", 0, ""},
        {"get flag", 1, ""},
        {"remove flag", 0, ""},
    };
    for (const Step& s : steps) {
        const CommandResult r = run(words(s.args));
        EXPECT_EQ(r.code, s.code) << s.args << " stderr: " << r.err.toStdString();
        EXPECT_EQ(r.out.toStdString(), s.out) << s.args;
    }
    // The values are stored with their types.
    EXPECT_EQ(SettingsStore::instance().getBool(QStringLiteral("auto_install_updates")), true);
    EXPECT_EQ(SettingsStore::instance().getInt(QStringLiteral("port")), 9999);
    EXPECT_EQ(SettingsStore::instance().getString(QStringLiteral("printer_usb://1:2")), QStringLiteral("12"));
}

// A single argument may contain spaces and a dash, and "--" makes the following word a value
// rather than an option.
TEST_F(SettingsCommandTest, ValuesWithSpacesAndDashes)
{
    EXPECT_EQ(run({QStringLiteral("set"), QStringLiteral("greeting"), QStringLiteral("olá mundo -x")}).code, 0);
    EXPECT_EQ(run({QStringLiteral("get"), QStringLiteral("greeting")}).out, QStringLiteral("olá mundo -x\n"));
    EXPECT_EQ(run(words("set dashed -- --not-an-option")).code, 0);
    EXPECT_EQ(run(words("get dashed")).out, QStringLiteral("--not-an-option\n"));
}

TEST_F(SettingsCommandTest, MissingKeyExitsOneWithAMessage)
{
    const CommandResult r = run(words("get nothing_here"));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.isEmpty());
    EXPECT_TRUE(r.err.contains(QLatin1String("nothing_here")));
}

// Each case must exit 2, print nothing to standard output and write exactly one newline to
// standard error. The empty store afterwards shows that no refused command wrote part of its
// value, for example "set k v extra".
TEST_F(SettingsCommandTest, UsageErrorsExitTwoWithOneLine)
{
    const char* cases[] = {
        "",
        "frobnicate",
        "get",
        "get a b",
        "set onlykey",
        "set k v extra",
        "set k v --type",
        "set k v --type float",
        "set k maybe --bool",
        "set k 12abc --int",
        "set k 1 --int --bool",
        "set k v --verbose",
        "list extra",
        "remove",
    };
    for (const char* c : cases) {
        const CommandResult r = run(words(c));
        EXPECT_EQ(r.code, 2) << '"' << c << '"';
        EXPECT_TRUE(r.out.isEmpty()) << c;
        EXPECT_EQ(r.err.count(QLatin1Char('\n')), 1) << c << ": " << r.err.toStdString();
    }
    // Nothing was written by the refused commands.
    EXPECT_TRUE(SettingsStore::instance().keys().isEmpty());
}

// Closes the store, removes the -wal and -shm side files and overwrites the file with 4096 bytes,
// so the next open finds it corrupt. The report goes to standard error while standard output stays
// empty. A later set works, and the listing shows only the new key.
TEST_F(SettingsCommandTest, StoreReportsGoToStandardErrorNotToTheValueOutput)
{
    const QString path = SettingsStore::instance().path();
    SettingsStore::resetInstance();
    QFile::remove(path + QStringLiteral("-wal"));
    QFile::remove(path + QStringLiteral("-shm"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QByteArray(4096, '\x13'));
    }
    const CommandResult r = run(words("get update_server_url"));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_TRUE(r.err.contains(QLatin1String("is corrupt; kept it as"))) << r.err.toStdString();
    EXPECT_EQ(run(words("set a b")).code, 0);
    EXPECT_EQ(run(words("list")).out, QStringLiteral("a\ttext\tb\n"));
}

// set-password takes the first line of standard input and stores its hash with 600000 iterations.
// A CRLF ending is stripped, and a final line without an ending is accepted.
TEST_F(SettingsCommandTest, SetPasswordReadsOneLineFromStandardInputAndStoresItsHash)
{
    const QString key = access_password::settingKey;
    const CommandResult r = runWithInput(words("set-password"), "segredo-de-teste-42\nresto ignorado\n");
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    EXPECT_TRUE(r.out.isEmpty()) << "standard output stays for data";
    const auto stored = SettingsStore::instance().getString(key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(stored->contains(QStringLiteral("segredo")));
    EXPECT_TRUE(stored->startsWith(QStringLiteral("pbkdf2-sha256$600000$"))) << stored->toStdString();
    EXPECT_EQ(access_password::verify(QStringLiteral("segredo-de-teste-42"), *stored), access_password::Check::Match);

    // A Windows line end is not part of the password; the last line may lack its end.
    ASSERT_EQ(runWithInput(words("set-password"), "outra-senha-99\r\n").code, 0);
    EXPECT_EQ(access_password::verify(QStringLiteral("outra-senha-99"), *SettingsStore::instance().getString(key)),
              access_password::Check::Match);
    ASSERT_EQ(runWithInput(words("set-password"), "sem-fim-de-linha").code, 0);
    EXPECT_EQ(access_password::verify(QStringLiteral("sem-fim-de-linha"), *SettingsStore::instance().getString(key)),
              access_password::Check::Match);
    // kept is the hash from the last accepted password. Every refused case below must leave it
    // unchanged.
    const QString kept = *SettingsStore::instance().getString(key);

    // Refused input leaves the stored hash alone.
    struct Case {
        const char* args;
        QByteArray input;
        int code;
    };
    // Empty input, an empty line, a short password and a 2000-character one exit 1. An extra
    // argument is a usage error and exits 2.
    const Case refused[] = {
        {"set-password", "", 1},
        {"set-password", "\n", 1},
        {"set-password", "curta\n", 1},
        {"set-password", QByteArray(2000, 'a') + "\n", 1},
        {"set-password extra", "segredo-de-teste-42\n", 2},
    };
    for (const Case& c : refused) {
        const CommandResult rr = runWithInput(words(c.args), c.input);
        EXPECT_EQ(rr.code, c.code) << c.args << " / " << c.input.left(20).toStdString();
        EXPECT_FALSE(rr.err.isEmpty());
        EXPECT_EQ(SettingsStore::instance().getString(key), kept);
    }

    // The generic set takes a hash for this key but never a clear text.
    EXPECT_EQ(run({QStringLiteral("set"), key, QStringLiteral("abcdefgh12345678")}).code, 2);
    EXPECT_EQ(SettingsStore::instance().getString(key), kept);
    const QString other = access_password::hash(QStringLiteral("abcdefgh12345678"), 1000);
    EXPECT_EQ(run({QStringLiteral("set"), key, other}).code, 0);
    EXPECT_EQ(SettingsStore::instance().getString(key), other);
}
