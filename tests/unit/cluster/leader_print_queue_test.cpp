/*
 * Drives LeaderPrintQueue and Coordinator under a ManualClusterClock, so every print start, retry
 * wait and worker turn happens only when a test calls advance(). The tests check the answer
 * enqueue gives in each case, the order and times of print attempts, and the log lines the queue
 * writes. A FakePrinter supplies the print function: it records the bytes and clock time of each
 * call and answers from a script of outcomes. fixedRandom makes the random part of a retry wait a
 * known number. The fixture lowers the file log level and remembers where the log file ended at
 * setup, so log() returns only what the current test wrote.
 */
#include "cluster/coordinator.h"
#include "cluster/leader_print_queue.h"
#include "cluster/manual_cluster_clock.h"
#include "logging/app_logger.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <stdexcept>

namespace {

using namespace std::chrono_literals;

// Fixed starting time for the manual clock; expected print times are written as kT0 plus a delay,
// so only differences from it matter.
const ClusterTime kT0 = ClusterTime(std::chrono::milliseconds(1'700'000'000'000));

// A printer that answers with the scripted results (true once the script runs out) and
// records what it was given, when.
struct FakePrinter {
    // Dereferenced inside every print call, so it must be set before any queue prints; SetUp
    // points it at the fixture clock.
    ManualClusterClock* clock = nullptr;
    std::deque<int> script; // 1 printed, 0 refused, -1 throws
    // jobs and times grow together by one entry per call, including calls that refuse or throw, so
    // the same index in both describes the same attempt.
    QList<QByteArray> jobs;
    QList<ClusterTime> times;

    // The returned function captures this, so the FakePrinter must outlive every queue built from
    // it, as the fixture member does; the QString argument is ignored.
    PrintFunction function()
    {
        return [this](QByteArray bytes, QString) -> QCoro::Task<bool> {
            jobs << bytes;
            times << clock->now();
            int outcome = 1;
            if (!script.empty()) {
                outcome = script.front();
                script.pop_front();
            }
            // The call is recorded before the throw, so a throwing attempt still shows up in jobs
            // and times.
            if (outcome < 0)
                throw std::runtime_error("impressora desligada");
            co_return outcome == 1;
        };
    }
};

// Returns value modulo bound, so for any bound above value the result is value itself; for
// example, fixedRandom(150) yields 150. A zero bound gives 0 instead of dividing by zero.
RandomSource fixedRandom(quint32 value)
{
    return [value](quint32 bound) { return bound == 0 ? 0u : value % bound; };
}

class LeaderQueueTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lowest file level is set to debug so that the INFO, WARN and ERROR queue lines
        // checked below reach the file; file logging is started only if it is not already running.
        AppLogger::minFileLevel = AppLogLevel::debug;
        if (!AppLogger::fileEnabled())
            AppLogger::initFileLogging();
        // Flushing first makes the recorded size include everything written before this test, so
        // log() returns only what follows it.
        AppLogger::flush();
        m_logStart = testutil::readFile(AppLogger::currentFilePath()).size();
        m_printer.clock = &m_clock;
    }
    QString log() const
    {
        // Without a flush, the newest lines may still be buffered and missing from the file.
        AppLogger::flush();
        return QString::fromUtf8(testutil::readFile(AppLogger::currentFilePath()).mid(m_logStart));
    }
    // Hashes the bytes with the queue's own computeHash, so the hash passed always matches the
    // content; leader=false submits as a follower would.
    QueueResult submit(LeaderPrintQueue& q, const QString& id, const QByteArray& bytes, bool leader = true)
    {
        return q.enqueue(LeaderPrintQueue::computeHash(bytes), leader, id, bytes);
    }

    ManualClusterClock m_clock{kT0};
    FakePrinter m_printer;
    qsizetype m_logStart = 0;
};

// Expected answers: the bool is true only for the two leader answers that put a job in the queue,
// while a follower answer has status queued but false.
const QueueResult kQueued{true, QStringLiteral("queued"), QStringLiteral("Job enfileirado")};
const QueueResult kUpdated{true, QStringLiteral("queued"), QStringLiteral("Atualizado job existente")};
const QueueResult kIgnored{false, QStringLiteral("ignored"), QStringLiteral("Job já processado (idempotente)")};
const QueueResult kFollower{false, QStringLiteral("queued"), QStringLiteral("Aceito pelo follower (aguardando líder)")};

TEST(LeaderPrintQueueHash, SixtyFourBitFnv1aAsSignedHexadecimal)
{
    const struct {
        QByteArray bytes;
        const char* hash;
    } cases[] = {
        {QByteArray("abc"), "-18e05de6fabea8b5"},
        {QByteArray(), "-340d631b7bdddcdb"},
        {QByteArray("\xff", 1), "-509b8db379fd1492"},            // bytes above 0x7f are not sign-extended
        {QByteArray("\x01\x00", 2), "82f2207b4e88cc4"},          // positive: no sign, no leading zero
        {QByteArray("^XA^XZ"), "-6b143d42cc31b2fa"},
    };
    // On failure, each case prints its input in hex so the failing one can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(LeaderPrintQueue::computeHash(c.bytes), QString::fromLatin1(c.hash)) << c.bytes.toHex().constData();
}

TEST_F(LeaderQueueTest, EnqueueAnswersInEveryCase)
{
    LeaderPrintQueue q(m_printer.function(), m_clock, fixedRandom(0));
    EXPECT_EQ(submit(q, "j1", "A", false), kFollower);
    EXPECT_EQ(q.pendingCount(), 0) << "a follower keeps nothing";
    // As leader, the first submit queues the job; the same identifier and content submitted again
    // while still pending only updates it, so one job stays queued.
    EXPECT_EQ(submit(q, "j1", "A"), kQueued);
    EXPECT_EQ(submit(q, "j1", "A"), kUpdated) << "same content while pending";
    EXPECT_EQ(q.queuedCount(), 1);

    // 200 ms of manual time lets the worker run the single job; processed() then maps the
    // identifier to the hash of what was printed.
    m_clock.advance(200ms);
    ASSERT_EQ(m_printer.jobs, QList<QByteArray>{"A"});
    EXPECT_EQ(q.processed().value("j1"), LeaderPrintQueue::computeHash("A"));
    EXPECT_EQ(q.pendingCount(), 0);

    // The expected answers follow the hash kept in processed() for the identifier: a match is
    // ignored on leader and follower alike, a different hash queues a new job, and once B has
    // printed, A no longer matches.
    EXPECT_EQ(submit(q, "j1", "A"), kIgnored);
    EXPECT_EQ(submit(q, "j1", "A", false), kIgnored) << "a printed job is ignored on a follower too";
    EXPECT_EQ(submit(q, "j1", "B"), kQueued) << "same identifier, new content: a new job";
    m_clock.advance(200ms);
    EXPECT_EQ(m_printer.jobs, (QList<QByteArray>{"A", "B"}));
    EXPECT_EQ(submit(q, "j1", "A"), kQueued) << "only the last printed content counts";
}

TEST_F(LeaderQueueTest, PendingJobIsUpdatedInPlaceAndPrintedOnceWithTheLatestBytes)
{
    LeaderPrintQueue q(m_printer.function(), m_clock, fixedRandom(0));
    EXPECT_EQ(submit(q, "first", "1"), kQueued);
    EXPECT_EQ(submit(q, "second", "2-old"), kQueued);
    EXPECT_EQ(submit(q, "third", "3"), kQueued);
    // The update keeps the job's place: the printer sees 1, 2-new, 3, not 1, 3, 2-new, and 2-old
    // is never printed.
    EXPECT_EQ(submit(q, "second", "2-new"), kUpdated);
    EXPECT_EQ(q.pendingJob("second")->data, QByteArray("2-new"));
    m_clock.advance(1s);
    EXPECT_EQ(m_printer.jobs, (QList<QByteArray>{"1", "2-new", "3"}));
}

// The next job goes to the printer as soon as the printer has taken the previous one, not
// at the next tick; never two at once.
TEST_F(LeaderQueueTest, NextJobGoesOutAsSoonAsThePrinterTookThePreviousOne)
{
    // inPrinter counts calls currently inside the printer, and mostAtOnce keeps its peak, which
    // must stay 1.
    int inPrinter = 0;
    int mostAtOnce = 0;
    QList<ClusterTime> starts;
    QList<QByteArray> printed;
    PrintFunction printer = [&](QByteArray bytes, QString) -> QCoro::Task<bool> {
        starts << m_clock.now();
        mostAtOnce = std::max(mostAtOnce, ++inPrinter);
        co_await m_clock.sleepFor(30ms); // the printer taking the job
        --inPrinter;
        printed << bytes;
        co_return true;
    };
    LeaderPrintQueue q(printer, m_clock, fixedRandom(0));
    for (const char* id : {"p0", "p1", "p2"})
        EXPECT_EQ(submit(q, id, QByteArray("page ") + id), kQueued);
    EXPECT_TRUE(printed.isEmpty()) << "the submitter has its answer before anything prints";
    EXPECT_EQ(q.queuedCount(), 3);
    // 90 ms is exactly three 30 ms prints back to back from kT0, so any gap between jobs would
    // leave p2 unfinished.
    m_clock.advance(90ms);
    EXPECT_EQ(printed, (QList<QByteArray>{"page p0", "page p1", "page p2"}));
    EXPECT_EQ(starts, (QList<ClusterTime>{kT0, kT0 + 30ms, kT0 + 60ms}));
    EXPECT_EQ(mostAtOnce, 1);
    EXPECT_FALSE(q.isBusy());
    const QString text = log();
    EXPECT_TRUE(text.contains("[INFO][peer_coordinator] [queue] Processing job p0 (retry=0)")) << text.toStdString();
    EXPECT_TRUE(text.contains("[INFO][peer_coordinator] [queue] Job p2 completed successfully"));

    // A job queued later, while the worker is idle, goes out on the next turn too.
    submit(q, "p3", "page p3");
    // advance(0ms) runs what is due now without moving time, so p3 starts at kT0 + 90 ms, the
    // instant it was queued.
    m_clock.advance(0ms);
    EXPECT_EQ(starts.size(), 4);
    EXPECT_EQ(starts.last(), kT0 + 90ms);
}

TEST_F(LeaderQueueTest, FailingJobIsTriedFourTimesWithWaitsThenDiscardedWhileTheNextOneWaits)
{
    // Four refusals: the first attempt and all three retries fail.
    m_printer.script = {0, 0, 0, 0};
    // Each wait is 200 + 150 = 350 ms, so the attempts of bad fall at 0, 350, 700 and 1050 ms.
    LeaderPrintQueue q(m_printer.function(), m_clock, fixedRandom(150));
    submit(q, "bad", "X");
    submit(q, "next", "Y");
    // Attempt, then 200 + 150 ms of waiting during which the queue stays busy, then the next
    // attempt at once.
    m_clock.advance(0ms);
    EXPECT_TRUE(q.isBusy());
    // At 349 ms the wait is not over: one attempt so far, and the queue is still busy. The next
    // millisecond reaches 350 and brings the second attempt.
    m_clock.advance(349ms);
    EXPECT_EQ(m_printer.jobs.size(), 1);
    EXPECT_TRUE(q.isBusy());
    m_clock.advance(1ms);
    EXPECT_EQ(m_printer.jobs.size(), 2);
    m_clock.advance(3s);
    ASSERT_EQ(m_printer.jobs, (QList<QByteArray>{"X", "X", "X", "X", "Y"}));
    // Y starts at 1050 ms, the same instant as the last X attempt, so no wait follows the final
    // refusal before the next job.
    EXPECT_EQ(m_printer.times, (QList<ClusterTime>{kT0, kT0 + 350ms, kT0 + 700ms, kT0 + 1050ms, kT0 + 1050ms}));
    EXPECT_FALSE(q.isBusy());
    EXPECT_FALSE(q.processed().contains("bad"));
    EXPECT_TRUE(q.processed().contains("next"));
    EXPECT_EQ(q.pendingCount(), 0);

    const QString text = log();
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(text.count(QStringLiteral("[WARN][peer_coordinator] [queue] Job bad failed, retry %1/3").arg(n)), 1) << n;
    EXPECT_EQ(text.count("[ERROR][peer_coordinator] [queue] Job bad discarded after 3 retries"), 1);
    // retry=3 marks the fourth and last attempt of bad.
    EXPECT_TRUE(text.contains("[queue] Processing job bad (retry=3)"));

    // A discarded job is not remembered: the same content can be queued again.
    EXPECT_EQ(submit(q, "bad", "X"), kQueued);
}

TEST_F(LeaderQueueTest, ThrowingPrinterIsRetriedWithoutTheRandomWaitThenDiscarded)
{
    // Every attempt throws. With fixedRandom(199), a random part would add 199 ms, so attempts
    // exactly 200 ms apart show that a throw waits only the fixed part.
    m_printer.script = {-1, -1, -1, -1};
    LeaderPrintQueue q(m_printer.function(), m_clock, fixedRandom(199));
    submit(q, "boom", "Z");
    m_clock.advance(800ms);
    EXPECT_EQ(m_printer.times, (QList<ClusterTime>{kT0, kT0 + 200ms, kT0 + 400ms, kT0 + 600ms}));
    EXPECT_EQ(q.pendingCount(), 0);
    EXPECT_FALSE(q.isBusy());
    const QString text = log();
    // The error line is written once per attempt, four times, while the retry warnings number only
    // three.
    EXPECT_EQ(text.count("Erro ao processar job boom na fila :: impressora desligada"), 4);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(text.count(QStringLiteral("[WARN][peer_coordinator] [queue] Job boom error, retry %1/3").arg(n)), 1) << n;
    EXPECT_EQ(text.count("[ERROR][peer_coordinator] [queue] Job boom discarded after exception and 3 retries"), 1);
}

TEST_F(LeaderQueueTest, RecoversAfterAFailureAndRemembersTheJob)
{
    // Refused, then thrown, then printed: the third attempt succeeds, so the job is remembered by
    // its hash and a resubmission is ignored.
    m_printer.script = {0, -1, 1};
    LeaderPrintQueue q(m_printer.function(), m_clock, fixedRandom(0));
    submit(q, "flaky", "F");
    // 2 s is well past the two 200 ms waits these failures need with a random part of 0.
    m_clock.advance(2s);
    EXPECT_EQ(m_printer.jobs.size(), 3);
    EXPECT_EQ(q.processed().value("flaky"), LeaderPrintQueue::computeHash("F"));
    EXPECT_EQ(submit(q, "flaky", "F"), kIgnored);
}

// New content submitted under an identifier while its old content is at the printer must
// still be printed, not taken as done.
TEST_F(LeaderQueueTest, ContentUpdatedDuringItsPrintIsPrintedNext)
{
    QList<QByteArray> printed;
    PrintFunction slow = [this, &printed](QByteArray bytes, QString) -> QCoro::Task<bool> {
        co_await m_clock.sleepFor(1s);
        printed << bytes;
        co_return true;
    };
    LeaderPrintQueue q(slow, m_clock, fixedRandom(0));
    submit(q, "job", "old");
    m_clock.advance(300ms); // printing "old" until 1.2 s
    // The new content arrives while old is inside the printer, and the answer is updated rather
    // than ignored or queued.
    EXPECT_EQ(submit(q, "job", "new"), kUpdated);
    m_clock.advance(3s);
    EXPECT_EQ(printed, (QList<QByteArray>{"old", "new"}));
    // After both prints, processed() holds the hash of the last content printed.
    EXPECT_EQ(q.processed().value("job"), LeaderPrintQueue::computeHash("new"));
    EXPECT_EQ(q.pendingCount(), 0);
}

TEST_F(LeaderQueueTest, DestroyedWhilePrintingLeavesNothingBehind)
{
    PrintFunction slow = [this](QByteArray, QString) -> QCoro::Task<bool> {
        co_await m_clock.sleepFor(1s);
        co_return true;
    };
    {
        LeaderPrintQueue q(slow, m_clock, fixedRandom(0));
        submit(q, "job", "bytes");
        m_clock.advance(300ms);
        // The queue is destroyed while its print coroutine is still suspended in sleepFor.
        EXPECT_TRUE(q.isBusy());
    }
    m_clock.advance(2s); // the print completes after the queue is gone
    // Once the sleep has ended and the queue is gone, no timer may remain on the manual clock.
    EXPECT_EQ(m_clock.activeTimers(), 0);
}

TEST_F(LeaderQueueTest, CoordinatorQueuesOnlyAsLeader)
{
    // Both snapshots share every field except the identifier.
    const auto snap = [](const QString& id) { return NodeSnapshot{id, QStringLiteral("10.0.0.9"), 10, true, 50, {}}; };
    Coordinator c(m_printer.function(), snap(QStringLiteral("host-b")), m_clock, fixedRandom(0));
    // Started with no other node known, the coordinator is expected to be leader.
    c.start();
    ASSERT_TRUE(c.isLeader());
    EXPECT_EQ(QCoro::waitFor(c.submitPrintJob(QStringLiteral("L1"), "leader-bytes")), kQueued);
    m_clock.advance(200ms);
    EXPECT_EQ(m_printer.jobs, QList<QByteArray>{"leader-bytes"});

    // After a hello from host-a, stamped with the current time, and one heartbeat interval, the
    // coordinator is expected to have become a follower.
    NodeSnapshot better = snap(QStringLiteral("host-a"));
    better.lastSeen = m_clock.now();
    c.onHello(better);
    m_clock.advance(c.heartbeatInterval());
    ASSERT_EQ(c.state().role, NodeRole::follower);
    EXPECT_EQ(QCoro::waitFor(c.submitPrintJob(QStringLiteral("F1"), "follower-bytes")), kFollower);
    // As follower, it still answers ignored for L1, the job it printed as leader, just as the
    // queue does for a follower in EnqueueAnswersInEveryCase.
    EXPECT_EQ(QCoro::waitFor(c.submitPrintJob(QStringLiteral("L1"), "leader-bytes")), kIgnored);
    m_clock.advance(1s);
    EXPECT_EQ(m_printer.jobs.size(), 1) << "a follower prints nothing";
}

} // namespace
