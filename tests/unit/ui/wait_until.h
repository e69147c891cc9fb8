#pragma once

#include <QByteArray>
#include <QString>
#include <QTest>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>

// Waits (processing events) until `condition` holds, for at most `ms`; a fatal gtest
// failure when it does not. QTest's own QTRY_* macros report to a QTest run, which a
// gtest program does not have, so their failures would go unseen.
#define WAIT_UNTIL(condition, ms)                                                                                  \
    ASSERT_TRUE(QTest::qWaitFor([&]() -> bool { return static_cast<bool>(condition); }, (ms)))                      \
        << "still false after " << (ms) << " ms: " #condition

namespace waituntil {

// A value as the failure message shows it: Qt strings as their text.
template <typename T>
std::string describe(const T& value)
{
    if constexpr (std::is_convertible_v<const T&, QString>) {
        return '"' + QString(value).toStdString() + '"';
    } else if constexpr (std::is_same_v<T, QByteArray>) {
        return '"' + value.toStdString() + '"';
    } else {
        std::ostringstream out;
        out << value;
        return out.str();
    }
}

} // namespace waituntil

// Waits until `actual == expected`, for at most `ms`; a fatal gtest failure naming both
// values when they still differ.
#define WAIT_EQ(actual, expected, ms)                                                                              \
    ASSERT_TRUE(QTest::qWaitFor([&]() -> bool { return (actual) == (expected); }, (ms)))                           \
        << "still different after " << (ms) << " ms: " #actual " is " << ::waituntil::describe(actual)              \
        << ", expected " << ::waituntil::describe(expected)
