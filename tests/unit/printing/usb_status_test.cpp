// Status read-back from USB printers. A pseudo-terminal in raw mode stands in for a
// bidirectional printer node (/dev/usb/lpN): the test holds the other side and plays the
// printer.
#include "platform/usb_printer_io.h"
#include "printers/printer_status_service.h"
#include "printing_test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using namespace printingtest;

namespace {

// Canned answer the fake node sends after it reads the query. The exchange test compares it byte
// for byte, and the service test expects the status parser to read it as paper out with the head
// closed.
const QByteArray kPaperOutAnswer = "\x02" "030,1,0,1218,000,0,0,0,000,0,0,0\x03\r\n"
                                   "\x02" "001,0,0,0,0,2,6,0,00000000,1,000\x03\r\n"
                                   "\x02" "1234,0\x03\r\n";

// Plays the printer on the master side of a pseudo-terminal. The code under test opens the slave
// path given by path(), and a background thread records each byte written there and replies once.
// If any pty setup step fails, the constructor returns early, path() stays empty and no thread
// starts; the first test asserts on that empty path.
class FakePrinterNode {
public:
    // answer: what the "printer" sends once it has read "~HS"; nullopt never answers.
    explicit FakePrinterNode(std::optional<QByteArray> answer) : m_answer(std::move(answer))
    {
        // O_NOCTTY keeps the new pty from becoming the controlling terminal of the test process.
        m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        // Raw mode turns off the line discipline, so bytes pass unchanged both ways: "~HS" is not
        // echoed back to the writer, and the "\r\n" in the answer is not translated.
        termios t{};
        ::tcgetattr(m_master, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(m_master, TCSANOW, &t);
        m_path = QString::fromLocal8Bit(::ptsname(m_master));
        // The thread starts last because play() reads m_master, which must already be open and
        // configured.
        m_thread = std::thread([this] { play(); });
    }
    // Setting m_stop ends the loop within one 20 ms poll timeout. Joining before close keeps the
    // thread from polling a descriptor that has already been closed.
    ~FakePrinterNode()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_master >= 0)
            ::close(m_master);
    }
    QString path() const { return m_path; }
    QByteArray received() const
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    // Polls with a 20 ms timeout so the stop flag is rechecked often. Every chunk read is appended
    // under the mutex. With m_answer set to nullopt the node only records and never replies.
    void play()
    {
        bool answered = false;
        while (!m_stop) {
            pollfd p{m_master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN))
                continue;
            char buffer[256];
            const ssize_t n = ::read(m_master, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            std::lock_guard lock(m_mutex);
            m_received.append(buffer, n);
            // The test runs on the accumulated bytes, not the current chunk, so a query that
            // arrives split over two reads still gets its answer, and only once.
            if (!answered && m_answer && m_received.contains("~HS")) {
                answered = true;
                [[maybe_unused]] const auto w = ::write(m_master, m_answer->constData(), static_cast<size_t>(m_answer->size()));
            }
        }
    }

    std::optional<QByteArray> m_answer;
    int m_master = -1;
    QString m_path;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    QByteArray m_received;
};

// Passed to exchange() as its completeness predicate; it delegates to the host status parser's
// check for a whole answer.
bool complete(const QByteArray& received)
{
    return hoststatus::answerComplete(received);
}

} // namespace

// Uses the real platform IO. An answering node returns the full answer and sees exactly the query.
// A silent node gives an engaged but empty result. A path that cannot be opened gives nullopt.
TEST(UsbStatusExchange, LinuxNodeAnswersSilentNodeTimesOutMissingNodeFails)
{
    auto io = platform::createUsbPrinterIo();

    FakePrinterNode answering(kPaperOutAnswer);
    ASSERT_FALSE(answering.path().isEmpty());
    const auto answer = io->exchange(answering.path(), "~HS", std::chrono::milliseconds(1000), complete);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, kPaperOutAnswer);
    // Equality rather than containment checks that the query was written once, with nothing
    // appended.
    EXPECT_EQ(answering.received(), "~HS");

    FakePrinterNode silent(std::nullopt);
    QElapsedTimer t;
    t.start();
    const auto nothing = io->exchange(silent.path(), "~HS", std::chrono::milliseconds(300), complete);
    // The 2000 ms bound sits well above the 300 ms timeout, so it only fails if the exchange
    // blocks on a node that never answers.
    EXPECT_LT(t.elapsed(), 2000);
    ASSERT_TRUE(nothing.has_value()); // the node took the query; it just never answered
    EXPECT_TRUE(nothing->isEmpty());

    // An empty optional marks a node that could not be opened, unlike the empty but present answer
    // from the silent node.
    EXPECT_FALSE(io->exchange(QStringLiteral("/nonexistent/lp9"), "~HS", std::chrono::milliseconds(300), complete).has_value());
}

TEST(UsbStatusQuery, AUsbZplPrinterIsAskedThroughItsDeviceNode)
{
    resetPrinterState();
    // The singleton is rebuilt so that in-flight counts and quiet periods from an earlier test do
    // not carry over.
    PrinterStatusService::resetInstance();
    FakePrinterNode node(kPaperOutAnswer);
    // A record without ids (the node is a file of the test's, which no device lookup knows):
    // its stored node is used.
    const PrinterDevice printer = usbPrinter(QStringLiteral("USB001"), QVariantMap{{"devicePath", node.path()}});

    // The query goes through the service. The in-flight count returning to 0 below shows that the
    // query gave back its slot once it finished.
    const PrinterStatusReading r = QCoro::waitFor(PrinterStatusService::instance().query(printer));
    EXPECT_TRUE(r.connected);
    ASSERT_TRUE(r.host.has_value());
    EXPECT_TRUE(r.host->paperOut);
    EXPECT_FALSE(r.host->headOpen);
    EXPECT_EQ(PrinterStatusService::instance().usbQueriesInFlight(), 0);
}

namespace {

// A device that answers the status query slowly, and records when the print's write came.
class SlowAnsweringIo : public FakeUsbPrinterIo {
public:
    // These flags are set around the sleep so that duringWrite, which runs during the print's
    // write, can tell whether the write overlapped the query. They are atomic because the query
    // and the write run off the test thread.
    std::atomic<bool> exchanging{false};
    std::atomic<bool> wroteDuringExchange{false};
    // Ignores its arguments, always holds the call for 400 ms, then answers.
    std::optional<QByteArray> exchange(const QString&, const QByteArray&, std::chrono::milliseconds, const std::function<bool(const QByteArray&)>&) override
    {
        exchanging = true;
        QThread::msleep(400);
        exchanging = false;
        return kPaperOutAnswer;
    }
};

} // namespace

TEST(UsbStatusQuery, APrintWaitsForTheQueryToReleaseTheDevice)
{
    resetPrinterState();
    PrinterStatusService::resetInstance();
    auto io = std::make_shared<SlowAnsweringIo>();
    io->openablePaths = {QStringLiteral("/dev/usb/lp0")};
    // The print reaches writes only if lp0 is both openable and found by the ids 2655:356.
    io->devices[{2655, 356}] = QStringLiteral("/dev/usb/lp0");
    // The lambda captures a raw pointer because storing a shared_ptr to io inside io's own
    // duringWrite would form a reference cycle.
    SlowAnsweringIo* device = io.get();
    io->duringWrite = [device] {
        if (device->exchanging)
            device->wroteDuringExchange = true;
    };
    auto& printers = PrinterService::instance();
    printers.setUsbPrinterIo(io);
    const PrinterDevice printer = usbPrinter(QStringLiteral("usb://2655:356"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp0")}});
    ASSERT_TRUE(printers.setDefaultPrinter(printer));

    auto& status = PrinterStatusService::instance();
    status.refreshInBackground(printer); // holds the device for 400 ms on a worker
    // Checking the count right after the call shows the query was started without being waited
    // for.
    ASSERT_EQ(status.usbQueriesInFlight(), 1);
    // The print must wait for the in-flight query. One write, no write during the exchange, and a
    // count of 0 afterwards together prove that it did.
    EXPECT_TRUE(QCoro::waitFor(printers.printData("^XA^XZ")));
    EXPECT_EQ(io->writes.size(), 1);
    EXPECT_FALSE(io->wroteDuringExchange);
    EXPECT_EQ(status.usbQueriesInFlight(), 0);

    // During the quiet period after the write the device is not touched again.
    const PrinterStatusReading r = QCoro::waitFor(status.query(printer));
    // The finished write starts a quiet period, so this query is skipped and carries no host
    // reading.
    EXPECT_TRUE(r.skipped);
    EXPECT_FALSE(r.host.has_value());
}
