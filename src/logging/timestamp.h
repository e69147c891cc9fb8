#pragma once

#include <QDateTime>
#include <QString>

#include <chrono>
#include <functional>

// Local ISO-8601 time without zone: milliseconds always, microseconds only when not zero
// (2025-03-07T14:05:09.123 or 2025-03-07T14:05:09.123456). Every log line and JSON
// timestamp of the program uses this form.
QString isoTimestamp();
QString isoTimestamp(const QDateTime& localTime, int extraMicros = 0);
// Local calendar day as year-month-day, used in daily file names.
QString dayString(const QDate& date);
QString todayString();

// The clock behind the loggers' timestamps, day strings and throttles. Tests replace it
// to cross midnight or step past a throttle without waiting; an empty function restores
// the system clock.
using LogClock = std::function<std::chrono::system_clock::time_point()>;
void setLogClockForTests(LogClock clock);
std::chrono::system_clock::time_point logNow();
// The same form for a given instant (to microsecond precision).
QString isoTimestamp(std::chrono::system_clock::time_point time);
// The instant as local date and time (millisecond precision).
QDateTime localDateTime(std::chrono::system_clock::time_point time);
