#include "log_test_support.h"

#include "logging/settings_report.h"
#include "settings/settings_store.h"

#include <nlohmann/json.hpp>

using namespace logtest;
using namespace std::chrono_literals;

namespace {

class DiagnosticLogsTest : public LogTest {
protected:
    void SetUp() override
    {
        LogTest::SetUp();
        clock.now = localInstant(2025, 3, 7, 9, 30, 0, 250, 17);
        clock.install();
    }

    static QString errorLog() { return logsDir() + QStringLiteral("/brevindo_error_2025-03-07.log"); }

    ManualClock clock;
};

} // namespace

TEST_F(DiagnosticLogsTest, ErrorLogLinesWithAndWithoutStackTrace)
{
    // The error log opens on its first write, initialised or not.
    ErrorLogger::logError(QStringLiteral("http_api"), std::nullopt, QStringLiteral("x"));
    ErrorLogger::logError(QStringLiteral("printer_service"), QStringLiteral("timeout"), QStringLiteral("Falha ao imprimir"),
                          QStringLiteral("#0 printData"));
    ErrorLogger::flush();
    const QStringList expected{
        QStringLiteral("[2025-03-07T09:30:00.250017][ERROR][http_api] x :: unknown error"),
        QStringLiteral("[2025-03-07T09:30:00.250017][ERROR][printer_service] Falha ao imprimir :: timeout"),
        QStringLiteral("[2025-03-07T09:30:00.250017][ERROR][printer_service] StackTrace: #0 printData"),
    };
    EXPECT_EQ(fileLines(errorLog()), expected);
    EXPECT_EQ(ErrorLogger::currentFilePath(), errorLog());
}

TEST_F(DiagnosticLogsTest, PrinterRemovalLineIsOrderedJsonAndFlushed)
{
    ErrorLogger::initFileLogging();
    ::testing::internal::CaptureStdout();
    ErrorLogger::logPrinterRemoval({QStringLiteral("Zebra \"Sala\" 2"), QStringLiteral("192.168.0.50:9100"), QStringLiteral("network"),
                                    QStringLiteral("ZD220"), std::nullopt},
                                   {});
    ErrorLogger::logPrinterRemoval({QStringLiteral("USB"), QStringLiteral("usb://2655:1"), QStringLiteral("usb"), QStringLiteral("L42"),
                                    QStringLiteral("Elgin")},
                                   {1.5, -2.0});
    const QString console = QString::fromStdString(::testing::internal::GetCapturedStdout());

    // No flush: removal lines are on disk at once.
    const QStringList lines = fileLines(errorLog());
    ASSERT_EQ(lines.size(), 2);
    const QString prefix = QStringLiteral("[2025-03-07T09:30:00.250017][INFO][printer_management] ");
    EXPECT_EQ(lines.at(0),
              prefix + QStringLiteral(R"({"timestamp":"2025-03-07T09:30:00.250017","action":"printer_removed",)"
                                      R"("address":"192.168.0.50:9100","name":"Zebra \"Sala\" 2","type":"network","model":"ZD220",)"
                                      R"("brand":null,"calibration":{"horizontal_offset_mm":null,"vertical_offset_mm":null}})"));
    EXPECT_EQ(lines.at(1),
              prefix + QStringLiteral(R"({"timestamp":"2025-03-07T09:30:00.250017","action":"printer_removed",)"
                                      R"("address":"usb://2655:1","name":"USB","type":"usb","model":"L42",)"
                                      R"("brand":"Elgin","calibration":{"horizontal_offset_mm":1.5,"vertical_offset_mm":-2.0}})"));
    // The application log announces each removal.
    EXPECT_TRUE(console.contains(QLatin1String("[INFO][printer_management] Printer removed: Zebra \"Sala\" 2 (192.168.0.50:9100)")));
    EXPECT_TRUE(console.contains(QLatin1String("[INFO][printer_management] Printer removed: USB (usb://2655:1)")));
}

TEST_F(DiagnosticLogsTest, EndpointEventLines)
{
    struct Case {
        std::optional<qint64> len;
        const char* expected;
    };
    const Case cases[] = {
        {std::nullopt, "[2025-03-07T09:30:00.250017][EVENT][endpoint] GET /health status=200 time_ms=3 id=1741350600250017-42"},
        {0, "[2025-03-07T09:30:00.250017][EVENT][endpoint] GET /health status=200 time_ms=3 len=0 id=1741350600250017-42"},
        {51234, "[2025-03-07T09:30:00.250017][EVENT][endpoint] GET /health status=200 time_ms=3 len=51234 id=1741350600250017-42"},
    };
    for (const Case& c : cases)
        EventLogger::endpoint(QStringLiteral("1741350600250017-42"), QStringLiteral("GET"), 3, 200, QStringLiteral("/health"), c.len);
    EventLogger::flush();
    const QStringList lines = fileLines(logsDir() + QStringLiteral("/brevindo_events_2025-03-07.log"));
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(lines.at(i).toStdString(), cases[i].expected);
}

TEST_F(DiagnosticLogsTest, DiagnosticLogsFollowTheDate)
{
    clock.now = localInstant(2025, 3, 7, 23, 59, 59, 999);
    EventLogger::endpoint(QStringLiteral("a"), QStringLiteral("POST"), 1, 201, QStringLiteral("/print"));
    ErrorLogger::logError(QStringLiteral("main"), std::nullopt, QStringLiteral("late"));
    clock.advance(1ms);
    EventLogger::endpoint(QStringLiteral("b"), QStringLiteral("POST"), 1, 201, QStringLiteral("/print"));
    ErrorLogger::logError(QStringLiteral("main"), std::nullopt, QStringLiteral("early"));
    EventLogger::flush();
    ErrorLogger::flush();
    EXPECT_EQ(fileLines(logsDir() + QStringLiteral("/brevindo_events_2025-03-07.log")).size(), 1);
    EXPECT_EQ(fileLines(logsDir() + QStringLiteral("/brevindo_events_2025-03-08.log")).size(), 1);
    EXPECT_TRUE(fileLines(logsDir() + QStringLiteral("/brevindo_error_2025-03-07.log")).value(0).endsWith(QLatin1String("late :: unknown error")));
    EXPECT_TRUE(fileLines(logsDir() + QStringLiteral("/brevindo_error_2025-03-08.log")).value(0).endsWith(QLatin1String("early :: unknown error")));
}

TEST_F(DiagnosticLogsTest, ResourceLineFormat)
{
    EXPECT_EQ(ResourceLogger::formatLine(QStringLiteral("root"), 50LL * 1048576),
              QStringLiteral("[2025-03-07T09:30:00.250017][RESOURCE] label=root rss_mb=50.00 mem_total_mb=na mem_avail_mb=na cpu_pct=na sys_cpu_pct=na"));
    EXPECT_TRUE(ResourceLogger::formatLine(QStringLiteral("/settings"), 1048576 + 5243).contains(QLatin1String(" label=/settings rss_mb=1.01 ")));
    EXPECT_TRUE(ResourceLogger::formatLine(QStringLiteral("x"), 0).contains(QLatin1String(" rss_mb=0.00 ")));
}

TEST_F(DiagnosticLogsTest, ResourceLogWritesOnlyWhenEnabledAndReopensAfterDispose)
{
    const QString file = logsDir() + QStringLiteral("/brevindo_resources_2025-03-07.log");
    ResourceLogger::logLine(QStringLiteral("before init"));
    ResourceLogger::flush();
    EXPECT_FALSE(QFileInfo::exists(file));

    ASSERT_TRUE(ResourceLogger::initFileLogging());
    ResourceLogger::logLine(QStringLiteral("one"));
    ResourceLogger::dispose();
    EXPECT_EQ(fileLines(file), QStringList{QStringLiteral("one")});
    ResourceLogger::logLine(QStringLiteral("two"));
    ResourceLogger::flush();
    EXPECT_EQ(fileLines(file), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
}

TEST_F(DiagnosticLogsTest, SettingsStoreReportsReachTheApplicationAndErrorLogs)
{
    // A database file that is not a database: the store reports it through the
    // application log, which copies the error into the error log.
    const QString dbPath = supportFolder() + QStringLiteral("/diag-settings.db");
    QFile garbage(dbPath);
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write(QByteArray(8192, '\x5a'));
    garbage.close();

    SettingsStore::setLogHook(&reportSettingsStoreToAppLog); // as the application core wires it
    ::testing::internal::CaptureStdout();
    {
        SettingsStore store(dbPath);
        EXPECT_TRUE(store.isOpen());
    }
    const QString console = QString::fromStdString(::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(console.contains(QLatin1String("][ERROR][settings] Settings database ")));
    EXPECT_TRUE(console.contains(QLatin1String("is corrupt; kept it as")));
    ErrorLogger::flush();
    EXPECT_TRUE(QString::fromUtf8(testutil::readFile(errorLog())).contains(QLatin1String("][ERROR][settings] Settings database ")));
    SettingsStore::setLogHook({});
}
