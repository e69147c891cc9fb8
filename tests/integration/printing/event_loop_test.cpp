// Nothing the agent does holds up its event loop: a timer that ticks every 20 ms on the loop
// must never tick more than 100 ms late while the API server converts a large image, renders
// a large PDF page, prints to a USB printer that stopped taking data, or sends a job to a
// network printer that accepts the connection and never reads. Lateness, not speed, is
// what is checked: the work itself may take as long as the machine needs.
#include "printer_simulator.h"

#include "http/http_api_server.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "unit/printing/printing_test_support.h"

#include <QBuffer>
#include <QtEndian>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTime>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <future>
#include <optional>

#include <fcntl.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

using printingtest::PrinterSimulator;

namespace {

constexpr int kTickMs = 20;
constexpr int kMaxLateMs = 100;

// Nanoseconds this thread has spent waiting for a CPU while runnable, or nothing where the
// kernel does not say.
std::optional<qint64> runQueueWaitNs()
{
    QFile file(QStringLiteral("/proc/thread-self/schedstat"));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> fields = file.readAll().simplified().split(' ');
    bool ok = false;
    const qint64 wait = fields.size() >= 2 ? fields[1].toLongLong(&ok) : 0;
    return ok ? std::optional(wait) : std::nullopt;
}

// A 20 ms timer on the loop, remembering how late its worst tick came. The machines that
// run the suite are shared: time the loop's thread spent ready to run but waiting for a
// CPU that other programs held is not time the agent held its loop, so it is left out.
// Time spent working or blocked on the loop counts in full.
class LoopChecker {
public:
    explicit LoopChecker(std::function<void()> onTick = {}) : m_onTick(std::move(onTick))
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kTickMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            const std::optional<qint64> wait = runQueueWaitNs();
            const qint64 waitedMs = wait && m_lastWaitNs ? (*wait - *m_lastWaitNs) / 1000000 : 0;
            const qint64 late = now - m_lastTick - kTickMs;
            if (late - waitedMs > m_worstLateMs) {
                m_worstLateMs = late - waitedMs;
                m_worstWallLateMs = late;
                m_worstAt = QTime::currentTime();
            }
            m_lastTick = now;
            m_lastWaitNs = wait;
            ++m_ticks;
            if (m_onTick)
                m_onTick();
        });
        m_clock.start();
        m_lastWaitNs = runQueueWaitNs();
        m_timer.start();
    }
    qint64 worstLateMs() const { return m_worstLateMs; }
    // When the latest tick came, to find in the log what held the loop, and how late it
    // came by the clock.
    std::string worstAt() const
    {
        return m_worstAt.toString(QStringLiteral("HH:mm:ss.zzz")).toStdString() + " (" + std::to_string(m_worstWallLateMs)
               + " ms late by the clock)";
    }
    int ticks() const { return m_ticks; }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastTick = 0;
    std::optional<qint64> m_lastWaitNs;
    qint64 m_worstLateMs = 0;
    qint64 m_worstWallLateMs = 0;
    QTime m_worstAt;
    int m_ticks = 0;
    std::function<void()> m_onTick;
};

// Runs the loop until the future is ready.
template <typename T>
T pump(std::future<T>& future)
{
    while (future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return future.get();
}

template <typename T>
T pump(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

QCoro::Task<bool> startServer(HttpApiServer& server)
{
    try {
        co_await server.start(28510);
    } catch (...) {
        co_return false;
    }
    co_return true;
}

QByteArray pngOf(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// A large photo-like label picture: noise, so neither decoding nor encoding is trivial.
QByteArray largePng()
{
    QImage image(3000, 2000, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = random.generate() | 0xFF000000u;
    }
    return pngOf(image);
}

// A PNG chunk: length, type, data, CRC of type and data.
QByteArray pngChunk(const char* type, const QByteArray& data)
{
    const auto bigEndian = [](quint32 value) {
        QByteArray bytes(4, '\0');
        qToBigEndian(value, bytes.data());
        return bytes;
    };
    const QByteArray typed = QByteArray(type, 4) + data;
    const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(typed.constData()), uInt(typed.size()));
    return bigEndian(quint32(data.size())) + typed + bigEndian(quint32(crc));
}

QByteArray a4Pdf()
{
    QByteArray pdf;
    QBuffer buffer(&pdf);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    QPainter painter(&writer);
    painter.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 60; ++i)
        painter.drawEllipse(QPointF(500 + 90 * i, 800 + 120 * i), 400, 300);
    painter.setFont(QFont(QStringLiteral("Sans"), 28));
    painter.drawText(QPointF(400, 9000), QStringLiteral("Lista de separação 0042"));
    painter.end();
    return pdf;
}

std::pair<QByteArray, QByteArray> multipart(const QByteArray& field, const QByteArray& type, const QByteArray& data)
{
    return printingtest::multipartFile(field, "upload", type, data);
}

class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        PrinterService::resetInstance();
        ASSERT_TRUE(QCoro::waitFor(startServer(server)));
        port = static_cast<quint16>(server.port());
    }

    // A request on another thread, answered by the server on this thread's loop.
    std::future<testutil::HttpResult> requestAsync(const QByteArray& method, const QByteArray& path,
                                                   const QList<QPair<QByteArray, QByteArray>>& headers = {},
                                                   const QByteArray& body = {})
    {
        const quint16 p = port;
        return std::async(std::launch::async, [=] {
            return testutil::httpRequest(QStringLiteral("127.0.0.1"), p, method, path, headers, body, 300000);
        });
    }

    void useDefaultPrinter(const PrinterDevice& printer)
    {
        ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(printer));
    }

    HttpApiServer server;
    quint16 port = 0;
};

} // namespace

// An 18 MB upload: gathering the body, finding the file in the form, decoding and encoding.
TEST_F(EventLoopTest, LargeImageConversionOverHttp)
{
    const QByteArray png = largePng();
    // Everything the test itself prepares is ready before the clock starts.
    const auto [pngType, pngBody] = multipart("bmp_file", "image/png", png);
    LoopChecker checker;

    auto converted = requestAsync("POST", "/convert/bmp-to-zpl", {{"Content-Type", pngType}}, pngBody);
    const testutil::HttpResult zpl = pump(converted);
    EXPECT_EQ(zpl.status, 200) << zpl.body.left(300).toStdString();
    EXPECT_TRUE(zpl.body.startsWith("^XA"));

    EXPECT_GT(checker.ticks(), 5);
    EXPECT_LE(checker.worstLateMs(), kMaxLateMs) << "late tick at " << checker.worstAt();
}

// Label images sent as Base64 inside JSON: about 7 MB of text to parse, clean and decode per request.
TEST_F(EventLoopTest, LargeBase64ImagesInJsonBodies)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    PrinterDevice printer;
    printer.name = QStringLiteral("Zebra ZT230");
    printer.address = sim.address();
    printer.type = PrinterType::network;
    printer.model = QStringLiteral("ZT230");
    printer.isThermal = true;
    useDefaultPrinter(printer);

    // A label picture carrying 5 MB of data a decoder skips: a large upload whose image is
    // quick to convert. The BMP is large through its pixels.
    QByteArray png = printingtest::makeLabelPng(799, 400);
    QByteArray payload(5 * 1024 * 1024, '\0');
    QRandomGenerator(11).fillRange(reinterpret_cast<quint32*>(payload.data()), payload.size() / 4);
    png.insert(png.size() - 12, pngChunk("brVd", payload));
    ASSERT_FALSE(QImage::fromData(png).isNull());
    QImage picture(1400, 1250, QImage::Format_RGB888);
    picture.fill(Qt::white);
    QByteArray bmp;
    {
        QBuffer buffer(&bmp);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "BMP");
    }
    const std::string pngText = "data:image/png;base64," + png.toBase64().toStdString();
    struct Case {
        const char* path;
        QByteArray body;
        const char* answerHas; // a piece of the successful answer
    };
    const std::vector<Case> cases = {
        {"/convert/base64-bmp-to-zpl", QByteArray::fromStdString(nlohmann::json{{"bmp_base64", bmp.toBase64().toStdString()}}.dump()),
         R"("zpl_data":"^XA)"},
        {"/print/multiple/png-to-zpl", QByteArray::fromStdString(nlohmann::json{{"images", {pngText}}}.dump()), R"("success":true)"},
        {"/print/multiple/label-to-printer-code",
         QByteArray::fromStdString(nlohmann::json{{"images", {pngText}}, {"metadata", {{"pageSizeMm", {{"width", 100}, {"height", 60}}}}}}.dump()),
         R"("status":"queued")"},
    };
    for (const Case& c : cases) {
        ASSERT_GT(c.body.size(), 6 * 1024 * 1024) << c.path;
        LoopChecker checker;
        auto answered = requestAsync("POST", c.path, {{"Content-Type", "application/json"}}, c.body);
        const testutil::HttpResult result = pump(answered);
        EXPECT_EQ(result.status, 200) << c.path << " " << result.body.left(300).toStdString();
        EXPECT_NE(result.body.indexOf(c.answerHas), -1) << c.path << " " << result.body.left(300).toStdString();
        EXPECT_GT(checker.ticks(), 5) << c.path;
        EXPECT_LE(checker.worstLateMs(), kMaxLateMs) << c.path << ": late tick at " << checker.worstAt();
    }
    // Both print routes reached the printer.
    EXPECT_TRUE(sim.waitForJobs(2, 30000)) << sim.jobs().size();
}

TEST_F(EventLoopTest, LargePdfRenderOverHttp)
{
    const QByteArray pdf = a4Pdf();
    LoopChecker checker;

    // An A4 page at 600 dpi is 4961 x 7016 dots: a 35-megapixel render and its PNG.
    auto rendered = requestAsync("POST", "/convert/pdf-to-pcx?dpi=600", {{"Content-Type", "application/pdf"}}, pdf);
    const testutil::HttpResult pcx = pump(rendered);
    EXPECT_EQ(pcx.status, 200) << pcx.body.left(300).toStdString();
    EXPECT_EQ(pcx.body.left(1), QByteArray(1, '\x0A'));

    EXPECT_GT(checker.ticks(), 5);
    EXPECT_LE(checker.worstLateMs(), kMaxLateMs) << "late tick at " << checker.worstAt();
}

TEST_F(EventLoopTest, UsbPrinterThatStopsTakingData)
{
    // The printer is a FIFO whose reader never reads, with a one-page buffer.
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("lp0"));
    ASSERT_EQ(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
    const int reader = ::open(fifo.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);

    PrinterDevice printer;
    printer.name = QStringLiteral("Zebra ZD220");
    // An address without USB ids: the FIFO stands in for the node, which the transport then
    // takes from the record (with ids it would look the printer up among real devices).
    printer.address = QStringLiteral("usb://zd220");
    printer.type = PrinterType::usb;
    printer.model = QStringLiteral("ZD220");
    printer.isThermal = true;
    printer.deviceDetails = QVariantMap{{QStringLiteral("devicePath"), fifo}};
    useDefaultPrinter(printer);
    PrinterService::instance().setUsbStallTimeout(std::chrono::milliseconds(1500));

    const auto [type, body] = multipart("bmp_file", "image/png", printingtest::makeLabelPng(799, 400));
    bool sawWriteInProgress = false;
    LoopChecker checker([&] { sawWriteInProgress = sawWriteInProgress || PrinterService::instance().usbPrintInProgress(); });
    QElapsedTimer clock;
    clock.start();
    auto printing = requestAsync("POST", "/print/bmp-to-zpl", {{"Content-Type", type}}, body);
    // While the printer holds the job the server keeps answering.
    ASSERT_TRUE(printingtest::spinUntil([&] { return PrinterService::instance().usbPrintInProgress(); }, 60000));
    auto health = requestAsync("GET", "/health");
    EXPECT_EQ(pump(health).status, 200);
    EXPECT_TRUE(PrinterService::instance().usbPrintInProgress()) << "the health answer had to wait for the printer";

    const testutil::HttpResult printed = pump(printing);
    EXPECT_EQ(printed.status, 500);
    EXPECT_NE(printed.body.indexOf("Falha na impressão"), -1) << printed.body.toStdString();
    // The stalled printer held the print for the stall bound, then let go.
    EXPECT_GE(clock.elapsed(), 1500);
    EXPECT_FALSE(PrinterService::instance().usbPrintInProgress());
    EXPECT_EQ(PrinterService::instance().lastUsbPresence(), false);

    EXPECT_TRUE(sawWriteInProgress);
    EXPECT_GT(checker.ticks(), 20);
    EXPECT_LE(checker.worstLateMs(), kMaxLateMs) << "late tick at " << checker.worstAt();
    ::close(reader);
}

TEST_F(EventLoopTest, NetworkPrinterThatAcceptsAndNeverReads)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("hang")));
    PrinterDevice printer;
    printer.name = QStringLiteral("Zebra ZT230");
    printer.address = sim.address();
    printer.type = PrinterType::network;
    printer.model = QStringLiteral("ZT230");
    printer.isThermal = true;
    useDefaultPrinter(printer);
    PrinterService::instance().setNetworkStallTimeout(std::chrono::milliseconds(1500));

    // More than the socket buffers of both ends hold, so the write has to wait.
    const QByteArray job(32 * 1024 * 1024, 'Z');
    LoopChecker checker;
    bool finished = false;
    auto printAndNote = [&]() -> QCoro::Task<bool> {
        const bool ok = co_await PrinterService::instance().printData(job);
        finished = true;
        co_return ok;
    };
    QCoro::Task<bool> printing = printAndNote();
    // While the printer holds the job the server keeps answering.
    auto health = requestAsync("GET", "/health");
    EXPECT_EQ(pump(health).status, 200);
    EXPECT_FALSE(finished) << "the health answer had to wait for the printer";
    EXPECT_FALSE(pump(std::move(printing)));
    EXPECT_GT(checker.ticks(), 20);
    EXPECT_LE(checker.worstLateMs(), kMaxLateMs) << "late tick at " << checker.worstAt();
}
