// The connection test: USB answers from the cache around writes, then the plug-in, the
// device lookup and an open of the path; network by a real TCP connection.
#include "printing_test_support.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace printingtest;

namespace {

// Fixture that gives each test a fresh printer service wired to a fake USB layer and to `clock`.
// Tests move `clock` forward to cross time-based rules without sleeping.
class ConnectionTestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The reset comes first because it replaces the service instance; a fake or clock
        // installed before it would be set on the old instance.
        resetPrinterState();
        io = std::make_shared<FakeUsbPrinterIo>();
        // The printer usb://1:2 of most tests is attached, at lp0.
        io->devices[{1, 2}] = QStringLiteral("/dev/usb/lp0");
        service().setUsbPrinterIo(io);
        // The lambda captures `this` and reads `clock` on every call, so later assignments to
        // `clock` inside a test are seen by the service.
        service().setClock([this] { return clock; });
    }
    PrinterService& service() { return PrinterService::instance(); }
    // Drives the coroutine to completion synchronously, so each call is one finished connection
    // test that yields its presence answer.
    bool test(const PrinterDevice& printer) { return QCoro::waitFor(service().testPrinterConnection(printer)); }

    std::shared_ptr<FakeUsbPrinterIo> io;
    // A fixed UTC start keeps the window arithmetic exact: +10 s and then +6 s puts the second
    // probe 16 s after the write.
    QDateTime clock = QDateTime(QDate(2025, 3, 7), QTime(14, 0), Qt::UTC);
};

// Builds the QVariantList shape the tests hand back as the plug-in's answer to the
// connected-devices query.
QVariant deviceList(std::initializer_list<QVariantMap> devices)
{
    QVariantList list;
    for (const auto& d : devices)
        list.append(d);
    return list;
}

} // namespace

TEST_F(ConnectionTestTest, QuietPeriodAfterAFailedWriteAnswersTheWriteResultUntilFifteenSecondsPass)
{
    const PrinterDevice printer = usbPrinter(QStringLiteral("usb://1:2"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp0")}});
    io->openablePaths = {QStringLiteral("/dev/usb/lp0")};
    // With acceptBytes 0 the fake reports 0 of the 6 job bytes written, so printData answers false
    // and the failed result is cached.
    io->acceptBytes = 0; // the write fails
    ASSERT_TRUE(service().setDefaultPrinter(printer));
    ASSERT_FALSE(QCoro::waitFor(service().printData(QByteArrayLiteral("^XA^XZ"))));
    // These counts are baselines taken after the print's own device accesses, so the assertions
    // below measure only what the connection tests do.
    const auto opensAfterWrite = io->opened.size();
    const auto lookupsAfterWrite = io->lookups.size();

    // At 10 s the service is still inside the 15 s window, so the test answers the cached write
    // result (false) without opening anything.
    clock = clock.addSecs(10);
    EXPECT_FALSE(test(printer));
    EXPECT_EQ(io->opened.size(), opensAfterWrite) << "no device access in the quiet period";
    // Another USB printer is in the same quiet period.
    EXPECT_FALSE(test(usbPrinter(QStringLiteral("usb://7:8"))));
    // A printer with other ids does not trigger a lookup during the window either.
    EXPECT_EQ(io->lookups.size(), lookupsAfterWrite);

    clock = clock.addSecs(6); // 16 s after the write: probed again, by its ids
    EXPECT_TRUE(test(printer));
    EXPECT_EQ(io->lookups.size(), lookupsAfterWrite + 1);
    EXPECT_EQ(io->opened.size(), opensAfterWrite);
    EXPECT_EQ(service().lastUsbPresence(), true);
}

// Each row rebuilds fresh state, then sets the attached devices, the openable paths and optionally
// the plug-in answer. It checks the answer, the cached presence and the open count, and that a
// test neither writes nor starts a cooldown.
TEST_F(ConnectionTestTest, UsbPresenceTable)
{
    QTemporaryDir dir;
    struct Case {
        const char* why;
        PrinterDevice printer;
        std::optional<QVariant> pluginAnswer; // nullopt: the plug-in is not there
        std::map<std::pair<int, int>, QString> attached;
        QStringList openable;
        bool expected;
        int expectedOpens;
    };
    // zebra is the only printer-class entry, so it alone satisfies the rows whose address carries
    // no ids.
    const QVariantMap zebra{{"vendorId", 2655}, {"productId", 356}, {"deviceClass", 7}};
    const QVariantMap keyboard{{"vendorId", 1133}, {"productId", 49948}, {"deviceClass", 3}};
    const Case cases[] = {
        {"plug-in lists the ids", usbPrinter(QStringLiteral("usb://2655:356")), deviceList({keyboard, zebra}), {}, {}, true, 0},
        {"plug-in lists other ids only", usbPrinter(QStringLiteral("usb://2655:356")), deviceList({keyboard}), {}, {}, false, 0},
        {"no ids: any printer-class device counts", usbPrinter(QStringLiteral("USB001")), deviceList({keyboard, zebra}), {}, {}, true, 0},
        {"no ids: no printer-class device", usbPrinter(QStringLiteral("USB001")), deviceList({keyboard}), {}, {}, false, 0},
        {"plug-in missing, ids resolve to an interface", usbPrinter(QStringLiteral("usb://2655:356")), std::nullopt,
         {{{2655, 356}, QStringLiteral("/dev/usb/lp4")}}, {}, true, 0},
        {"stored path no longer opens but ids still resolve",
         usbPrinter(QStringLiteral("usb://2655:356"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp9")}}), std::nullopt,
         {{{2655, 356}, QStringLiteral("/dev/usb/lp4")}}, {}, true, 0},
        {"only a stored path, it opens", usbPrinter(QStringLiteral("printer"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp9")}}),
         std::nullopt, {}, {QStringLiteral("/dev/usb/lp9")}, true, 1},
        {"only a stored path, it does not open",
         usbPrinter(QStringLiteral("printer"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp9")}}), std::nullopt, {}, {}, false, 1},
        {"usb:// with a non-number piece gives no id", usbPrinter(QStringLiteral("usb://abc:356")), deviceList({zebra}), {}, {}, true, 0},
        {"nothing known at all", usbPrinter(QStringLiteral("usb://")), std::nullopt, {}, {}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Calling SetUp by hand replaces the service and `io` for each row. The assignments below
        // therefore target the new fake, not the one from the fixture's own SetUp.
        SetUp();
        io->devices = c.attached;
        io->openablePaths = c.openable;
        if (c.pluginAnswer) {
            const QVariant answer = *c.pluginAnswer;
            // The answer is captured by value so the coroutine never refers to the table row.
            service().setConnectedUsbDevicesQuery([answer]() -> QCoro::Task<QVariant> { co_return answer; });
        }
        EXPECT_EQ(test(c.printer), c.expected);
        EXPECT_EQ(service().lastUsbPresence(), c.expected);
        EXPECT_EQ(io->opened.size(), c.expectedOpens);
        EXPECT_EQ(io->writes.size(), 0) << "a test never writes";
        EXPECT_FALSE(service().usbCooldownUntil().has_value());
    }
}

// A plug-in query that throws is handled like a missing plug-in: the id lookup runs exactly once
// and its result decides.
TEST_F(ConnectionTestTest, FailingPluginQuestionFallsBackToTheDeviceLookup)
{
    service().setConnectedUsbDevicesQuery([]() -> QCoro::Task<QVariant> {
        throw std::runtime_error("MissingPluginException");
        // This co_return is never reached, but it makes the lambda a coroutine returning a Task,
        // so the throw surfaces when the task is awaited.
        co_return QVariant();
    });
    io->devices[{2655, 356}] = QStringLiteral("/dev/usb/lp0");
    EXPECT_TRUE(test(usbPrinter(QStringLiteral("usb://2655:356"))));
    EXPECT_EQ(io->lookups.size(), 1);
}

TEST_F(ConnectionTestTest, NetworkPrinterIsTestedByARealConnectionEvenInTheUsbQuietPeriod)
{
    // Put the service in a USB quiet period first.
    io->openablePaths = {QStringLiteral("/dev/usb/lp0")};
    ASSERT_TRUE(service().setDefaultPrinter(usbPrinter(QStringLiteral("usb://1:2"), QVariantMap{{"devicePath", QStringLiteral("/dev/usb/lp0")}})));
    ASSERT_TRUE(QCoro::waitFor(service().printData(QByteArrayLiteral("^XA^XZ"))));

    QTcpServer server;
    // Port 0 lets the system choose a free port, which is read back through serverPort.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const QString address = QStringLiteral("127.0.0.1:%1").arg(server.serverPort());
    int accepted = 0;
    // Counting accepted sockets proves the test really connected instead of answering from a
    // cache.
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (auto* s = server.nextPendingConnection()) {
            ++accepted;
            s->deleteLater();
        }
    });
    EXPECT_TRUE(test(networkPrinter(address)));
    // newConnection is delivered through the event loop, so events must be processed before the
    // count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(accepted, 1);

    // The port is saved before closing; connecting to it afterwards is refused, which produces the
    // socket-error log line.
    const quint16 closedPort = server.serverPort();
    server.close();
    LogCapture log;
    EXPECT_FALSE(test(networkPrinter(QStringLiteral("127.0.0.1:%1").arg(closedPort))));
    EXPECT_TRUE(log.contains(QStringLiteral("Erro de socket com impressora Zebra ZT230: "))) << log.text().toStdString();
}

// Each malformed address fails before any connection and logs its own message. The rows separate
// an empty address, a whitespace-only one, a host of only six characters, and a port that is not a
// number.
TEST_F(ConnectionTestTest, NetworkAddressRules)
{
    struct Case {
        const char* why;
        QString address;
        const char* logged;
    };
    const Case cases[] = {
        {"host shorter than 7 characters", QStringLiteral("abcdef:9100"), "IP inválido para impressora Zebra ZT230: abcdef"},
        {"blank address", QStringLiteral("   "), "Endereço de rede vazio para impressora Zebra ZT230"},
        {"empty address", QString(), "Endereço da impressora está vazio: Zebra ZT230"},
        {"port that is not a number", QStringLiteral("127.0.0.9:abc"), "Erro ao fazer parse da porta para impressora Zebra ZT230"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LogCapture log;
        EXPECT_FALSE(test(networkPrinter(c.address)));
        EXPECT_TRUE(log.contains(QString::fromUtf8(c.logged))) << log.text().toStdString();
    }
}

// USB001 carries no ids, so the detail line logs vid and pid as -1 and an empty devicePath.
TEST_F(ConnectionTestTest, EachTestLogsItsOwnCorrelationId)
{
    LogCapture log;
    test(usbPrinter(QStringLiteral("USB001")));
    const QString text = log.text();
    // The id is captured so the same bracketed id can be required on the test's later line, tying
    // both lines to one test.
    const QRegularExpression started(QStringLiteral(R"(\[(conn-\d+)\] _performConnectionTest iniciado para Zebra ZD220)"));
    const auto match = started.match(text);
    ASSERT_TRUE(match.hasMatch()) << text.toStdString();
    EXPECT_TRUE(text.contains(QLatin1Char('[') + match.captured(1)
                              + QStringLiteral("] Windows USB teste direto: presente=false vid=-1 pid=-1 devicePath=")));
}
