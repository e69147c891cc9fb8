// USB discovery without hardware: the plug-in's answer, the device lookup and the spooler
// are stand-ins; what is tested is how the service joins them and saves a device.
#include "platform/print_spooler.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "unit/printing/printing_test_support.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <stdexcept>

namespace {

using printingtest::FakeUsbPrinterIo;

// Queues come from list; calls counts each query so a test can check one lookup per search.
class FakeSpooler : public platform::PrintSpooler {
public:
    QList<platform::SpoolerQueue> list;
    bool fails = false;
    int calls = 0;
    QList<platform::SpoolerQueue> queues() override
    {
        ++calls;
        // Lets a test check that a spooler failure costs only the queue details.
        if (fails)
            throw std::runtime_error("CUPS indisponível");
        return list;
    }
};

// One entry of the plug-in's answer with only ids, USB device class and name; class 7 is the USB
// printer class, which the tests keep.
QVariantMap device(int vendor, int product, int deviceClass, const QString& name)
{
    return {{"vendorId", vendor}, {"productId", product}, {"deviceClass", deviceClass}, {"deviceName", name}};
}

class UsbDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The query installed below reads answer and pluginFails when it is awaited, so tests set
        // them after SetUp.
        printingtest::resetPrinterState();
        service().setUsbPrinterIo(io);
        service().setPrintSpooler(spooler);
        service().setConnectedUsbDevicesQuery([this]() -> QCoro::Task<QVariant> {
            // Simulates a plug-in channel with no handler; the search must turn this into an empty
            // result.
            if (pluginFails)
                throw std::runtime_error("device_manager.get_connected_devices: nenhum plug-in atende o canal");
            co_return answer;
        });
    }
    void TearDown() override { PrinterService::resetInstance(); }

    static PrinterService& service() { return PrinterService::instance(); }

    std::shared_ptr<FakeUsbPrinterIo> io = std::make_shared<FakeUsbPrinterIo>();
    std::shared_ptr<FakeSpooler> spooler = std::make_shared<FakeSpooler>();
    QVariant answer;
    bool pluginFails = false;
};

TEST_F(UsbDiscoveryTest, PrinterClassDevicesJoinedWithPathAndQueue)
{
    // A printer-class device, a class-3 mouse, a plain string and a map with only a class. Only
    // the two printer-class maps are kept, and the mouse and string are dropped.
    answer = QVariantList{device(2655, 356, 7, "Zebra ZD220"), device(1133, 49271, 3, "Mouse"), QStringLiteral("lixo"),
                          QVariantMap{{"deviceClass", 7}}};
    // Device paths are looked up by (vendor, product); only the first device has one.
    io->devices[{2655, 356}] = QStringLiteral("/dev/usb/lp0");
    // One queue with a network URI and one USB queue; only the USB queue is joined to the device.
    spooler->list = {{"Escritorio", "Generic PDF", "socket://127.0.0.1:9100"}, {"ZD220", "Zebra ZD220", "usb://Zebra/ZD220?serial=D4J1"}};

    const QList<PrinterDevice> found = QCoro::waitFor(service().findUsbPrinters());
    ASSERT_EQ(found.size(), 2);
    const PrinterDevice& zebra = found.at(0);
    // Name is "Impressora USB (" plus deviceName plus ")"; with no manufacturer or product
    // strings, model falls back to "Impressora USB".
    EXPECT_EQ(zebra.name, QStringLiteral("Impressora USB (Zebra ZD220)"));
    EXPECT_EQ(zebra.address, QStringLiteral("usb://2655:356"));
    EXPECT_EQ(zebra.type, PrinterType::usb);
    EXPECT_EQ(zebra.model, QStringLiteral("Impressora USB")) << "no descriptor strings in the answer";
    EXPECT_EQ(zebra.brand, QStringLiteral("Zebra")); // from the catalog
    EXPECT_EQ(zebra.isThermal, true);
    const QVariantMap d = *zebra.deviceDetails;
    EXPECT_EQ(d.value("vendorId").toInt(), 2655);
    EXPECT_EQ(d.value("deviceClass").toInt(), 7);
    EXPECT_EQ(d.value("devicePath").toString(), QStringLiteral("/dev/usb/lp0"));
    EXPECT_EQ(d.value("spoolerName").toString(), QStringLiteral("ZD220"));
    EXPECT_EQ(d.value("driverName").toString(), QStringLiteral("Zebra ZD220"));
    // A map without values takes the defaults; no device path is found for it.
    EXPECT_EQ(found.at(1).name, QStringLiteral("Impressora USB (USB Device)"));
    EXPECT_EQ(found.at(1).address, QStringLiteral("usb://0:0"));
    EXPECT_FALSE(found.at(1).deviceDetails->contains("devicePath"));
    EXPECT_EQ(spooler->calls, 1); // one look at the queues per search
}

// A found device whose address matches the stored default takes the default's name. The default's
// empty model is filled with the fallback, and the details come from discovery. The second device
// gets the generated name.
TEST_F(UsbDiscoveryTest, DefaultPrinterKeepsItsOwnRecord)
{
    PrinterDevice def = printingtest::usbPrinter(QStringLiteral("usb://2655:356"), QVariantMap{{"vendorId", 2655}, {"productId", 356}});
    def.name = QStringLiteral("Expedição");
    def.model = QString();
    ASSERT_TRUE(service().setDefaultPrinter(def));
    answer = QVariantList{device(2655, 356, 7, "Zebra ZD220"), device(2655, 357, 7, "Zebra ZD230")};

    const QList<PrinterDevice> found = QCoro::waitFor(service().findUsbPrinters());
    ASSERT_EQ(found.size(), 2);
    EXPECT_EQ(found.at(0).name, QStringLiteral("Expedição"));
    EXPECT_EQ(found.at(0).model, QStringLiteral("Impressora USB")); // the default had none
    EXPECT_EQ(found.at(0).deviceDetails->value("deviceName").toString(), QStringLiteral("Zebra ZD220"));
    EXPECT_EQ(found.at(1).name, QStringLiteral("Impressora USB (Zebra ZD230)"));
}

TEST_F(UsbDiscoveryTest, FailingPluginOrSpooler)
{
    pluginFails = true;
    // A throwing plug-in gives an empty list; no exception reaches the caller.
    EXPECT_TRUE(QCoro::waitFor(service().findUsbPrinters()).isEmpty());

    // The spooler failing costs only the queue details.
    pluginFails = false;
    answer = QVariantList{device(2655, 356, 7, "Zebra ZD220")};
    spooler->fails = true;
    const QList<PrinterDevice> found = QCoro::waitFor(service().findUsbPrinters());
    ASSERT_EQ(found.size(), 1);
    EXPECT_FALSE(found.at(0).deviceDetails->contains("spoolerName"));
}

// The port token is "USB" plus digits. With no token and two USB queues, no queue is chosen. A
// sole USB-port queue among others is chosen. A token from portName or from the address picks its
// queue regardless of case. A token that no queue has chooses none.
TEST_F(UsbDiscoveryTest, QueueChoiceByPortToken)
{
    const platform::SpoolerQueue usb1{"Fila1", "Driver1", "USB001"};
    const platform::SpoolerQueue usb2{"Fila2", "Driver2", "USB002"};
    const platform::SpoolerQueue lpt{"Fila3", "Driver3", "LPT1:"};
    struct Case {
        const char* what;
        QString address;
        std::optional<QString> portName;
        QList<platform::SpoolerQueue> queues;
        std::optional<QString> expected;
    };
    const QList<Case> cases = {
        {"two USB queues, no token", "usb://2655:356", std::nullopt, {usb1, usb2}, std::nullopt},
        {"the only USB queue", "usb://2655:356", std::nullopt, {lpt, usb2}, "Fila2"},
        {"token from portName, any case", "usb://2655:356", "usb002", {usb1, usb2}, "Fila2"},
        {"token from the address", "USB001", std::nullopt, {usb2, usb1}, "Fila1"},
        {"token that no queue has", "usb://2655:356", "USB009", {usb1}, std::nullopt},
        {"no queue at all", "usb://2655:356", std::nullopt, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        QVariantMap details;
        if (c.portName)
            details.insert("portName", *c.portName);
        const auto info = service()._resolveUsbSpoolerInfo(printingtest::usbPrinter(c.address, details), c.queues);
        EXPECT_EQ(info ? std::optional<QString>(info->value("name").toString()) : std::nullopt, c.expected) << c.what;
    }
    EXPECT_EQ(PrinterService::extractPortToken(QStringLiteral("Virtual usb003 port")), QStringLiteral("USB003"));
    EXPECT_EQ(PrinterService::extractPortToken(QStringLiteral("usb://Zebra/ZD220")), QString());
}

TEST_F(UsbDiscoveryTest, DevicesAreNamedByTheirDescriptorsAndCarryTheirSerialNumber)
{
    QVariantMap argox = device(5732, 3344, 7, "Argox OS-214 plus series PPLA");
    argox.insert("manufacturer", "Argox");
    argox.insert("product", "OS-214 plus series PPLA");
    argox.insert("serialNumber", "ARG-B");
    QVariantMap zebra = device(2655, 356, 7, "Zebra ZD220");
    // The product starts with the manufacturer, so the trimmed product alone becomes the model;
    // for the first device the model is manufacturer, a space, then product.
    zebra.insert("product", "Zebra ZD220 ");
    zebra.insert("manufacturer", "Zebra");
    // Only a generic deviceName and no descriptors, so the model falls back.
    answer = QVariantList{argox, zebra, device(1, 2, 7, "USB 0001:0002")};
    const QList<PrinterDevice> found = QCoro::waitFor(service().findUsbPrinters());
    ASSERT_EQ(found.size(), 3);
    EXPECT_EQ(found.at(0).model, QStringLiteral("Argox OS-214 plus series PPLA"));
    EXPECT_EQ(found.at(0).deviceDetails->value("serialNumber").toString(), QStringLiteral("ARG-B"));
    EXPECT_EQ(found.at(1).model, QStringLiteral("Zebra ZD220")) << "a product that names its maker is taken alone";
    EXPECT_EQ(found.at(2).model, QStringLiteral("Impressora USB"));
    for (const PrinterDevice& p : found)
        EXPECT_NE(p.model, QStringLiteral("Windows USB"));
    // The serial number is stored with the record and read back.
    const PrinterDevice back = PrinterDevice::fromSavedJson(found.at(0).toJson(true));
    EXPECT_EQ(back.deviceDetails->value("serialNumber").toString(), QStringLiteral("ARG-B"));
    EXPECT_FALSE(back.deviceDetails->contains("manufacturer")) << "descriptor strings stay in memory";
}

TEST_F(UsbDiscoveryTest, CupsQueuesMatchByTheDeviceUri)
{
    // The URI's maker and model are percent-encoded, yet match the plain descriptor strings.
    const platform::SpoolerQueue zebra{"ZD220", "Zebra ZD220", "usb://Zebra%20Technologies/ZTC%20ZD220-203dpi%20ZPL?serial=D4J1"};
    const platform::SpoolerQueue argoxB{"Argox-B", "Argox", "usb://Argox/OS-214%20plus%20series%20PPLA?serial=ARG-B"};
    const platform::SpoolerQueue network{"Escritorio", "Generic PDF", "socket://127.0.0.1:9100"};
    const auto printer = [](QVariantMap details) { return printingtest::usbPrinter(QStringLiteral("usb://1:2"), details); };
    struct Case {
        const char* what;
        PrinterDevice printer;
        std::optional<QString> expected;
    };
    // A serial number, when both sides have one, must match regardless of case. deviceName alone
    // is matched against maker and model regardless of case. A printer with no description matches
    // nothing while two USB queues exist.
    const QList<Case> cases = {
        {"descriptors and serial", printer({{"manufacturer", "Zebra Technologies"}, {"product", "ZTC ZD220-203dpi ZPL"}, {"serialNumber", "D4J1"}}), "ZD220"},
        {"device name only, any case", printer({{"deviceName", "zebra technologies ztc zd220-203dpi zpl"}}), "ZD220"},
        {"same model, other serial", printer({{"manufacturer", "Argox"}, {"product", "OS-214 plus series PPLA"}, {"serialNumber", "ARG-A"}}), std::nullopt},
        {"same model, the queue's serial", printer({{"manufacturer", "Argox"}, {"product", "OS-214 plus series PPLA"}, {"serialNumber", "arg-b"}}), "Argox-B"},
        {"another model", printer({{"deviceName", "Elgin L42 Pro"}}), std::nullopt},
        // Nothing to compare with: the only USB queue, as for a Windows port.
        {"no description at all", printer({{"vendorId", 1}}), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto info = service()._resolveUsbSpoolerInfo(c.printer, {network, zebra, argoxB});
        EXPECT_EQ(info ? std::optional<QString>(info->value("name").toString()) : std::nullopt, c.expected) << c.what;
    }
    // With only one USB queue, a printer with no description gets that queue.
    const auto only = service()._resolveUsbSpoolerInfo(printer({{"vendorId", 1}}), {network, zebra});
    EXPECT_EQ(only ? only->value("name").toString() : QString(), QStringLiteral("ZD220"));
}

// Saving a found device attaches the queue and driver names, sets the default in memory only, and
// adds the device to the USB list, which is persisted.
TEST_F(UsbDiscoveryTest, SavingADeviceAttachesTheQueueAndKeepsTheStoredDefault)
{
    spooler->list = {{"ZD220", "Zebra ZD220", "usb://Zebra/ZD220?serial=D4J1"}};
    const PrinterDevice chosen = printingtest::usbPrinter(QStringLiteral("usb://2655:356"),
                                                          QVariantMap{{"vendorId", 2655}, {"productId", 356}, {"deviceClass", 7}});
    ASSERT_TRUE(QCoro::waitFor(service().setUsbDeviceAsPrinter(chosen)));

    ASSERT_TRUE(service().defaultPrinter());
    EXPECT_EQ(service().defaultPrinter()->deviceDetails->value("spoolerName").toString(), QStringLiteral("ZD220"));
    EXPECT_FALSE(SettingsStore::instance().getString(QStringLiteral("default_printer"))); // memory only
    ASSERT_EQ(service().getManualUsbPrinters().size(), 1);
    EXPECT_EQ(service().getManualUsbPrinters().at(0).deviceDetails->value("driverName").toString(), QStringLiteral("Zebra ZD220"));
    // After a restart the USB list still holds it.
    PrinterService::resetInstance();
    PrinterService::instance().initialize();
    const QList<PrinterDevice> usb = PrinterService::instance().getManualUsbPrinters();
    ASSERT_EQ(usb.size(), 1);
    EXPECT_EQ(usb.at(0).address, QStringLiteral("usb://2655:356"));
}

} // namespace
