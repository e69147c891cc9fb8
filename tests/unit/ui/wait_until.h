#pragma once

#include <QTest>

#include <gtest/gtest.h>

// Waits (processing events) until `condition` holds, for at most `ms`; a fatal gtest
// failure when it does not. QTest's own QTRY_* macros report to a QTest run, which a
// gtest program does not have, so their failures would go unseen.
#define WAIT_UNTIL(condition, ms)                                                                                  \
    ASSERT_TRUE(QTest::qWaitFor([&]() -> bool { return static_cast<bool>(condition); }, (ms)))                      \
        << "still false after " << (ms) << " ms: " #condition
