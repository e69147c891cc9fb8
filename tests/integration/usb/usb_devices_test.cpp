// The hotplex plug-in and the program against a umockdev test bed: the udev answers, USB
// discovery joined with the usblp node and a real cupsd's USB queue, and devices plugged
// and unplugged while the plug-in (in this process, and in a running agent) listens.
//
// Runs under under_umockdev.sh (the test's CTest emulator): sysfs and udev of this process
// and of every child it starts are the test bed's.

// glib names struct members "signals", which Qt defines as a keyword: glib comes first.
#include <umockdev.h>

#include "devices/device_manager.h"
#include "devices/plugin_host.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/agent_process.h"
#include "support/test_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>

namespace {

using ojson = nlohmann::ordered_json;

// A label printer (device class defined by its interfaces, printer class on interface 0)
// with its usblp node, a USB mouse and a keyboard that is not USB.
const char* kDevices = R"(P: /devices/pci0000:00/0000:00:14.0/usb1
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=1d6b
A: idProduct=0002
A: bDeviceClass=09

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1
N: bus/usb/001/002
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=0a5f
A: idProduct=0164
A: bDeviceClass=00
A: manufacturer=Zebra Technologies
A: product=ZTC ZD220-203dpi ZPL

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
E: DRIVER=usblp
A: bInterfaceClass=07

P: /devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/usbmisc/lp0
N: usb/lp0
E: SUBSYSTEM=usbmisc
E: DEVNAME=/dev/usb/lp0

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2
N: bus/usb/001/003
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=046d
A: idProduct=c077
A: bDeviceClass=00
A: product=USB Optical Mouse

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
A: bInterfaceClass=03

P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/0003:046D:C077.0001/input/input5
E: SUBSYSTEM=input
E: ID_INPUT=1
E: ID_INPUT_MOUSE=1
A: name=USB Optical Mouse

P: /devices/platform/i8042/serio0/input/input3
E: SUBSYSTEM=input
E: ID_INPUT=1
E: ID_INPUT_KEYBOARD=1
A: name=AT Translated Set 2 keyboard
)";

// A second printer, plugged in during a test: device, interface, usblp node.
const char* kPluggedPrinter = R"(P: /devices/pci0000:00/0000:00:14.0/usb1/1-3
N: bus/usb/001/004
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=1664
A: idProduct=0d10
A: bDeviceClass=07
A: manufacturer=Argox
A: product=OS-214 plus series PPLA

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
E: DRIVER=usblp
A: bInterfaceClass=07

P: /devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/usbmisc/lp1
N: usb/lp1
E: SUBSYSTEM=usbmisc
E: DEVNAME=/dev/usb/lp1
)";
const QStringList kPluggedPaths = {QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3"),
                                   QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0"),
                                   QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/usbmisc/lp1")};

void pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return done();
        pump(20);
    }
    return true;
}

// A cupsd of the test's own: its configuration, spool and logs in a temporary folder, and
// no listener but a socket in that folder (CUPS_SERVER points libcups and lpstat at it).
class OwnCupsd {
public:
    bool start()
    {
        const QString root = m_dir.path();
        for (const char* sub : {"conf", "spool", "cache", "state", "log", "tmp"})
            QDir(root).mkpath(QString::fromLatin1(sub));
        m_socket = root + QStringLiteral("/cups.sock");
        write(QStringLiteral("conf/cupsd.conf"), QStringLiteral("Listen %1\nLogLevel warn\nWebInterface No\nBrowsing No\n"
                                                                 "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n")
                                                      .arg(m_socket));
        write(QStringLiteral("conf/cups-files.conf"),
              QStringLiteral("ServerRoot %1/conf\nRequestRoot %1/spool\nCacheDir %1/cache\nStateDir %1/state\nTempDir %1/tmp\n"
                             "AccessLog %1/log/access_log\nErrorLog %1/log/error_log\nPageLog %1/log/page_log\n")
                  .arg(root));
        // Two USB label printer queues (the second for one of two identical printers, told
        // apart by serial number) and one that is not USB.
        write(QStringLiteral("conf/printers.conf"), QStringLiteral("<Printer ZD220>\nMakeModel Zebra ZD220 (raw)\n"
                                                                   "DeviceURI usb://Zebra%20Technologies/ZTC%20ZD220-203dpi%20ZPL?serial=D4J1\n"
                                                                   "State Idle\nAccepting Yes\n</Printer>\n"
                                                                   "<Printer Argox-Doca>\nMakeModel Argox OS-214 (raw)\n"
                                                                   "DeviceURI usb://Argox/OS-214%20plus%20series%20PPLA?serial=ARG-B\n"
                                                                   "State Idle\nAccepting Yes\n</Printer>\n"
                                                                   "<Printer Escritorio>\nMakeModel Generic PDF\n"
                                                                   "DeviceURI socket://127.0.0.1:9\nState Idle\nAccepting Yes\n</Printer>\n"));
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("/usr/sbin/cupsd"), {QStringLiteral("-f"), QStringLiteral("-c"), root + QStringLiteral("/conf/cupsd.conf"),
                                                            QStringLiteral("-s"), root + QStringLiteral("/conf/cups-files.conf")});
        if (!m_process.waitForStarted(5000))
            return false;
        qputenv("CUPS_SERVER", m_socket.toUtf8());
        return waitFor([&] { return QFile::exists(m_socket) || m_process.state() != QProcess::Running; }, 10000)
            && m_process.state() == QProcess::Running;
    }
    ~OwnCupsd()
    {
        qunsetenv("CUPS_SERVER");
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }
    QString log() { return QString::fromUtf8(m_process.readAll() + testutil::readFile(m_dir.path() + QStringLiteral("/log/error_log"))); }

private:
    void write(const QString& name, const QString& text)
    {
        QFile f(m_dir.path() + QLatin1Char('/') + name);
        if (f.open(QIODevice::WriteOnly))
            f.write(text.toUtf8());
    }
    QTemporaryDir m_dir;
    QString m_socket;
    QProcess m_process;
};

class UsbDevicesTest : public ::testing::Test {
protected:
    // One cupsd for the whole suite: libcups keeps the first server it was pointed at.
    static void SetUpTestSuite()
    {
        s_cups = new OwnCupsd;
        s_cupsStarted = s_cups->start();
    }
    static void TearDownTestSuite()
    {
        delete s_cups;
        s_cups = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(qgetenv("LD_PRELOAD").contains("umockdev")) << "run through CTest: the test needs umockdev-wrapper";
        m_bed = umockdev_testbed_new();
        ASSERT_TRUE(m_bed);
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(m_bed, kDevices, &error)) << (error ? error->message : "");
        ASSERT_TRUE(s_cupsStarted) << s_cups->log().toStdString();

        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        PrinterService::resetInstance();
        DeviceManager::resetInstance();
        PluginHost::resetInstance();
    }
    void TearDown() override
    {
        PrinterService::resetInstance();
        DeviceManager::resetInstance();
        PluginHost::resetInstance();
        if (m_bed)
            g_object_unref(m_bed);
    }

    // Loads the real plug-in from build/bin into this process.
    DeviceManager& loadPlugin()
    {
        EXPECT_TRUE(DeviceManager::loadPlugin());
        DeviceManager& manager = DeviceManager::instance();
        PrinterService::instance().setConnectedUsbDevicesQuery([] { return DeviceManager::instance().connectedDevices(); });
        return manager;
    }

    void plug()
    {
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(m_bed, kPluggedPrinter, &error)) << (error ? error->message : "");
        for (const QString& path : kPluggedPaths)
            umockdev_testbed_uevent(m_bed, path.toUtf8().constData(), "add");
    }
    void unplug()
    {
        for (auto it = kPluggedPaths.crbegin(); it != kPluggedPaths.crend(); ++it)
            umockdev_testbed_uevent(m_bed, it->toUtf8().constData(), "remove");
        umockdev_testbed_remove_device(m_bed, kPluggedPaths.first().toUtf8().constData());
    }

    UMockdevTestbed* m_bed = nullptr;
    static inline OwnCupsd* s_cups = nullptr;
    static inline bool s_cupsStarted = false;
};

// One of two identical label printers (same ids, different serial numbers), on a USB port
// with a usblp node, as the kernel numbers them in plug order.
QByteArray identicalPrinter(const char* port, const char* node, const char* serial)
{
    return QStringLiteral("P: /devices/pci0000:00/0000:00:14.0/usb1/%1\nN: bus/usb/001/0%2\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                          "E: ID_SERIAL_SHORT=%3\nA: idVendor=1664\nA: idProduct=0d10\nA: bDeviceClass=07\nA: serial=%3\n"
                          "A: manufacturer=Argox\nA: product=OS-214 plus series PPLA\n\n"
                          "P: /devices/pci0000:00/0000:00:14.0/usb1/%1/%1:1.0\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
                          "E: DRIVER=usblp\nA: bInterfaceClass=07\n\n"
                          "P: /devices/pci0000:00/0000:00:14.0/usb1/%1/%1:1.0/usbmisc/%4\nN: usb/%4\nE: SUBSYSTEM=usbmisc\nE: DEVNAME=/dev/usb/%4\n")
        .arg(QString::fromLatin1(port), QString::fromLatin1(port).right(1), QString::fromLatin1(serial), QString::fromLatin1(node))
        .toUtf8();
}

QVariantMap withIds(const QVariantList& devices, int vendor, int product)
{
    for (const QVariant& d : devices)
        if (d.toMap().value("vendorId").toInt() == vendor && d.toMap().value("productId").toInt() == product)
            return d.toMap();
    return {};
}

TEST_F(UsbDevicesTest, PluginAnswersFromUdev)
{
    DeviceManager& manager = loadPlugin();
    EXPECT_EQ(QCoro::waitFor(manager.devicesCount()), 2); // keyboard and mouse

    const QVariantList devices = QCoro::waitFor(manager.connectedDevices()).toList();
    ASSERT_EQ(devices.size(), 2) << "the root hub is not listed";
    const QVariantMap printer = withIds(devices, 0x0a5f, 0x0164);
    EXPECT_EQ(printer.value("deviceClass").toInt(), 7) << "printer class taken from the interface";
    EXPECT_EQ(printer.value("deviceName").toString(), QStringLiteral("Zebra Technologies ZTC ZD220-203dpi ZPL"));
    const QVariantMap mouse = withIds(devices, 0x046d, 0xc077);
    EXPECT_EQ(mouse.value("deviceClass").toInt(), 3);
    EXPECT_EQ(mouse.value("deviceName").toString(), QStringLiteral("USB Optical Mouse"));

    MethodChannel channel(PluginHost::instance(), QStringLiteral("device_manager"));
    EXPECT_EQ(QCoro::waitFor(channel.invokeMethod(QStringLiteral("get_device_count"))).kind, MethodChannel::Reply::Kind::notImplemented);
}

TEST_F(UsbDevicesTest, FindUsbPrintersJoinsDevicePathAndCupsQueue)
{
    loadPlugin();
    const QList<PrinterDevice> found = QCoro::waitFor(PrinterService::instance().findUsbPrinters());
    ASSERT_EQ(found.size(), 1);
    const PrinterDevice& p = found.first();
    EXPECT_EQ(p.address, QStringLiteral("usb://2655:356"));
    EXPECT_EQ(p.brand, QStringLiteral("Zebra"));
    const QVariantMap d = *p.deviceDetails;
    EXPECT_EQ(d.value("devicePath").toString(), QStringLiteral("/dev/usb/lp0"));
    EXPECT_EQ(d.value("spoolerName").toString(), QStringLiteral("ZD220")) << s_cups->log().toStdString();
    EXPECT_EQ(d.value("driverName").toString(), QStringLiteral("Local Raw Printer")); // what CUPS calls a queue without a driver
    EXPECT_TRUE(d.value("portName").toString().startsWith(QLatin1String("usb://Zebra")));
}

TEST_F(UsbDevicesTest, DISABLED_IdenticalPrintersKeepTheirIdentityAcrossReplugsAndQueues)
{
    loadPlugin();
    PrinterService& service = PrinterService::instance();
    const auto plugInOrder = [&](const QList<std::pair<const char*, const char*>>& serialsAndNodes) {
        const char* ports[] = {"1-5", "1-6"};
        int i = 0;
        for (const auto& [serial, node] : serialsAndNodes) {
            GError* error = nullptr;
            ASSERT_TRUE(umockdev_testbed_add_from_string(m_bed, identicalPrinter(ports[i++], node, serial).constData(), &error))
                << (error ? error->message : "");
        }
    };
    const auto unplugBoth = [&] {
        for (const char* port : {"1-5", "1-6"})
            umockdev_testbed_remove_device(m_bed, QStringLiteral("/sys/devices/pci0000:00/0000:00:14.0/usb1/%1").arg(QString::fromLatin1(port)).toUtf8().constData());
    };
    const QString dev = QString::fromUtf8(umockdev_testbed_get_root_dir(m_bed)) + QStringLiteral("/dev/usb/");
    const auto received = [&](const char* node) { return testutil::readFile(dev + QString::fromLatin1(node)); };
    const auto clearNodes = [&] {
        for (const char* node : {"lp1", "lp2"})
            if (QFile::exists(dev + QString::fromLatin1(node)))
                QFile(dev + QString::fromLatin1(node)).resize(0);
    };

    // Plugged A then B: A is lp1, B is lp2.
    ASSERT_NO_FATAL_FAILURE(plugInOrder({{"ARG-A", "lp1"}, {"ARG-B", "lp2"}}));
    const QList<PrinterDevice> found = QCoro::waitFor(service.findUsbPrinters());
    std::optional<PrinterDevice> printerA;
    std::optional<PrinterDevice> printerB;
    for (const PrinterDevice& p : found) {
        const QString serial = p.deviceDetails->value("serialNumber").toString();
        if (serial == QStringLiteral("ARG-A"))
            printerA = p;
        else if (serial == QStringLiteral("ARG-B"))
            printerB = p;
    }
    ASSERT_TRUE(printerA && printerB) << found.size();
    EXPECT_EQ(printerB->address, QStringLiteral("usb://5732:3344"));
    EXPECT_EQ(printerB->model, QStringLiteral("Argox OS-214 plus series PPLA")) << "named by its own descriptors";
    EXPECT_EQ(printerA->deviceDetails->value("devicePath").toString(), QStringLiteral("/dev/usb/lp1"));
    EXPECT_EQ(printerB->deviceDetails->value("devicePath").toString(), QStringLiteral("/dev/usb/lp2"));
    // Two USB queues on the CUPS server: each printer gets the one whose device URI names it.
    EXPECT_EQ(printerB->deviceDetails->value("spoolerName").toString(), QStringLiteral("Argox-Doca")) << s_cups->log().toStdString();
    EXPECT_FALSE(printerA->deviceDetails->contains("spoolerName")) << "the other Argox's queue is not A's";
    for (const PrinterDevice& p : found) {
        if (p.address == QStringLiteral("usb://2655:356")) {
            EXPECT_EQ(p.deviceDetails->value("spoolerName").toString(), QStringLiteral("ZD220"));
        }
    }

    // B becomes the default; the stored record carries its serial number.
    int defaultChanged = 0;
    QObject::connect(&service, &PrinterService::defaultPrinterChanged, [&] { ++defaultChanged; });
    ASSERT_TRUE(QCoro::waitFor(service.setUsbDeviceAsPrinter(*printerB)));
    EXPECT_EQ(defaultChanged, 1);
    EXPECT_TRUE(SettingsStore::instance().getString(QStringLiteral("saved_printers")).value_or(QString()).contains(QStringLiteral("\"serialNumber\":\"ARG-B\"")));

    // Both unplugged and plugged back in the other order: B is lp1 now, A lp2.
    unplugBoth();
    ASSERT_NO_FATAL_FAILURE(plugInOrder({{"ARG-B", "lp1"}, {"ARG-A", "lp2"}}));
    clearNodes();
    const QByteArray job = QByteArrayLiteral("\x02L\nD11\n1911A1000500050B\nE\n");
    EXPECT_TRUE(QCoro::waitFor(service.printData(job)));
    EXPECT_EQ(received("lp1"), job) << "B's job reaches B";
    EXPECT_TRUE(received("lp2").isEmpty()) << "not A, which now has B's old node";

    // B gone, A still there with the same ids: nothing is printed, on no node.
    unplugBoth();
    ASSERT_NO_FATAL_FAILURE(plugInOrder({{"ARG-A", "lp2"}}));
    clearNodes();
    EXPECT_FALSE(QCoro::waitFor(service.printData(job)));
    EXPECT_TRUE(received("lp2").isEmpty());
    EXPECT_TRUE(received("lp1").isEmpty());
    unplugBoth();
}

TEST_F(UsbDevicesTest, PlugAndUnplugReachDeviceManagerOncePerDistinctEvent)
{
    DeviceManager& manager = loadPlugin();
    QList<DeviceEvent> seen;
    QObject::connect(&manager, &DeviceManager::changed, [&] { seen << *manager.lastEvent(); });
    pump(100);

    plug();
    ASSERT_TRUE(waitFor([&] { return !seen.isEmpty(); }, 10000));
    pump(500); // the interface's and node's notices come too; they must not add events
    EXPECT_EQ(seen, (QList<DeviceEvent>{{5, EventType::add}}));
    EXPECT_EQ(QCoro::waitFor(PrinterService::instance().findUsbPrinters()).size(), 2);

    unplug();
    ASSERT_TRUE(waitFor([&] { return seen.size() >= 2; }, 10000));
    pump(500);
    EXPECT_EQ(seen, (QList<DeviceEvent>{{5, EventType::add}, {5, EventType::remove}}));
    EXPECT_EQ(QCoro::waitFor(PrinterService::instance().findUsbPrinters()).size(), 1);
}

TEST_F(UsbDevicesTest, DiscoverAndAddUsbCommands)
{
    QTemporaryDir appData;
    const auto discovered = testutil::runBrevindo({"printers", "discover", "--usb", "--json"}, appData.path());
    ASSERT_EQ(discovered.exitCode, 0) << discovered.err.toStdString();
    ojson doc = ojson::parse(discovered.out.toStdString(), nullptr, false);
    ASSERT_TRUE(doc.is_object()) << discovered.out.toStdString();
    EXPECT_FALSE(doc.contains("network"));
    ASSERT_EQ(doc["usb"].size(), 1u) << discovered.out.toStdString();
    ojson p = doc["usb"][0];
    EXPECT_EQ(p["address"], "usb://2655:356");
    EXPECT_EQ(p["vendorId"], 2655);
    EXPECT_EQ(p["productId"], 356);
    EXPECT_EQ(p["devicePath"], "/dev/usb/lp0");
    EXPECT_EQ(p["spoolerName"], "ZD220");

    const auto text = testutil::runBrevindo({"printers", "discover", "--usb"}, appData.path());
    EXPECT_TRUE(text.out.contains(QStringLiteral("ids=0a5f:0164\tdispositivo=/dev/usb/lp0\tfila=ZD220"))) << text.out.toStdString();

    const auto added = testutil::runBrevindo({"printers", "add-usb", "usb://2655:356", "--brand", "Zebra", "--model", "ZD220"}, appData.path());
    ASSERT_EQ(added.exitCode, 0) << added.err.toStdString();
    const auto missing = testutil::runBrevindo({"printers", "add-usb", "usb://1:2"}, appData.path());
    EXPECT_EQ(missing.exitCode, 1);
    ojson list = ojson::parse(testutil::runBrevindo({"printers", "list", "--json"}, appData.path()).out.toStdString(), nullptr, false);
    ASSERT_EQ(list["savedPrinters"].size(), 1u);
    EXPECT_EQ(list["savedPrinters"][0]["name"], "Zebra ZD220");
    EXPECT_EQ(list["savedPrinters"][0]["model"], "ZD220");
    EXPECT_EQ(list["savedPrinters"][0]["devicePath"], "/dev/usb/lp0");
}

TEST_F(UsbDevicesTest, RunningAgentLogsPlugAndUnplugOnce)
{
    testutil::AgentProcess agent;
    ASSERT_TRUE(agent.start({QStringLiteral("--background")}));
    ASSERT_TRUE(agent.waitForOutput(QStringLiteral("Plug-in hotplex carregado"), 60000)) << agent.output().toStdString();
    pump(200);

    plug();
    ASSERT_TRUE(agent.waitForOutput(QStringLiteral("DeviceManager: dispositivo conectado"), 20000)) << agent.output().toStdString();
    unplug();
    ASSERT_TRUE(agent.waitForOutput(QStringLiteral("DeviceManager: dispositivo desconectado"), 20000)) << agent.output().toStdString();
    pump(1000);
    const QString out = agent.output();
    EXPECT_EQ(out.count(QStringLiteral("DeviceManager: dispositivo conectado")), 1) << out.toStdString();
    EXPECT_EQ(out.count(QStringLiteral("DeviceManager: dispositivo desconectado")), 1) << out.toStdString();
    EXPECT_EQ(agent.terminate(), 0);
}

} // namespace
