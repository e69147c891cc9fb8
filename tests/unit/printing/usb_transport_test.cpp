// Direct USB printing: how the device path is found, what one job does to the device, and
// the state it leaves for the connection test.
#include "printing_test_support.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <future>
#include <thread>

using namespace printingtest;

namespace {

// Each test gets a fresh FakeUsbPrinterIo in which ids 1:2 resolve to lp0. The service reads time
// from the member clock, so the end of the quiet period can be compared exactly.
class UsbTransportTest : public ::testing::Test {
protected:
    // Loop-based tests call SetUp again inside their loop to start each case from this same state.
    void SetUp() override
    {
        resetPrinterState();
        io = std::make_shared<FakeUsbPrinterIo>();
        // The printer usb://1:2 of most tests is attached, at lp0.
        io->devices[{1, 2}] = QStringLiteral("/dev/usb/lp0");
        service().setUsbPrinterIo(io);
        // The lambda returns the member each time it is called, so a test that moves clock
        // forward, as the failed-open test does by 60 s, changes what the service sees.
        service().setClock([this] { return clock; });
    }
    PrinterService& service() { return PrinterService::instance(); }
    // QCoro::waitFor runs an event loop until the print coroutine finishes, then returns its
    // result.
    bool print(const QByteArray& job) { return QCoro::waitFor(service().printData(job)); }
    // An ASSERT inside a void helper only returns from the helper; the calling test keeps running.
    void makeDefault(const PrinterDevice& printer) { ASSERT_TRUE(service().setDefaultPrinter(printer)); }

    std::shared_ptr<FakeUsbPrinterIo> io;
    QDateTime clock = QDateTime(QDate(2025, 3, 7), QTime(14, 0), Qt::UTC);
    const QByteArray job = QByteArrayLiteral("^XA^FO0,0^GFA,4,4,1,F0F0F0F0^FS^XZ");
};

} // namespace

// With no default printer, the print fails before any id lookup or open.
TEST_F(UsbTransportTest, NoDefaultPrinterFailsWithoutOpeningAnything)
{
    EXPECT_FALSE(print(job));
    EXPECT_TRUE(io->opened.isEmpty());
    EXPECT_TRUE(io->lookups.isEmpty());
}

// The record stores lp3, padded with spaces, but the lookup by ids gives lp1. Only lp1 is opened,
// and the log names both paths.
TEST_F(UsbTransportTest, NodeIsLookedUpByTheIdsAtEveryPrintNeverTakenFromTheRecord)
{
    // Nodes are numbered in plug order: the stored lp3 may be another printer by now.
    io->openablePaths = {QStringLiteral("/dev/usb/lp1"), QStringLiteral("/dev/usb/lp3")};
    io->devices[{2655, 356}] = QStringLiteral("/dev/usb/lp1");
    makeDefault(usbPrinter(QStringLiteral("usb://2655:356"),
                           QVariantMap{{"vendorId", 2655}, {"productId", 356}, {"devicePath", QStringLiteral("  /dev/usb/lp3 ")}}));
    LogCapture log;
    EXPECT_TRUE(print(job));
    EXPECT_EQ(io->lookups, (QList<std::pair<int, int>>{{2655, 356}}));
    EXPECT_EQ(io->opened, QStringList{QStringLiteral("/dev/usb/lp1")});
    ASSERT_EQ(io->writes.size(), 1);
    EXPECT_EQ(io->writes.first(), job);
    EXPECT_EQ(io->closes, 1);
    EXPECT_EQ(service().lastUsbPresence(), true);
    // The quiet period ends exactly 15 s after the fixed clock.
    EXPECT_EQ(service().usbCooldownUntil(), clock.addSecs(15));
    EXPECT_FALSE(service().usbPrintInProgress());
    EXPECT_TRUE(log.contains(QStringLiteral("USB Direct: imprimindo via devicePath=\"/dev/usb/lp1\"")));
    EXPECT_TRUE(log.contains(QStringLiteral("está agora em /dev/usb/lp1 (registro: /dev/usb/lp3)"))) << log.text().toStdString();

    // Unplugged: the stored node opens (another printer has it) but is never written.
    io->devices.erase({2655, 356});
    io->opened.clear();
    EXPECT_FALSE(print(job));
    EXPECT_TRUE(io->opened.isEmpty());
    EXPECT_EQ(io->writes.size(), 1);
}

// Two attached devices share the ids (0A5F and 0164 are 2655 and 356 in hexadecimal) and differ
// only by serial. An exact serial and a lower-case serial both pick lp1. An unknown serial fails
// with a log line. No serial picks the first device. Every record stores lp1, so the no-serial
// case landing on lp0 shows the stored path is ignored.
TEST_F(UsbTransportTest, SerialNumberTellsIdenticalPrintersApart)
{
    io->identified = {{QStringLiteral("/dev/usb/lp0"), QStringLiteral("0A5F"), QStringLiteral("0164"), QStringLiteral("D4J-A")},
                      {QStringLiteral("/dev/usb/lp1"), QStringLiteral("0A5F"), QStringLiteral("0164"), QStringLiteral("D4J-B")}};
    io->openablePaths = {QStringLiteral("/dev/usb/lp0"), QStringLiteral("/dev/usb/lp1")};
    const struct {
        const char* serial; // nullptr: the record has none
        const char* node;   // nullptr: nothing is written
        const char* logged;
    } cases[] = {
        {"D4J-B", "/dev/usb/lp1", nullptr},
        {"d4j-b", "/dev/usb/lp1", nullptr},
        {"D4J-C", nullptr, "nenhuma impressora com VID/PID=(2655, 356) e número de série D4J-C conectada"},
        {nullptr, "/dev/usb/lp0", "2 impressoras com VID/PID=(2655, 356) conectadas e o registro não tem número de série; usando a primeira: /dev/usb/lp0"},
    };
    // SetUp is not re-run here; only opened is cleared, and makeDefault replaces the record for
    // each case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.serial ? c.serial : "sem série");
        io->opened.clear();
        QVariantMap details{{"vendorId", 2655}, {"productId", 356}, {"devicePath", QStringLiteral("/dev/usb/lp1")}};
        if (c.serial)
            details.insert(QStringLiteral("serialNumber"), QString::fromLatin1(c.serial));
        makeDefault(usbPrinter(QStringLiteral("usb://2655:356"), details));
        LogCapture log;
        EXPECT_EQ(print(job), c.node != nullptr);
        EXPECT_EQ(io->opened, c.node ? QStringList{QString::fromLatin1(c.node)} : QStringList());
        if (c.logged) {
            EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged))) << log.text().toStdString();
        }
    }
}

TEST_F(UsbTransportTest, DevicePathIsResolvedFromTheIdsInTheAddressWhenNothingIsStored)
{
    io->devices[{2655, 356}] = QStringLiteral("/dev/usb/lp1");
    io->openablePaths = {QStringLiteral("/dev/usb/lp1")};
    makeDefault(usbPrinter(QStringLiteral("usb://2655:356")));
    EXPECT_TRUE(print(job));
    EXPECT_EQ(io->lookups, (QList<std::pair<int, int>>{{2655, 356}}));
    EXPECT_EQ(io->opened, QStringList{QStringLiteral("/dev/usb/lp1")});
    // Resolved for this print only.
    EXPECT_FALSE(service().defaultPrinter()->deviceDetails->contains(QStringLiteral("devicePath")));
}

// The ids 1659:8965 in the details take precedence over 2655:356 in the address.
TEST_F(UsbTransportTest, IdsInTheDetailsWinOverTheAddress)
{
    io->devices[{1659, 8965}] = QStringLiteral("/dev/usb/lp0");
    io->openablePaths = {QStringLiteral("/dev/usb/lp0")};
    makeDefault(usbPrinter(QStringLiteral("usb://2655:356"), QVariantMap{{"vendorId", 1659}, {"productId", 8965}}));
    EXPECT_TRUE(print(job));
    EXPECT_EQ(io->lookups, (QList<std::pair<int, int>>{{1659, 8965}}));
}

// All three cases fail with the same no-devicepath line, which shows the ids the service ended up
// with. -1 stands for an id it could not get: "USB001" and "usb:/x" carry none, and a vendorId
// given as text is not taken, which leaves (-1, 356).
TEST_F(UsbTransportTest, MissingPathAndIdsFailWithTheNoDevicePathLine)
{
    struct Case {
        const char* why;
        PrinterDevice printer;
        const char* ids;
    };
    const Case cases[] = {
        {"address outside the usb:// form", usbPrinter(QStringLiteral("USB001")), "(-1, -1)"},
        {"ids as text are not ids", usbPrinter(QStringLiteral("usb:/x"), QVariantMap{{"vendorId", QStringLiteral("2655")}, {"productId", 356}}),
         "(-1, 356)"},
        {"ids known but nothing attached", usbPrinter(QStringLiteral("usb://2655:356")), "(2655, 356)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Re-running SetUp gives each case a fresh fake, so opened and the log reflect only that
        // case.
        SetUp();
        makeDefault(c.printer);
        LogCapture log;
        EXPECT_FALSE(print(job));
        EXPECT_TRUE(io->opened.isEmpty());
        EXPECT_TRUE(log.contains(QStringLiteral("USB Direct: nenhum devicePath encontrado; VID/PID=") + QLatin1String(c.ids)
                                 + QStringLiteral(" :: no-devicepath")))
            << log.text().toStdString();
    }
}

TEST_F(UsbTransportTest, FailedLookupIsRecordedAndThePrintFailsCleanly)
{
    // The fake's lookup throws. The print must still return false and clear the in-progress flag.
    io->lookupThrows = true;
    makeDefault(usbPrinter(QStringLiteral("usb://2655:356")));
    EXPECT_FALSE(print(job));
    EXPECT_TRUE(io->opened.isEmpty());
    EXPECT_FALSE(service().usbPrintInProgress());
}

// The fake takes only 10 bytes and then reports error 121. The print fails and marks the device
// absent, but it still starts the 15 s quiet period and closes the device once. The log shows
// wrote=10 out of the full job size.
TEST_F(UsbTransportTest, ShortWriteFailsAndStillStartsTheQuietPeriod)
{
    io->openablePaths = {QStringLiteral("/dev/usb/lp0")};
    io->acceptBytes = 10;
    io->writeError = 121;
    makeDefault(usbPrinter(QStringLiteral("usb://1:2"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp0")}}));
    LogCapture log;
    EXPECT_FALSE(print(job));
    EXPECT_EQ(service().lastUsbPresence(), false);
    EXPECT_EQ(service().usbCooldownUntil(), clock.addSecs(15));
    EXPECT_EQ(io->closes, 1);
    EXPECT_TRUE(log.contains(QStringLiteral("USB Direct: falha ao escrever (wrote=10/%1) :: 121").arg(job.size())))
        << log.text().toStdString();
}

// After one successful print, the device is unplugged and the clock moves 60 s. The failed open
// keeps the first print's quiet-period end and its presence of true.
TEST_F(UsbTransportTest, FailedOpenKeepsThePreviousQuietPeriodAndPresence)
{
    io->openablePaths = {QStringLiteral("/dev/usb/lp0")};
    makeDefault(usbPrinter(QStringLiteral("usb://1:2"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp0")}}));
    ASSERT_TRUE(print(job));
    const auto cooldown = service().usbCooldownUntil();

    // The ids still resolve to lp0, so the lookup succeeds and only the open fails, logged with
    // error 2.
    io->openablePaths.clear(); // unplugged
    clock = clock.addSecs(60);
    LogCapture log;
    EXPECT_FALSE(print(job));
    EXPECT_EQ(service().usbCooldownUntil(), cooldown);
    EXPECT_EQ(service().lastUsbPresence(), true);
    EXPECT_FALSE(service().usbPrintInProgress());
    EXPECT_TRUE(log.contains(QStringLiteral("USB Direct: CreateFile falhou para /dev/usb/lp0 :: 2")));
}

// The write blocks on its worker until the test releases it. Meanwhile, a connection test on the
// loop must answer from cached state and leave the device alone, so opened stays at the print's
// single open. The configured stall timeout of 1234 ms must reach writeAll exactly once.
TEST_F(UsbTransportTest, WriteRunsOffTheLoopAndTheConnectionTestAnswersFromTheCacheMeanwhile)
{
    io->openablePaths = {QStringLiteral("/dev/usb/lp0")};
    const PrinterDevice printer = usbPrinter(QStringLiteral("usb://1:2"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp0")}});
    makeDefault(printer);
    service().setUsbStallTimeout(std::chrono::milliseconds(1234));
    // The device takes the job only when the test lets it; meanwhile the loop must serve.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> writing{false};
    io->duringWrite = [&] {
        writing = true;
        released.wait();
    };
    // The task is held, not awaited, so the test can act while the write is blocked.
    QCoro::Task<bool> printing = service().printData(job);
    ASSERT_TRUE(spinUntil([&] { return writing.load(); }, 10000));
    EXPECT_TRUE(service().usbPrintInProgress());
    // A connection test on the loop, while the write is blocked on its worker.
    const std::optional<bool> seen = QCoro::waitFor(service().testPrinterConnection(printer));
    EXPECT_EQ(seen, true); // nothing cached yet: assumed present
    EXPECT_EQ(io->opened.size(), 1) << "the device must not be opened during a write";
    // Releasing has to come before waiting on printing; otherwise duringWrite would never return
    // and the wait would never end.
    release.set_value();
    EXPECT_TRUE(QCoro::waitFor(std::move(printing)));
    EXPECT_FALSE(service().usbPrintInProgress());
    EXPECT_EQ(io->stallTimeouts, QList<std::chrono::milliseconds>{std::chrono::milliseconds(1234)});
}

// Two prints start back to back. duringWrite counts how many writes are inside at once and sleeps
// 50 ms to widen the window, so any overlap would push most to 2.
TEST_F(UsbTransportTest, OverlappingPrintsReachTheDeviceOneAfterTheOther)
{
    io->openablePaths = {QStringLiteral("/dev/usb/lp0")};
    makeDefault(usbPrinter(QStringLiteral("usb://1:2"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp0")}}));
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    io->duringWrite = [&] {
        most = std::max(most.load(), ++inside);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        --inside;
    };
    QCoro::Task<bool> first = service().printData(QByteArrayLiteral("^XA^FDprimeira^FS^XZ"));
    QCoro::Task<bool> second = service().printData(QByteArrayLiteral("^XA^FDsegunda^FS^XZ"));
    EXPECT_TRUE(service().usbPrintInProgress());
    EXPECT_TRUE(QCoro::waitFor(std::move(first)));
    EXPECT_TRUE(QCoro::waitFor(std::move(second)));
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(io->writes.size(), 2);
    EXPECT_EQ(io->closes, 2);
    EXPECT_FALSE(service().usbPrintInProgress());
}

// Wraps the real platform IO to count calls, with a plain file in a temporary folder as the device
// path. A job of 20000 copies of the 34-byte job, 680000 bytes, must go through one openForWrite,
// one writeAll and one close, and arrive whole.
TEST_F(UsbTransportTest, RealFileAsDevicePathGetsTheWholeJobInOneWrite)
{
    // The platform's own device layer, counted: a plain file stands in for the printer.
    class CountingIo : public platform::UsbPrinterIo {
    public:
        std::unique_ptr<platform::UsbPrinterIo> real = platform::createUsbPrinterIo();
        int opens = 0, writes = 0, closes = 0;
        // The comma operator bumps the counter and then returns the real call's result.
        Handle openForWrite(const QString& path) override { return ++opens, real->openForWrite(path); }
        bool writeAll(Handle h, const QByteArray& b, qint64& n, std::chrono::milliseconds t) override
        {
            return ++writes, real->writeAll(h, b, n, t);
        }
        bool close(Handle h) override { return ++closes, real->close(h); }
        int lastError() const override { return real->lastError(); }
        std::optional<QString> devicePathForIds(int v, int p) override { return real->devicePathForIds(v, p); }
    };
    auto counting = std::make_shared<CountingIo>();
    service().setUsbPrinterIo(counting);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lp0"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    QByteArray big;
    for (int i = 0; i < 20000; ++i)
        big += job;
    // A record without ids: its stored path is all there is to go by.
    makeDefault(usbPrinter(QStringLiteral("USB001"), QVariantMap{{"devicePath", path}}));
    EXPECT_TRUE(print(big));
    EXPECT_EQ(counting->opens, 1);
    EXPECT_EQ(counting->writes, 1);
    EXPECT_EQ(counting->closes, 1);
    EXPECT_EQ(testutil::readFile(path), big);
}
