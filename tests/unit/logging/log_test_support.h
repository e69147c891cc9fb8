#pragma once

#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/event_logger.h"
#include "logging/resource_logger.h"
#include "logging/timestamp.h"
#include "settings/support_folder.h"
#include "support/test_util.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <gtest/gtest.h>

#include <chrono>

namespace logtest {

inline std::chrono::system_clock::time_point localInstant(int y, int mo, int d, int h, int mi, int s, int ms, int extraMicros = 0)
{
    const qint64 msecs = QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime).toMSecsSinceEpoch();
    return std::chrono::system_clock::time_point(std::chrono::microseconds(msecs * 1000 + extraMicros));
}

// A clock the test moves by hand.
struct ManualClock {
    std::chrono::system_clock::time_point now;
    void install()
    {
        setLogClockForTests([this] { return now; });
    }
    void advance(std::chrono::milliseconds by) { now += by; }
};

inline QString logsDir()
{
    return supportFolder() + QStringLiteral("/logs");
}

inline QStringList fileLines(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

inline QStringList splitLines(const std::string& text)
{
    QStringList lines = QString::fromStdString(text).split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// Every test starts from fresh loggers, the system clock and an empty logs folder.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { resetAll(); }
    void TearDown() override { resetAll(); }

    static void resetAll()
    {
        AppLogger::resetForTests();
        ErrorLogger::resetForTests();
        EventLogger::resetForTests();
        ResourceLogger::resetForTests();
        setLogClockForTests({});
        QDir(logsDir()).removeRecursively();
    }
};

} // namespace logtest
