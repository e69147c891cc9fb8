// The add-USB-printer screen's logic headless: the plug-in's device list, the USB printing
// interfaces and the spooler are stand-ins (the printer service's own seams); what is
// tested is how the screen lists devices, matches the path it writes to and saves.
#include "platform/print_spooler.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "ui/add_printer_catalog.h"
#include "ui/add_usb_printer_controller.h"
#include "unit/printing/printing_test_support.h"
#include "unit/ui/settings_write_lock.h"

#include <QSignalSpy>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

// A spooler whose queues() returns whatever a test puts in list, which is empty unless it is set.
class OneQueueSpooler : public platform::PrintSpooler {
public:
    QList<platform::SpoolerQueue> list;
    QList<platform::SpoolerQueue> queues() override { return list; }
};

// Builds one entry in the map shape that the connected-devices query answers with.
QVariantMap device(int vendor, int product, int deviceClass, const QString& name)
{
    return {{"vendorId", vendor}, {"productId", product}, {"deviceClass", deviceClass}, {"deviceName", name}};
}

QStringList names(const QList<PrinterDevice>& list)
{
    QStringList out;
    for (const auto& d : list)
        out << d.name;
    return out;
}

// Each test gets a cleared settings store and its own PrinterService rather than the shared
// instance; io and spooler are built as members before SetUp passes them in, and the query reads
// answer and pluginFails only when it runs, so a test sets them before open().
class AddUsbPrinterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        service = std::make_unique<PrinterService>();
        service->initialize();
        service->setUsbPrinterIo(io);
        service->setPrintSpooler(spooler);
        service->setConnectedUsbDevicesQuery([this]() -> QCoro::Task<QVariant> {
            if (pluginFails)
                throw std::runtime_error("device_manager.get_connected_devices: nenhum plug-in atende o canal");
            co_return answer;
        });
        // The controller works on the fixture's own service.
        screen = std::make_unique<AddUsbPrinterController>(*service);
        // Error notices are recorded as "title: message", so tests compare one string.
        QObject::connect(screen.get(), &AddUsbPrinterController::errorNotice, screen.get(),
                         [this](const QString& t, const QString& m) { notices << t + QStringLiteral(": ") + m; });
        // Success notices get the "Impressora Adicionada: " title in front, as on the real screen.
        QObject::connect(screen.get(), &AddUsbPrinterController::successNotice, screen.get(),
                         [this](const QString& m) { notices << QStringLiteral("Impressora Adicionada: ") + m; });
    }
    // Loads the catalog printers first and then the USB devices, waiting for each to finish.
    void open()
    {
        QCoro::waitFor(screen->_initializePrinters());
        QCoro::waitFor(screen->_initializeUsbDevices());
    }

    std::shared_ptr<printingtest::FakeUsbPrinterIo> io = std::make_shared<printingtest::FakeUsbPrinterIo>();
    std::shared_ptr<OneQueueSpooler> spooler = std::make_shared<OneQueueSpooler>();
    QVariant answer;
    bool pluginFails = false;
    std::unique_ptr<PrinterService> service;
    std::unique_ptr<AddUsbPrinterController> screen;
    // Every notice the screen sends, in order.
    QStringList notices;
};

} // namespace

TEST_F(AddUsbPrinterTest, ListsDevicesWithTheirInterfacePaths)
{
    answer = QVariantList{device(2655, 356, 7, "ZTC ZD220-203dpi"), device(1133, 49271, 3, "Mouse"), QStringLiteral("lixo"), QVariantMap{}};
    // Two interfaces, with the printer's interface second, so matching the zebra to the second
    // path shows the match goes by the hex ids 0A5F/0164 (2655/356) and not by position.
    io->interfaces = {{"\\\\?\\usb#vid_046d&pid_c077#x#{28d78fad}", "046D", "C077", {}},
                      {"\\\\?\\usb#vid_0a5f&pid_0164#d4j1#{28d78fad}", "0A5F", "0164", {}}};
    open();

    EXPECT_EQ(names(screen->allDevices()),
              (QStringList{"Impressora USB (ZTC ZD220-203dpi)", "Dispositivo USB (Mouse)", "Dispositivo USB (USB Device)"}));
    EXPECT_EQ(names(screen->printerDevices()), QStringList{"Impressora USB (ZTC ZD220-203dpi)"});
    const PrinterDevice& zebra = screen->allDevices().first();
    EXPECT_EQ(zebra.address, "usb://2655:356");
    // A device without descriptor strings gets "Impressora USB" as its model.
    EXPECT_EQ(zebra.model, "Impressora USB") << "a device without descriptor strings";
    EXPECT_EQ(zebra.deviceDetails->value("devicePath").toString(), "\\\\?\\usb#vid_0a5f&pid_0164#d4j1#{28d78fad}");
    EXPECT_EQ(screen->allDevices().at(2).address, "usb://0:0");
    EXPECT_EQ(screen->allDevices().at(2).deviceDetails->value("deviceClass").toInt(), -1);

    // The dialog lists printers only until "Mostrar todos".
    EXPECT_EQ(screen->deviceRows().size(), 1);
    screen->setShowAll(true);
    ASSERT_EQ(screen->deviceRows().size(), 3);
    EXPECT_EQ(screen->deviceRows().at(1).toMap().value("address").toString(), "usb://1133:49271");
    // With show-all on, index 1 is the mouse's row.
    screen->chooseDevice(1);
    EXPECT_EQ(screen->deviceText(), "Dispositivo USB (Mouse)");
}

TEST_F(AddUsbPrinterTest, NoDevicesMeansNothingToSave)
{
    // The query throws, so opening the screen finds no devices.
    pluginFails = true;
    open();
    EXPECT_TRUE(screen->allDevices().isEmpty());
    EXPECT_TRUE(screen->deviceRows().isEmpty());
    EXPECT_TRUE(notices.isEmpty()) << "a plug-in that cannot answer is logged, not shown";

    QSignalSpy closed(screen.get(), &AddUsbPrinterController::closeRequested);
    // A printer is chosen but no device, so saving stops at the device check: no close, no default
    // and no stored USB printer.
    screen->choosePrinter(QStringLiteral("Zebra ZD220"));
    QCoro::waitFor(screen->_addUsbPrinter(QString()));
    EXPECT_EQ(screen->deviceError(), "Por favor, selecione um dispositivo USB");
    EXPECT_EQ(closed.size(), 0);
    EXPECT_FALSE(service->defaultPrinter().has_value());
    EXPECT_TRUE(service->getManualUsbPrinters().isEmpty());
}

TEST_F(AddUsbPrinterTest, HandedInDeviceStaysListedAndSelected)
{
    // The plug-in reports no devices, so the only one listed is the one handed in.
    answer = QVariantList{};
    PrinterDevice known = printingtest::usbPrinter(QStringLiteral("usb://2655:356"));
    known.brand = QStringLiteral("Zebra");
    // Hands the device in as a record map, and it is kept, listed and selected after the load.
    screen->setStartDevice(printerRecordMap(known));
    open();
    EXPECT_EQ(screen->deviceText(), "Zebra ZD220");
    EXPECT_EQ(names(screen->allDevices()), QStringList{"Zebra ZD220"});
    EXPECT_EQ(names(screen->printerDevices()), QStringList{"Zebra ZD220"}) << "a known printer is listed as a printer";

    // A generic device handed in is listed among all devices only.
    AddUsbPrinterController generic(*service);
    // A second controller on the same service, given a PrinterDevice directly; only the devices
    // are loaded, and this one appears among all devices but not among printers.
    PrinterDevice windows = printingtest::usbPrinter(QStringLiteral("usb://2655:1"));
    windows.name = QStringLiteral("Impressora USB (Genérica)");
    windows.model = QStringLiteral("Windows USB");
    generic.setStartDevice(windows);
    QCoro::waitFor(generic._initializeUsbDevices());
    EXPECT_EQ(names(generic.allDevices()), QStringList{"Impressora USB (Genérica)"});
    EXPECT_TRUE(generic.printerDevices().isEmpty());
    EXPECT_EQ(generic.deviceText(), "Impressora USB (Genérica)");
}

TEST_F(AddUsbPrinterTest, MatchingPrintInterface)
{
    const auto path = [](const std::optional<QVariantMap>& m) { return m ? m->value("devicePath").toString() : QStringLiteral("<none>"); };
    // The path carries spaces around it and vid is text while pid is a number; the checks below
    // show the path comes back trimmed, vid is copied and pid is not returned as text.
    PrinterDevice withPath = printingtest::usbPrinter(QStringLiteral("usb://2655:356"),
                                                      QVariantMap{{"devicePath", " /dev/usb/lp3 "}, {"vid", "0A5F"}, {"pid", 356}});
    PrinterDevice zdesigner = printingtest::usbPrinter(QStringLiteral("usb://2655:356"), QVariantMap{{"driverName", "ZDesigner ZD220-203dpi ZPL"}});
    PrinterDevice plain = printingtest::usbPrinter(QStringLiteral("usb://2655:356"));

    // No interfaces: only a device that carries its own path has one.
    open();
    // With no interfaces loaded, a device that brings its own path still gets it.
    const auto own = screen->_matchUsbPrintDevicePathForSelected(withPath);
    EXPECT_EQ(path(own), "/dev/usb/lp3");
    EXPECT_EQ(own->value("vid").toString(), "0A5F");
    EXPECT_EQ(own->value("pid").toString(), "") << "not a text";
    EXPECT_EQ(path(screen->_matchUsbPrintDevicePathForSelected(plain)), "<none>");

    // One interface: that one, whatever it is.
    io->interfaces = {{"/dev/usb/lp0", "", "", {}}};
    // The interfaces are read when devices load, so they are loaded again after each change to io.
    QCoro::waitFor(screen->_initializeUsbDevices());
    EXPECT_EQ(path(screen->_matchUsbPrintDevicePathForSelected(plain)), "/dev/usb/lp0");

    // Several: the one named after the driver's first word, else the first.
    io->interfaces = {{"\\\\?\\usb#vid_04b8#epson", "04B8", "", {}}, {"\\\\?\\usb#zdesigner#x", "", "", {}}};
    QCoro::waitFor(screen->_initializeUsbDevices());
    EXPECT_EQ(path(screen->_matchUsbPrintDevicePathForSelected(zdesigner)), "\\\\?\\usb#zdesigner#x");
    EXPECT_EQ(path(screen->_matchUsbPrintDevicePathForSelected(plain)), "\\\\?\\usb#vid_04b8#epson");
    // A device's own path wins even when interfaces are present.
    EXPECT_EQ(path(screen->_matchUsbPrintDevicePathForSelected(withPath)), "/dev/usb/lp3");
}

TEST_F(AddUsbPrinterTest, SavesTheDeviceAsTheDefaultPrinter)
{
    // The device describes itself as its CUPS queue's URI names it.
    answer = QVariantList{device(2655, 356, 7, "Zebra ZD220")};
    io->interfaces = {{"/dev/usb/lp0", "0A5F", "0164", {}}};
    spooler->list = {{"ZD220", "Zebra ZD220", "usb://Zebra/ZD220?serial=D4J1"}};
    open();
    QSignalSpy closed(screen.get(), &AddUsbPrinterController::closeRequested);
    screen->choosePrinter(QStringLiteral("Zebra ZD220"));
    screen->chooseDevice(0);
    // An empty name, so the chosen printer's name is used.
    QCoro::waitFor(screen->_addUsbPrinter(QString()));

    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(notices, QStringList{"Impressora Adicionada: Impressora Zebra ZD220 adicionada com sucesso!"});
    // closeRequested carries the saved printer as a record map in its first argument.
    const PrinterDevice returned = printerFromRecordMap(closed.first().first().toMap());
    EXPECT_EQ(returned.name, "Zebra ZD220") << "an empty name takes the chosen printer's";
    EXPECT_EQ(returned.address, "usb://2655:356");
    ASSERT_TRUE(service->defaultPrinter().has_value());
    const PrinterDevice& def = *service->defaultPrinter();
    EXPECT_EQ(def.address, "usb://2655:356");
    EXPECT_EQ(def.brand, QStringLiteral("Zebra"));
    // Brand, model, language and the thermal flag come from the chosen catalog printer, not from
    // the device list.
    EXPECT_EQ(def.model, "ZD220");
    EXPECT_EQ(def.language, QStringLiteral("ZPL/EPL"));
    EXPECT_EQ(def.isThermal, true);
    EXPECT_EQ(def.deviceDetails->value("devicePath").toString(), "/dev/usb/lp0");
    // The path came with the device from the enumeration: no "vid"/"pid" copied over.
    EXPECT_FALSE(def.deviceDetails->contains("vid"));
    EXPECT_EQ(def.deviceDetails->value("spoolerName").toString(), "ZD220") << "the print queue is attached on saving";

    // Stored in the USB list with the path it prints to.
    PrinterService reread;
    reread.initialize();
    ASSERT_EQ(reread.getManualUsbPrinters().size(), 1);
    EXPECT_EQ(reread.getManualUsbPrinters().first().deviceDetails->value("devicePath").toString(), "/dev/usb/lp0");
    EXPECT_EQ(reread.getManualUsbPrinters().first().deviceDetails->value("vendorId").toInt(), 2655);
    // The saving flag is cleared after a successful save.
    EXPECT_FALSE(screen->saving());
}

// The settings store refusing the write (another process holds it): the screen says so
// and stays open, nothing becomes the default; with the store free again the same form
// saves.
TEST_F(AddUsbPrinterTest, RefusedSaveKeepsTheScreenOpen)
{
    answer = QVariantList{device(2655, 356, 7, "ZD220")};
    io->interfaces = {{"/dev/usb/lp0", "0A5F", "0164", {}}};
    open();
    QSignalSpy closed(screen.get(), &AddUsbPrinterController::closeRequested);
    screen->choosePrinter(QStringLiteral("Zebra ZD220"));
    screen->chooseDevice(0);
    {
        SettingsWriteLock lock(SettingsStore::instance().path());
        ASSERT_TRUE(lock.held());
        ::testing::internal::CaptureStdout();
        QCoro::waitFor(screen->_addUsbPrinter(QStringLiteral("Balcão")));
        const QString console = QString::fromStdString(::testing::internal::GetCapturedStdout());
        EXPECT_TRUE(console.contains(QStringLiteral("[WARN][add_usb_printer] Falha ao definir impressora USB como padrão"))) << console.toStdString();
    }
    // Only the error notice, with no success notice and no close request.
    EXPECT_EQ(notices, QStringList{"Erro: Não foi possível definir a impressora USB."});
    EXPECT_EQ(closed.size(), 0);
    EXPECT_FALSE(screen->saving());
    EXPECT_FALSE(service->defaultPrinter().has_value());
    // Reading the store again shows nothing was written, neither the USB list nor the default.
    PrinterService reread;
    reread.initialize();
    EXPECT_TRUE(reread.getManualUsbPrinters().isEmpty());
    EXPECT_FALSE(reread.defaultPrinter().has_value());

    // The same controller and form, saved again after the lock is released, now succeeds.
    QCoro::waitFor(screen->_addUsbPrinter(QStringLiteral("Balcão")));
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(notices.last(), "Impressora Adicionada: Impressora Balcão adicionada com sucesso!");
    ASSERT_TRUE(service->defaultPrinter().has_value());
    EXPECT_EQ(service->defaultPrinter()->address, "usb://2655:356");
}

TEST_F(AddUsbPrinterTest, PrinterChoiceRules)
{
    answer = QVariantList{device(2655, 356, 7, "ZD220")};
    open();
    screen->chooseDevice(0);

    // The dialog offers USB printers only.
    screen->setPrinterText(QStringLiteral("zebra z"));
    QStringList texts;
    for (const QVariant& r : screen->printerRows())
        texts << r.toMap().value("text").toString();
    EXPECT_EQ(texts, (QStringList{"Zebra ZD220", "Zebra ZD230", "Zebra ZD421", "Zebra ZT230", "Zebra ZT410"}));

    // A single word sets neither brand nor model.
    screen->choosePrinter(QStringLiteral("Zebra"));
    EXPECT_EQ(screen->chosenBrand(), "");
    EXPECT_EQ(screen->chosenModel(), "");

    // A catalog printer that is not supported cannot be added.
    screen->choosePrinter(QStringLiteral("Zebra TLP 2844"));
    EXPECT_EQ(screen->badge().value("text").toString(), "Não compatível");
    QSignalSpy closed(screen.get(), &AddUsbPrinterController::closeRequested);
    QCoro::waitFor(screen->_addUsbPrinter(QStringLiteral("Balcão")));
    EXPECT_EQ(notices, QStringList{"Impressora Incompatível: Esta impressora não é compatível com o sistema e não pode ser adicionada."});
    EXPECT_EQ(closed.size(), 0);
    EXPECT_FALSE(service->defaultPrinter().has_value());
    EXPECT_FALSE(screen->saving());
}
