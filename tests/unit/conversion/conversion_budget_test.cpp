// The memory budget of conversions in flight: who gets memory, who waits and who is refused.
#include "conversion/conversion_budget.h"
#include "support/test_util.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <zlib.h>

#include <chrono>
#include <optional>
#include <vector>

using namespace std::chrono_literals;
using Reservation = ConversionBudget::Reservation;

namespace {

// The outcome of one reserve() call, kept as a value: a task that throws must not be
// awaited through QCoro::waitFor.
struct Outcome {
    // done is set only after reserve() has either granted or thrown; busyRetryAfter comes from the
    // ConversionBusy thrown on a refusal.
    bool done = false;
    std::optional<Reservation> reservation;
    std::optional<int> busyRetryAfter;
    qint64 waitedMs = 0;
};

// Called without being awaited. A QCoro task starts at once and runs to its first suspension, so a
// reservation that fits is filled in before the call returns, which the tests read through done.
QCoro::Task<void> reserveInto(ConversionBudget& budget, std::int64_t bytes, Outcome* out)
{
    QElapsedTimer clock;
    clock.start();
    try {
        out->reservation = co_await budget.reserve(bytes);
    } catch (const ConversionBusy& busy) {
        out->busyRetryAfter = busy.retryAfterSeconds;
    }
    // waitedMs is wall time from the call to the grant or refusal.
    out->waitedMs = clock.elapsed();
    out->done = true;
}

// Pumps events until pred holds; it returns false once timeoutMs has passed, which the ASSERTs
// report.
bool spinUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    return testutil::pumpUntil(pred, timeoutMs);
}

class ConversionBudgetTest : public ::testing::Test {
protected:
    // A budget of its own: the process-wide one is left alone.
    ConversionBudget budget;
};

} // namespace

TEST_F(ConversionBudgetTest, ReservationsWithinTheBudgetAreImmediateAndReturnedWhenDropped)
{
    // 60 + 40 fills the budget of 100 exactly, with no waiting.
    budget.configure(100, 1000ms);
    Outcome a, b;
    reserveInto(budget, 60, &a);
    reserveInto(budget, 40, &b);
    ASSERT_TRUE(a.done && b.done) << "nothing to wait for";
    ASSERT_TRUE(a.reservation && b.reservation);
    EXPECT_EQ(budget.reservedBytes(), 100);
    a.reservation.reset();
    EXPECT_EQ(budget.reservedBytes(), 40);
    Reservation moved = std::move(*b.reservation);
    b.reservation.reset();
    EXPECT_EQ(budget.reservedBytes(), 40) << "a moved reservation still holds its memory";
    moved.release();
    EXPECT_EQ(budget.reservedBytes(), 0);
}

TEST_F(ConversionBudgetTest, OverTheBudgetARequestWaitsInArrivalOrderAndIsWokenByARelease)
{
    budget.configure(100, 3000ms);
    Outcome holder, big, small;
    reserveInto(budget, 70, &holder);
    reserveInto(budget, 60, &big);   // does not fit beside the holder
    reserveInto(budget, 20, &small); // would fit, but waits behind the big one
    EXPECT_FALSE(big.done);
    EXPECT_FALSE(small.done) << "first come, first served: no overtaking";
    EXPECT_EQ(budget.waitingCount(), 2);

    holder.reservation.reset();
    ASSERT_TRUE(spinUntil([&] { return big.done && small.done; }));
    EXPECT_TRUE(big.reservation && small.reservation);
    // Once the 70 is released, 60 + 20 = 80 fit together.
    EXPECT_EQ(budget.reservedBytes(), 80);
    EXPECT_LT(big.waitedMs, 2000);
}

TEST_F(ConversionBudgetTest, AWaitPastTheLimitIsRefusedAndLetsTheNextOneThrough)
{
    // With a 300 ms limit, 50 cannot fit beside 90, so the request is refused with a retry hint of
    // at least one second.
    budget.configure(100, 300ms);
    Outcome holder, blocked;
    reserveInto(budget, 90, &holder);
    reserveInto(budget, 50, &blocked);
    ASSERT_TRUE(spinUntil([&] { return blocked.done; }));
    EXPECT_FALSE(blocked.reservation);
    ASSERT_TRUE(blocked.busyRetryAfter);
    EXPECT_GE(*blocked.busyRetryAfter, 1);
    EXPECT_GE(blocked.waitedMs, 250);
    EXPECT_EQ(budget.waitingCount(), 0);
    EXPECT_EQ(budget.reservedBytes(), 90) << "a refused request holds nothing";

    // A refused head of the line no longer blocks a smaller request behind it (which may
    // wait longer: the limit applies from the moment each one asked).
    Outcome head, behind;
    reserveInto(budget, 50, &head);
    // head asked under the 300 ms limit, but the limit is raised to 3 s before behind asks. head
    // gives up near 300 ms, while behind could still wait.
    budget.configure(100, 3000ms);
    reserveInto(budget, 10, &behind);
    EXPECT_FALSE(behind.done) << "waits behind the head although it would fit";
    ASSERT_TRUE(spinUntil([&] { return head.done; }, 2000));
    EXPECT_TRUE(head.busyRetryAfter);
    ASSERT_TRUE(spinUntil([&] { return behind.done; }, 500));
    EXPECT_TRUE(behind.reservation) << "granted as soon as the head gave up";
    EXPECT_LT(behind.waitedMs, 1500);
}

TEST_F(ConversionBudgetTest, ARequestBiggerThanTheWholeBudgetRunsAlone)
{
    budget.configure(100, 2000ms);
    Outcome small, huge, after;
    reserveInto(budget, 10, &small);
    reserveInto(budget, 1000, &huge);
    reserveInto(budget, 10, &after);
    EXPECT_FALSE(huge.done) << "waits until nothing else runs";
    small.reservation.reset();
    ASSERT_TRUE(spinUntil([&] { return huge.done; }));
    ASSERT_TRUE(huge.reservation);
    EXPECT_EQ(huge.reservation->bytes(), 100) << "takes the whole budget, no more";
    EXPECT_FALSE(after.done) << "nothing runs beside it";
    huge.reservation.reset();
    ASSERT_TRUE(spinUntil([&] { return after.done; }));
    EXPECT_TRUE(after.reservation);
}

TEST(ConversionBudgetCost, TheHeaderGivesTheSizeBeforeAnythingIsDecoded)
{
    struct Case {
        const char* format;
        QSize size;
    };
    // Expected cost is width x height x kBytesPerPixel + kLabelBytes, so 640 x 480 counts 307,200
    // pixels.
    for (const Case& c : {Case{"png", QSize(640, 480)}, Case{"bmp", QSize(33, 7)}}) {
        QImage image(c.size, QImage::Format_RGB32);
        image.fill(Qt::white);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(QImageWriter(&buffer, c.format).write(image));
        EXPECT_EQ(ConversionBudget::peekImageSize(bytes), c.size) << c.format;
        EXPECT_EQ(ConversionBudget::imageCost(bytes),
                  std::int64_t(c.size.width()) * c.size.height() * ConversionBudget::kBytesPerPixel + ConversionBudget::kLabelBytes);
    }

    // A PNG that claims 20000 x 20000 pixels in 57 bytes: its cost is known without decoding.
    auto chunk = [](const QByteArray& type, const QByteArray& data) {
        // PNG chunk layout: a 4-byte big-endian length, the type, the data, then a CRC-32 of type
        // and data.
        QByteArray out;
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(static_cast<char>((data.size() >> shift) & 0xff));
        const QByteArray body = type + data;
        out += body;
        const auto crc = static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(body.constData()), body.size()));
        for (int shift = 24; shift >= 0; shift -= 8)
            out.append(static_cast<char>((crc >> shift) & 0xff));
        return out;
    };
    // An IHDR with the claimed size and an empty IDAT: there are no pixels to decode, yet the size
    // comes from the header.
    const QByteArray huge = QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", QByteArray("\0\0N\x20\0\0N\x20\x08\x06\0\0\0", 13))
                            + chunk("IDAT", {}) + chunk("IEND", {});
    const auto size = ConversionBudget::peekImageSize(huge);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, QSize(20000, 20000));
    EXPECT_GT(ConversionBudget::imageCost(huge), ConversionBudget::kDefaultLimitBytes);

    // Unreadable input has no size, and its cost falls back to kLabelBytes alone.
    EXPECT_FALSE(ConversionBudget::peekImageSize("not an image"));
    EXPECT_EQ(ConversionBudget::imageCost(QByteArray("not an image")), ConversionBudget::kLabelBytes);
}
