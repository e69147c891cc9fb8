#include "log_test_support.h"

#include "logging/resource_usage_monitor.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QTimer>

#include <cstring>
#include <memory>

using namespace logtest;
using namespace std::chrono_literals;

namespace {

class ResourceMonitorTest : public LogTest {
protected:
    void TearDown() override
    {
        ResourceUsageMonitor::stop();
        ResourceUsageMonitor::setIntervalForTests(0ms);
        LogTest::TearDown();
    }

    static QString resourceFile() { return logsDir() + QStringLiteral("/brevindo_resources_") + todayString() + QStringLiteral(".log"); }

    // Runs the event loop until the resource file has `count` lines (or a generous deadline).
    static QStringList waitForLines(int count)
    {
        QDeadlineTimer deadline(20s);
        QStringList lines;
        while (!deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            ResourceLogger::flush();
            lines = fileLines(resourceFile());
            if (lines.size() >= count)
                break;
        }
        return lines;
    }
};

} // namespace

TEST_F(ResourceMonitorTest, ResidentMemoryIsTheProcesssRealSize)
{
    const qint64 before = ResourceUsageMonitor::currentResidentBytes();
    ASSERT_GT(before, 1 << 20);
    // Touch 64 MiB: the resident size must follow.
    constexpr size_t size = 64u << 20;
    auto block = std::make_unique<char[]>(size);
    std::memset(block.get(), 0x5a, size);
    const qint64 after = ResourceUsageMonitor::currentResidentBytes();
    EXPECT_GT(after - before, qint64(48) << 20);
    EXPECT_EQ(block[size - 1], 0x5a);
}

TEST_F(ResourceMonitorTest, TicksWriteLabelledLines)
{
    ResourceUsageMonitor::setIntervalForTests(50ms);
    QString label = QStringLiteral("root");
    ResourceUsageMonitor::start([&label] { return label; });
    ASSERT_TRUE(ResourceUsageMonitor::isRunning());
    EXPECT_EQ(ResourceUsageMonitor::interval(), 50ms);
    // Nothing is written at start; the first line comes one interval later.
    EXPECT_TRUE(fileLines(resourceFile()).isEmpty());

    QStringList lines = waitForLines(1);
    ASSERT_GE(lines.size(), 1);
    const QRegularExpression pattern(QStringLiteral(
        R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?\]\[RESOURCE\] label=root rss_mb=(\d+\.\d\d) mem_total_mb=na mem_avail_mb=na cpu_pct=na sys_cpu_pct=na$)"));
    const auto match = pattern.match(lines.at(0));
    ASSERT_TRUE(match.hasMatch()) << lines.at(0).toStdString();
    EXPECT_GT(match.captured(2).toDouble(), 1.0);

    // An empty label counts as none.
    label.clear();
    lines = waitForLines(lines.size() + 2);
    EXPECT_TRUE(lines.last().contains(QLatin1String(" label=unknown rss_mb="))) << lines.last().toStdString();
}

TEST_F(ResourceMonitorTest, StartingTwiceKeepsOneTimerAndTheFirstProvider)
{
    const auto timersBefore = qApp->findChildren<QTimer*>().size();
    ResourceUsageMonitor::setIntervalForTests(50ms);
    ResourceUsageMonitor::start([] { return QStringLiteral("first"); });
    ResourceUsageMonitor::start([] { return QStringLiteral("second"); });
    EXPECT_EQ(qApp->findChildren<QTimer*>().size(), timersBefore + 1);

    const QStringList lines = waitForLines(2);
    ASSERT_GE(lines.size(), 2);
    for (const QString& line : lines)
        EXPECT_TRUE(line.contains(QLatin1String(" label=first "))) << line.toStdString();
}

TEST_F(ResourceMonitorTest, StopEndsTicksAndAllowsARestart)
{
    ResourceUsageMonitor::setIntervalForTests(50ms);
    ResourceUsageMonitor::start();
    ASSERT_GE(waitForLines(1).size(), 1);
    ResourceUsageMonitor::stop();
    EXPECT_FALSE(ResourceUsageMonitor::isRunning());
    const QStringList afterStop = fileLines(resourceFile()); // stop flushed and closed
    QDeadlineTimer quiet(300ms);
    while (!quiet.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(fileLines(resourceFile()), afterStop);
    EXPECT_TRUE(afterStop.last().contains(QLatin1String(" label=unknown ")));

    // The enabled log reopens on the next line, and a new start runs a new timer.
    ResourceUsageMonitor::start([] { return QStringLiteral("again"); });
    EXPECT_TRUE(ResourceUsageMonitor::isRunning());
    const QStringList lines = waitForLines(afterStop.size() + 1);
    ASSERT_GT(lines.size(), afterStop.size());
    EXPECT_TRUE(lines.last().contains(QLatin1String(" label=again ")));
}

TEST_F(ResourceMonitorTest, DefaultIntervalIsTenSeconds)
{
    ResourceUsageMonitor::start();
    EXPECT_EQ(ResourceUsageMonitor::interval(), 10s);
}
