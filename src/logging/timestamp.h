#pragma once

#include <QDateTime>
#include <QString>

// Local ISO-8601 time without zone: milliseconds always, microseconds only when not zero
// (2025-03-07T14:05:09.123 or 2025-03-07T14:05:09.123456). Every log line and JSON
// timestamp of the program uses this form.
QString isoTimestamp();
QString isoTimestamp(const QDateTime& localTime, int extraMicros = 0);
// Local calendar day as year-month-day, used in daily file names.
QString dayString(const QDate& date);
QString todayString();
