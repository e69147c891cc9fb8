#include "logging/timestamp.h"

#include <mutex>

namespace {

std::mutex& clockMutex()
{
    static std::mutex m;
    return m;
}

LogClock& clockOverride()
{
    static LogClock clock;
    return clock;
}

qint64 microsSinceEpoch(std::chrono::system_clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

} // namespace

void setLogClockForTests(LogClock clock)
{
    std::lock_guard lock(clockMutex());
    clockOverride() = std::move(clock);
}

std::chrono::system_clock::time_point logNow()
{
    LogClock clock;
    {
        std::lock_guard lock(clockMutex());
        clock = clockOverride();
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

QDateTime localDateTime(std::chrono::system_clock::time_point time)
{
    return QDateTime::fromMSecsSinceEpoch(floorDiv(microsSinceEpoch(time), 1000), Qt::LocalTime);
}

QString isoTimestamp(const QDateTime& localTime, int extraMicros)
{
    QString text = localTime.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (extraMicros > 0 && extraMicros < 1000)
        text += QStringLiteral("%1").arg(extraMicros, 3, 10, QLatin1Char('0'));
    return text;
}

QString isoTimestamp(std::chrono::system_clock::time_point time)
{
    const qint64 micros = microsSinceEpoch(time);
    const qint64 extra = micros - floorDiv(micros, 1000) * 1000;
    return isoTimestamp(localDateTime(time), int(extra));
}

QString isoTimestamp()
{
    return isoTimestamp(logNow());
}

QString dayString(const QDate& date)
{
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

QString todayString()
{
    return dayString(localDateTime(logNow()).date());
}
