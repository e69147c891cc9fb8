#include "log_test_support.h"

#include <QFileInfo>

using namespace logtest;
using namespace std::chrono_literals;

namespace {

class AppLoggerTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        clock.now = localInstant(2025, 3, 7, 14, 5, 9, 123);
        clock.install();
    }

    QString todayFile() const { return logsDir() + QStringLiteral("/brevindo_2025-03-07.log"); }

    ManualClock clock;
};

} // namespace

TEST_F(AppLoggerTest, LineFormatsOnConsoleAndFile)
{
    AppLogger::initFileLogging();
    ASSERT_TRUE(AppLogger::fileEnabled());
    EXPECT_EQ(AppLogger::currentFilePath(), todayFile());

    ::testing::internal::CaptureStdout();
    AppLogger::i(QStringLiteral("olá, impressora"), QStringLiteral("printer_service"));
    clock.advance(1ms);
    AppLogger::w(QStringLiteral("careful"));
    AppLogger::e(QStringLiteral("x"), std::nullopt, QStringLiteral("main"));
    AppLogger::e(QStringLiteral("boom"), QStringLiteral("disk full"), QStringLiteral("http_api"), QStringLiteral("frame1\nframe2"));
    const QStringList console = splitLines(::testing::internal::GetCapturedStdout());

    const QStringList expected{
        QStringLiteral("[2025-03-07T14:05:09.123][INFO][printer_service] olá, impressora"),
        QStringLiteral("[2025-03-07T14:05:09.124][WARN][app] careful"),
        QStringLiteral("[2025-03-07T14:05:09.124][ERROR][main] x :: unknown error"),
        QStringLiteral("[2025-03-07T14:05:09.124][ERROR][http_api] boom :: disk full"),
        QStringLiteral("[2025-03-07T14:05:09.124][ERROR][http_api] StackTrace: frame1"),
        QStringLiteral("frame2"),
    };
    EXPECT_EQ(console, expected);

    // Error entries are flushed at once: everything up to the last error is on disk
    // without any flush() call. The first line is the logger's own start line.
    const QStringList file = fileLines(todayFile());
    ASSERT_EQ(file.size(), expected.size() + 1);
    EXPECT_EQ(file.at(0), QStringLiteral("[2025-03-07T14:05:09.123][INFO][logger] File logging initialized at ") + todayFile());
    EXPECT_EQ(file.mid(1), expected);

    // Every error entry is copied to the error log as well.
    ErrorLogger::flush();
    const QStringList errors = fileLines(logsDir() + QStringLiteral("/brevindo_error_2025-03-07.log"));
    EXPECT_EQ(errors, expected.mid(2));
}

TEST_F(AppLoggerTest, ConsoleAndFileLevelsAreIndependent)
{
    AppLogger::initFileLogging();
    AppLogger::minConsoleLevel = AppLogLevel::warn;
    AppLogger::minFileLevel = AppLogLevel::info;
    AppLogger::setCategoryFileLevel(QStringLiteral("printer_conn"), AppLogLevel::warn);
    AppLogger::setCategoryFileLevel(QStringLiteral("verbose"), AppLogLevel::debug);

    ::testing::internal::CaptureStdout();
    AppLogger::d(QStringLiteral("d-app"), QStringLiteral("app"));
    AppLogger::i(QStringLiteral("i-app"), QStringLiteral("app"));
    AppLogger::i(QStringLiteral("i-conn"), QStringLiteral("printer_conn"));
    AppLogger::w(QStringLiteral("w-conn"), QStringLiteral("printer_conn"));
    AppLogger::d(QStringLiteral("d-verbose"), QStringLiteral("verbose"));
    AppLogger::minFileLevel = AppLogLevel::error;
    AppLogger::minConsoleLevel = AppLogLevel::error;
    AppLogger::w(QStringLiteral("w-app"), QStringLiteral("app"));
    AppLogger::e(QStringLiteral("e-app"), std::nullopt, QStringLiteral("app"));
    const QString console = QString::fromStdString(::testing::internal::GetCapturedStdout());
    AppLogger::flush();
    const QString file = QString::fromUtf8(testutil::readFile(todayFile()));

    struct Expect {
        const char* text;
        bool onConsole;
        bool inFile;
    };
    const Expect expectations[] = {
        {"d-app", false, false}, {"i-app", false, true},     {"i-conn", false, false}, {"w-conn", true, true},
        {"d-verbose", false, true}, {"w-app", false, false}, {"e-app", true, true},
    };
    for (const Expect& x : expectations) {
        EXPECT_EQ(console.contains(QLatin1String(x.text)), x.onConsole) << x.text;
        EXPECT_EQ(file.contains(QLatin1String(x.text)), x.inFile) << x.text;
    }
}

TEST_F(AppLoggerTest, ThrottleDropsDebugAndInfoButNeverWarnings)
{
    AppLogger::initFileLogging();
    AppLogger::minFileLevel = AppLogLevel::debug;
    AppLogger::setCategoryThrottle(QStringLiteral("printer_conn"), 5s);

    ::testing::internal::CaptureStdout();
    AppLogger::d(QStringLiteral("first"), QStringLiteral("printer_conn"));
    clock.advance(1s);
    AppLogger::i(QStringLiteral("dropped"), QStringLiteral("printer_conn"));
    AppLogger::w(QStringLiteral("warned"), QStringLiteral("printer_conn"));
    AppLogger::i(QStringLiteral("other category"), QStringLiteral("http_api"));
    clock.advance(3999ms); // 4.999 s after "first"
    AppLogger::i(QStringLiteral("still dropped"), QStringLiteral("printer_conn"));
    clock.advance(1ms); // exactly 5 s after "first"
    AppLogger::i(QStringLiteral("window over"), QStringLiteral("printer_conn"));
    clock.advance(1s);
    AppLogger::i(QStringLiteral("new window"), QStringLiteral("printer_conn"));
    const QString console = QString::fromStdString(::testing::internal::GetCapturedStdout());
    AppLogger::flush();
    const QString file = QString::fromUtf8(testutil::readFile(todayFile()));

    for (const QString& out : {console, file}) {
        EXPECT_TRUE(out.contains(QLatin1String("][DEBUG][printer_conn] first")));
        EXPECT_FALSE(out.contains(QLatin1String("dropped")));
        EXPECT_TRUE(out.contains(QLatin1String("][WARN][printer_conn] warned")));
        EXPECT_TRUE(out.contains(QLatin1String("other category")));
        EXPECT_TRUE(out.contains(QLatin1String("window over")));
        EXPECT_FALSE(out.contains(QLatin1String("new window")));
    }
}

TEST_F(AppLoggerTest, EntryPrintedNowhereStillUsesTheThrottleWindow)
{
    AppLogger::initFileLogging();
    AppLogger::minConsoleLevel = AppLogLevel::info;
    AppLogger::minFileLevel = AppLogLevel::info;
    AppLogger::setCategoryThrottle(QStringLiteral("http_api"), 5s);
    AppLogger::setCategoryThrottle(QStringLiteral("printer_service"), 0s);

    ::testing::internal::CaptureStdout();
    AppLogger::d(QStringLiteral("invisible"), QStringLiteral("http_api"));
    clock.advance(1s);
    AppLogger::i(QStringLiteral("swallowed"), QStringLiteral("http_api"));
    clock.advance(4s);
    AppLogger::i(QStringLiteral("visible"), QStringLiteral("http_api"));
    // A zero throttle never suppresses anything.
    AppLogger::i(QStringLiteral("zero-1"), QStringLiteral("printer_service"));
    AppLogger::i(QStringLiteral("zero-2"), QStringLiteral("printer_service"));
    const QString console = QString::fromStdString(::testing::internal::GetCapturedStdout());
    AppLogger::flush();
    const QString file = QString::fromUtf8(testutil::readFile(todayFile()));

    for (const QString& out : {console, file}) {
        EXPECT_FALSE(out.contains(QLatin1String("invisible")));
        EXPECT_FALSE(out.contains(QLatin1String("swallowed")));
        EXPECT_TRUE(out.contains(QLatin1String("visible")));
        EXPECT_TRUE(out.contains(QLatin1String("zero-1")));
        EXPECT_TRUE(out.contains(QLatin1String("zero-2")));
    }
}

TEST_F(AppLoggerTest, FirstEntryAfterMidnightGoesToANewDailyFile)
{
    clock.now = localInstant(2025, 3, 7, 23, 59, 59, 900);
    AppLogger::initFileLogging();
    AppLogger::i(QStringLiteral("before midnight"), QStringLiteral("main"));
    clock.advance(200ms);
    AppLogger::i(QStringLiteral("after midnight"), QStringLiteral("main"));

    const QString yesterday = logsDir() + QStringLiteral("/brevindo_2025-03-07.log");
    const QString today = logsDir() + QStringLiteral("/brevindo_2025-03-08.log");
    EXPECT_EQ(AppLogger::currentFilePath(), today);
    // Yesterday's file was flushed and closed on the switch, without any flush() call.
    const QStringList old = fileLines(yesterday);
    ASSERT_EQ(old.size(), 2);
    EXPECT_TRUE(old.at(1).endsWith(QLatin1String("[INFO][main] before midnight")));
    AppLogger::flush();
    EXPECT_EQ(fileLines(today), QStringList{QStringLiteral("[2025-03-08T00:00:00.100][INFO][main] after midnight")});
}

TEST_F(AppLoggerTest, InitFileLoggingNameRules)
{
    struct Case {
        const char* fileName;
        const char* folderName;
        const char* expectedRelative;
    };
    const Case cases[] = {
        {"brevindo.log", "logs", "logs/brevindo_2025-03-07.log"},
        {"agent", "logs", "logs/agent_2025-03-07.log"},
        {".hidden", "logs", "logs/.hidden_2025-03-07.log"},
        {"my.app.txt", "logs", "logs/my.app_2025-03-07.txt"},
        {"  spaced.out  ", "  other  ", "other/spaced_2025-03-07.out"},
        {"trailing.", "logs", "logs/trailing_2025-03-07."},
    };
    for (const Case& c : cases) {
        AppLogger::resetForTests();
        AppLogger::initFileLogging(QString::fromUtf8(c.fileName), QString::fromUtf8(c.folderName));
        EXPECT_TRUE(AppLogger::fileEnabled()) << c.fileName;
        const QString expected = supportFolder() + QLatin1Char('/') + QString::fromUtf8(c.expectedRelative);
        EXPECT_EQ(AppLogger::currentFilePath(), expected) << c.fileName;
        EXPECT_TRUE(QFileInfo::exists(expected)) << c.fileName;
    }

    // Blank names keep what was configured before.
    AppLogger::resetForTests();
    AppLogger::initFileLogging(QStringLiteral("agent.txt"), QStringLiteral("custom"));
    AppLogger::initFileLogging(QStringLiteral("   "), QStringLiteral(""));
    EXPECT_EQ(AppLogger::currentFilePath(), supportFolder() + QStringLiteral("/custom/agent_2025-03-07.txt"));
    EXPECT_EQ(AppLogger::getLogsDirectory(), supportFolder() + QStringLiteral("/custom"));
}

TEST_F(AppLoggerTest, DisposeKeepsLoggingAndTheNextEntryAppends)
{
    AppLogger::initFileLogging();
    AppLogger::i(QStringLiteral("one"), QStringLiteral("main"));
    AppLogger::dispose();
    EXPECT_TRUE(AppLogger::fileEnabled());
    EXPECT_EQ(fileLines(todayFile()).size(), 2); // dispose flushed
    AppLogger::i(QStringLiteral("two"), QStringLiteral("main"));
    AppLogger::flush();
    const QStringList lines = fileLines(todayFile());
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.at(1).endsWith(QLatin1String(" one")));
    EXPECT_TRUE(lines.at(2).endsWith(QLatin1String(" two")));
}

TEST_F(AppLoggerTest, FailedRotationDisablesFileUntilFlushReopens)
{
    AppLogger::initFileLogging();
    AppLogger::dispose();
    // Something in the way of today's file: the reopen fails.
    ASSERT_TRUE(QFile::remove(todayFile()));
    ASSERT_TRUE(QDir().mkdir(todayFile()));
    ::testing::internal::CaptureStdout();
    AppLogger::i(QStringLiteral("lost to the file"), QStringLiteral("main"));
    const QString console = QString::fromStdString(::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(console.contains(QLatin1String("lost to the file"))); // the console still has it
    EXPECT_FALSE(AppLogger::fileEnabled());
    AppLogger::i(QStringLiteral("also not in the file"), QStringLiteral("main"));

    ASSERT_TRUE(QDir().rmdir(todayFile()));
    AppLogger::flush();
    EXPECT_TRUE(AppLogger::fileEnabled());
    AppLogger::i(QStringLiteral("back"), QStringLiteral("main"));
    AppLogger::flush();
    const QStringList lines = fileLines(todayFile());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines.at(0).endsWith(QLatin1String("[INFO][main] back")));
}

TEST_F(AppLoggerTest, InitFailurePrintsTwoConsoleLinesAndLeavesFileOff)
{
    // A plain file where the logs folder should be.
    QFile blocker(logsDir());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    ::testing::internal::CaptureStdout();
    AppLogger::initFileLogging();
    const QStringList console = splitLines(::testing::internal::GetCapturedStdout());
    EXPECT_FALSE(AppLogger::fileEnabled());
    ASSERT_EQ(console.size(), 2);
    EXPECT_TRUE(console.at(0).startsWith(QLatin1String("[2025-03-07T14:05:09.123][ERROR][logger] Failed to init file logging :: ")));
    EXPECT_TRUE(console.at(1).startsWith(QLatin1String("[2025-03-07T14:05:09.123][ERROR][logger] StackTrace: ")));
    QFile::remove(logsDir());
}

TEST_F(AppLoggerTest, NoFileBeforeInitialisation)
{
    AppLogger::i(QStringLiteral("console only"), QStringLiteral("main"));
    AppLogger::flush();
    EXPECT_FALSE(AppLogger::fileEnabled());
    EXPECT_FALSE(QFileInfo::exists(todayFile()));
}
