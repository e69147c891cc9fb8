#include "log_test_support.h"

using namespace logtest;

TEST(Timestamp, MillisecondsAlwaysMicrosecondsOnlyWhenNotZero)
{
    struct Case {
        int ms;
        int micros;
        const char* expected;
    };
    const Case cases[] = {
        {123, 0, "2025-03-07T14:05:09.123"},
        {123, 456, "2025-03-07T14:05:09.123456"},
        {0, 0, "2025-03-07T14:05:09.000"},
        {0, 5, "2025-03-07T14:05:09.000005"},
        {999, 999, "2025-03-07T14:05:09.999999"},
        {7, 40, "2025-03-07T14:05:09.007040"},
    };
    for (const Case& c : cases) {
        const auto t = localInstant(2025, 3, 7, 14, 5, 9, c.ms, c.micros);
        EXPECT_EQ(isoTimestamp(t).toStdString(), c.expected) << c.ms << " ms " << c.micros << " us";
    }
    EXPECT_EQ(isoTimestamp(QDateTime(QDate(2025, 3, 7), QTime(14, 5, 9, 123), Qt::LocalTime), 456), QStringLiteral("2025-03-07T14:05:09.123456"));
}

TEST(Timestamp, DayStringIsPaddedLocalDate)
{
    EXPECT_EQ(dayString(QDate(2025, 3, 7)), QStringLiteral("2025-03-07"));
    EXPECT_EQ(dayString(QDate(987, 12, 31)), QStringLiteral("0987-12-31"));
}

TEST(Timestamp, TestClockDrivesTodayAndNow)
{
    ManualClock clock{localInstant(2025, 12, 31, 23, 59, 59, 999, 1)};
    clock.install();
    EXPECT_EQ(todayString(), QStringLiteral("2025-12-31"));
    EXPECT_EQ(isoTimestamp(), QStringLiteral("2025-12-31T23:59:59.999001"));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(todayString(), QStringLiteral("2026-01-01"));
    setLogClockForTests({});
    EXPECT_EQ(todayString(), dayString(QDate::currentDate()));
}
