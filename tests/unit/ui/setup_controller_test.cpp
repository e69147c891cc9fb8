// The printer setup screen's state and actions, headless with stand-in discovery.
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "ui/printer_config_controller.h"
#include "unit/ui/wait_until.h"

#include <QSignalSpy>
#include <QTest>
#include <qcoro/qcorotimer.h>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

PrinterDevice usbPrinter(const QString& name, int product, const QString& path, const QString& model = QStringLiteral("Windows USB"),
                         std::optional<QString> brand = std::nullopt, int deviceClass = 7)
{
    PrinterDevice p;
    p.name = name;
    p.address = QStringLiteral("usb://2655:%1").arg(product);
    p.type = PrinterType::usb;
    p.model = model;
    // The default model "Windows USB" with no brand is the record ConfirmCases treats as a generic
    // USB printer, which needs a brand and model before it can be confirmed.
    p.brand = brand;
    p.isThermal = true;
    p.deviceDetails = QVariantMap{{QStringLiteral("vendorId"), 2655}, {QStringLiteral("productId"), product},
                                  {QStringLiteral("deviceClass"), deviceClass}, {QStringLiteral("devicePath"), path}};
    return p;
}

// Builds a thermal Zebra network record, ZD230 unless told otherwise. ConfirmCases relies on ZD230
// counting as compatible and TLP 2844 as not.
PrinterDevice networkPrinter(const QString& name, const QString& address, const QString& model = QStringLiteral("ZD230"))
{
    PrinterDevice p;
    p.name = name;
    p.address = address;
    p.type = PrinterType::network;
    p.model = model;
    p.brand = QStringLiteral("Zebra");
    p.isThermal = true;
    return p;
}

// One emission of the controller's toast signal. The tests read the vector in arrival order, so
// back() is the latest.
struct Toast {
    QString title, message;
    bool error;
};

// Tests save printers into the service and fill usbFound and networkFound first, then call
// build(), which creates the controller and runs its first loads.
struct Fixture {
    QList<PrinterDevice> usbFound;
    QList<PrinterDevice> networkFound;
    std::unique_ptr<PrinterService> service;
    std::unique_ptr<PrinterConfigController> setup;
    std::vector<Toast> toasts;

    Fixture()
    {
        // The shared store is reset and emptied, so printers saved by an earlier test never reach
        // this one's service.
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        service = std::make_unique<PrinterService>();
        service->initialize();
    }
    // Wires the discovery sources to the fixture's lists, with a device count that is always 3. It
    // then runs the service start-up, the device count and the USB refresh to completion with
    // waitFor, so the lists are filled when build() returns.
    void build()
    {
        PrinterConfigController::Sources s;
        // The lambdas read the lists through this when they are called. A change made after
        // build() only shows after a later refresh.
        s.findUsbPrinters = [this]() -> QCoro::Task<QList<PrinterDevice>> { co_return usbFound; };
        s.findNetworkPrinters = [this]() -> QCoro::Task<QList<PrinterDevice>> { co_return networkFound; };
        s.devicesCount = []() -> QCoro::Task<std::optional<int>> { co_return 3; };
        setup = std::make_unique<PrinterConfigController>(*service, s);
        // The connection's context is the controller itself, so it ends when setup is destroyed.
        QObject::connect(setup.get(), &PrinterConfigController::toast, setup.get(),
                         [this](const QString& t, const QString& m, bool e) { toasts.push_back({t, m, e}); });
        QCoro::waitFor(setup->_initializeServices());
        QCoro::waitFor(setup->_initUsbDevicesCount());
        QCoro::waitFor(setup->_refreshUsbPrinters());
    }
    // Linear search by address; -1 when no record has it.
    int indexOf(const QList<PrinterDevice>& list, const QString& address)
    {
        for (int i = 0; i < list.size(); ++i)
            if (list[i].address == address)
                return i;
        return -1;
    }
};

// Keeps list order, so comparing the result also checks the order the controller chose.
QStringList addresses(const QList<PrinterDevice>& list)
{
    QStringList out;
    for (const auto& p : list)
        out << p.address;
    return out;
}

} // namespace

TEST(PrinterSetup, ListsMergeFoundAndSavedPrinters)
{
    Fixture f;
    // Saved: two USB printers (one attached under a new address but the same device path)
    // and one network printer that discovery finds again.
    ASSERT_TRUE(f.service->savePrinter(usbPrinter(QStringLiteral("Antiga A"), 1, QStringLiteral("/dev/usb/lp9"), QStringLiteral("ZD220"), QStringLiteral("Zebra"))));
    ASSERT_TRUE(f.service->savePrinter(usbPrinter(QStringLiteral("Antiga B"), 2, QStringLiteral("/dev/usb/lp8"), QStringLiteral("ZD220"), QStringLiteral("Zebra"))));
    ASSERT_TRUE(f.service->savePrinter(usbPrinter(QStringLiteral("Mesmo nó"), 3, QStringLiteral("/dev/usb/lp0"), QStringLiteral("ZD220"), QStringLiteral("Zebra"))));
    ASSERT_TRUE(f.service->savePrinter(networkPrinter(QStringLiteral("Salva"), QStringLiteral("10.0.0.20:9100"))));
    // Found devices: "Nova" (7) sits on /dev/usb/lp0, the node of saved "Mesmo nó" (3);
    // "Desconhecida" (9) is new; "Teclado" has class 3. Expected: saved 1, 2, 3 reversed gives 3,
    // 2, 1. Product 3 gives way to 7 on the same node, leaving 2, 1. Found 7 and 9 follow, and the
    // class-3 device is dropped.
    f.usbFound = {usbPrinter(QStringLiteral("Nova"), 7, QStringLiteral("/dev/usb/lp0")),
                  usbPrinter(QStringLiteral("Desconhecida"), 9, QStringLiteral("/dev/usb/lp5")),
                  usbPrinter(QStringLiteral("Teclado"), 8, QStringLiteral("/dev/input/x"), QStringLiteral("USB"), std::nullopt, 3)};
    f.networkFound = {networkPrinter(QStringLiteral("Salva"), QStringLiteral("10.0.0.20:9100")),
                      networkPrinter(QStringLiteral("Achada"), QStringLiteral("10.0.0.21:9100"))};
    f.build();

    // Printer class only; saved ones not attached come first, in reverse saved order; the
    // saved printer on the same device node is not listed twice.
    EXPECT_EQ(addresses(f.setup->usbPrinters()), (QStringList{"usb://2655:2", "usb://2655:1", "usb://2655:7", "usb://2655:9"}));
    EXPECT_EQ(addresses(f.setup->discoveredNetworkPrinters()), (QStringList{"10.0.0.21:9100"}));
    EXPECT_EQ(f.setup->savedNetworkItems().size(), 1);
    // The count text comes from the devicesCount source, fixed at 3 in build().
    EXPECT_EQ(f.setup->usbDeviceCountText(), "3");

    // Items are QVariantMaps built for the view; the saved network item carries the "Manual" tag
    // and Portuguese line labels.
    const QVariantMap saved = f.setup->savedNetworkItems().first().toMap();
    EXPECT_EQ(saved.value("tag").toString(), "Manual");
    EXPECT_EQ(saved.value("modelLine").toString(), "Modelo: Zebra ZD230");
    EXPECT_EQ(saved.value("addressLine").toString(), "Endereço: 10.0.0.20:9100");
    EXPECT_TRUE(saved.value("canRemove").toBool());
    const QVariantMap found = f.setup->discoveredItems().first().toMap();
    EXPECT_EQ(found.value("tag").toString(), "Descoberta");
    EXPECT_FALSE(found.value("canRemove").toBool());
    // USB items: the device path as address; a device neither saved (by address or device
    // node) nor the default gets the red disabled icon and the set-up button, not removal.
    const QVariantMap sameNode = f.setup->usbPrinterItems().at(2).toMap();
    EXPECT_EQ(sameNode.value("addressLine").toString(), "Endereço: /dev/usb/lp0");
    EXPECT_NE(sameNode.value("icon").toMap().value("iconName").toString(), "print_disabled");
    const QVariantMap fresh = f.setup->usbPrinterItems().at(3).toMap();
    EXPECT_EQ(fresh.value("title").toString(), "Windows USB");
    EXPECT_EQ(fresh.value("icon").toMap().value("iconName").toString(), "print_disabled");
    EXPECT_FALSE(fresh.value("canRemove").toBool());
    EXPECT_TRUE(f.setup->usbPrinterItems().at(0).toMap().value("canRemove").toBool());

    // Selecting the saved network printer hides its remove button.
    f.setup->select(QStringLiteral("saved"), 0);
    EXPECT_FALSE(f.setup->savedNetworkItems().first().toMap().value("canRemove").toBool());
    EXPECT_EQ(f.setup->selectedPrinter().value("chip").toString(), "Rede");
}

TEST(PrinterSetup, ConfirmCases)
{
    Fixture f;
    f.usbFound = {usbPrinter(QStringLiteral("Genérica"), 7, QStringLiteral("/dev/usb/lp0"))};
    ASSERT_TRUE(f.service->savePrinter(networkPrinter(QStringLiteral("Antiga"), QStringLiteral("10.0.0.30"), QStringLiteral("TLP 2844"))));
    ASSERT_TRUE(f.service->savePrinter(networkPrinter(QStringLiteral("Boa"), QStringLiteral("10.0.0.31"), QStringLiteral("ZD230"))));
    f.build();
    QSignalSpy modelDialog(f.setup.get(), &PrinterConfigController::modelDialogRequested);
    QSignalSpy addUsb(f.setup.get(), &PrinterConfigController::addUsbRequested);
    QSignalSpy closed(f.setup.get(), &PrinterConfigController::closeRequested);

    // With nothing selected, confirm only raises a warning toast.
    QCoro::waitFor(f.setup->_confirm());
    ASSERT_EQ(f.toasts.size(), 1u);
    EXPECT_EQ(f.toasts.back().title, "Atenção");
    EXPECT_EQ(f.toasts.back().message, "Nenhuma impressora selecionada");

    // A generic USB model: selecting it opens the add-USB-printer screen on that device;
    // confirming it saves nothing and opens the model dialog instead.
    f.setup->select(QStringLiteral("usb"), 0);
    // Selecting the generic printer emits addUsbRequested with the record converted to a map,
    // device details included.
    ASSERT_EQ(addUsb.count(), 1) << "selecting a generic USB printer asks for its model";
    const QVariantMap record = addUsb.first().first().toMap();
    EXPECT_EQ(record.value("address").toString(), "usb://2655:7");
    EXPECT_EQ(record.value("deviceDetails").toMap().value("devicePath").toString(), "/dev/usb/lp0");
    EXPECT_EQ(modelDialog.count(), 0);
    // Confirming the generic record stores nothing; it gives a toast and opens the model dialog.
    QCoro::waitFor(f.setup->_confirm());
    EXPECT_EQ(f.toasts.back().title, "Selecionar Modelo");
    EXPECT_EQ(f.toasts.back().message, "Para USB, selecione a marca e o modelo antes de confirmar.");
    EXPECT_EQ(modelDialog.count(), 1);
    EXPECT_FALSE(f.service->defaultPrinter().has_value());

    // The model dialog's choice replaces the record on screen only.
    EXPECT_EQ(f.setup->compatibilityText(QStringLiteral("Zebra"), QStringLiteral("ZD220")), "Compatível");
    // Compatibility is judged from the brand and model strings alone.
    EXPECT_EQ(f.setup->compatibilityText(QStringLiteral("Zebra"), QStringLiteral("TLP 2844")), "Não compatível");
    // Index 0 of the usb list gets the chosen brand and model; the selected record keeps its
    // deviceDetails.
    f.setup->saveUsbModel(0, QStringLiteral("Zebra"), QStringLiteral("ZD220"));
    EXPECT_EQ(f.setup->selected()->model, "ZD220");
    EXPECT_EQ(f.setup->selected()->brand.value_or(QString()), "Zebra");
    EXPECT_EQ(f.setup->selected()->deviceDetails->value("devicePath").toString(), "/dev/usb/lp0");
    EXPECT_TRUE(f.service->getManualUsbPrinters().isEmpty()) << "nothing stored before confirm";

    // An unsupported printer.
    f.setup->select(QStringLiteral("saved"), 0);
    // Saved index 0 is "Antiga", a TLP 2844, which is not compatible. Confirm refuses it and does
    // not close the screen.
    QCoro::waitFor(f.setup->_confirm());
    EXPECT_EQ(f.toasts.back().title, "Impressora Incompatível");
    EXPECT_EQ(f.toasts.back().message,
              "Esta impressora não pode ser definida como padrão. Não compatível - Esta impressora não é suportada pelo sistema");
    EXPECT_EQ(closed.count(), 0);

    // A supported one becomes the default and the screen closes with true.
    f.setup->select(QStringLiteral("saved"), 1);
    // Saved index 1 is "Boa", a ZD230; it becomes the default.
    QCoro::waitFor(f.setup->_confirm());
    EXPECT_EQ(f.toasts.back().title, "Impressora Configurada");
    EXPECT_EQ(f.toasts.back().message, "Impressora padrão configurada: Boa");
    EXPECT_FALSE(f.toasts.back().error);
    ASSERT_EQ(closed.count(), 1);
    // closeRequested carries true as its first argument when a default was set.
    EXPECT_TRUE(closed.first().first().toBool());
    ASSERT_TRUE(f.service->defaultPrinter().has_value());
    EXPECT_EQ(f.service->defaultPrinter()->address, "10.0.0.31");
}

TEST(PrinterSetup, RemovingPrinters)
{
    Fixture f;
    ASSERT_TRUE(f.service->savePrinter(networkPrinter(QStringLiteral("Padrão"), QStringLiteral("10.0.0.40"))));
    ASSERT_TRUE(f.service->savePrinter(networkPrinter(QStringLiteral("Outra"), QStringLiteral("10.0.0.41"))));
    // The default is set from a fresh record with the same address as the saved "Padrão".
    ASSERT_TRUE(f.service->setDefaultPrinter(networkPrinter(QStringLiteral("Padrão"), QStringLiteral("10.0.0.40"))));
    f.build();
    QSignalSpy refused(f.setup.get(), &PrinterConfigController::defaultPrinterRemovalRefused);
    QSignalSpy asked(f.setup.get(), &PrinterConfigController::deleteConfirmationRequested);
    QSignalSpy home(f.setup.get(), &PrinterConfigController::backToHomeRequested);

    // The default printer is refused even when another printer is selected.
    f.setup->select(QStringLiteral("saved"), 1);
    // Index 0 is the default. It is refused before any confirmation is asked, so both saved
    // printers remain.
    f.setup->requestDelete(QStringLiteral("saved"), 0);
    EXPECT_EQ(refused.count(), 1);
    EXPECT_EQ(asked.count(), 0);
    EXPECT_EQ(f.service->getManualNetworkPrinters().size(), 2);

    // Only the confirmation request is emitted here. The removal runs through _delete with the
    // address, as the dialog's answer would.
    f.setup->requestDelete(QStringLiteral("saved"), 1);
    ASSERT_EQ(asked.count(), 1);
    EXPECT_EQ(asked.first().first().toMap().value("name").toString(), "Outra");
    QCoro::waitFor(f.setup->_delete(QStringLiteral("10.0.0.41")));
    EXPECT_EQ(f.toasts.back().title, "Impressora Removida");
    EXPECT_EQ(f.toasts.back().message, "A impressora \"Outra\" foi removida com sucesso.");
    EXPECT_EQ(f.setup->savedNetworkItems().size(), 1);
    // Index 1 was selected earlier, so removing it clears the selection.
    EXPECT_FALSE(f.setup->selected().has_value()) << "the removed printer was selected";
    EXPECT_EQ(home.count(), 0) << "a saved printer is left";

    // Removing what the service refuses.
    QCoro::waitFor(f.setup->_delete(QStringLiteral("10.0.0.99")));
    // An address the service does not hold gives the failure message.
    EXPECT_EQ(f.toasts.back().message, "Não foi possível remover a impressora.");
}

TEST(PrinterSetup, ConfirmWaitsForAScanInProgress)
{
    Fixture f;
    ASSERT_TRUE(f.service->savePrinter(networkPrinter(QStringLiteral("Boa"), QStringLiteral("10.0.0.31"))));
    // The slow scan polls this flag every 10 ms. Only findNetworkPrinters is set, so the other
    // sources keep the controller's defaults.
    bool release = false;
    PrinterConfigController::Sources slow;
    slow.findNetworkPrinters = [&release]() -> QCoro::Task<QList<PrinterDevice>> {
        while (!release)
            co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        co_return QList<PrinterDevice>{};
    };
    PrinterConfigController setup(*f.service, slow);
    // Before open() the lists are empty, so index 0 matches nothing and the selection stays unset.
    setup.select(QStringLiteral("saved"), 0); // nothing loaded yet: ignored
    EXPECT_FALSE(setup.canConfirm());
    setup.open();
    // open() starts the scan; waiting here ensures the next select lands while it runs.
    WAIT_UNTIL(setup.scanningNetwork(), 2000);
    setup.select(QStringLiteral("saved"), 0);
    ASSERT_TRUE(setup.selected().has_value());
    EXPECT_FALSE(setup.canConfirm()) << "no confirm while the network scan runs";
    // Releasing the flag lets the scan's coroutine return an empty list on its next poll.
    release = true;
    WAIT_UNTIL(!setup.scanningNetwork(), 2000);
    EXPECT_TRUE(setup.canConfirm());
}

namespace {
// Shared with the look-ups below, which must not capture: their closures belong to the
// controller, which is gone when they resume.
bool g_lookupsReleased = false;
// Counts held look-ups that resumed and finished; the test expects 3, one for each source.
int g_lookupsAnswered = 0;

// Polls every 10 ms until released, then counts itself as answered.
QCoro::Task<void> heldLookup()
{
    while (!g_lookupsReleased)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    ++g_lookupsAnswered;
}
} // namespace

// The page goes (the window closed) while the network scan and the USB look-ups are
// awaited: their answers, arriving later, touch nothing of it.
TEST(PrinterSetup, AnswersAfterThePageWentAreDropped)
{
    Fixture f;
    ASSERT_TRUE(f.service->savePrinter(networkPrinter(QStringLiteral("Salva"), QStringLiteral("10.0.0.50"))));
    g_lookupsReleased = false;
    g_lookupsAnswered = 0;
    PrinterConfigController::Sources held;
    held.findNetworkPrinters = []() -> QCoro::Task<QList<PrinterDevice>> {
        co_await heldLookup();
        co_return QList<PrinterDevice>{networkPrinter(QStringLiteral("Achada"), QStringLiteral("10.0.0.51"))};
    };
    held.findUsbPrinters = []() -> QCoro::Task<QList<PrinterDevice>> {
        co_await heldLookup();
        co_return QList<PrinterDevice>{};
    };
    held.devicesCount = []() -> QCoro::Task<std::optional<int>> {
        co_await heldLookup();
        co_return 1;
    };
    // Created on the heap so it can be deleted while its look-ups are still suspended.
    auto* setup = new PrinterConfigController(*f.service, held);
    setup->open();
    // Both the network scan and the USB load must be in flight before the controller goes.
    WAIT_UNTIL(setup->scanningNetwork() && setup->loadingUsb(), 2000);
    // Deleting here destroys the controller while all three sources are suspended inside
    // heldLookup.
    delete setup;
    g_lookupsReleased = true;
    // All three look-ups resume and return after the controller is gone.
    WAIT_EQ(g_lookupsAnswered, 3, 2000);
    // An extra 100 ms lets any work queued after those answers run while the test still holds its
    // locals.
    QTest::qWait(100);
}

namespace {
class DeviceEvents : public QObject {
    Q_OBJECT
signals:
    void changed();
};
} // namespace

// A USB device arriving or leaving refreshes the list and says so in a snack bar.
TEST(PrinterSetup, DeviceNotificationsRefreshTheUsbList)
{
    Fixture f;
    DeviceEvents events;
    // Direction of the latest device event, read through lastEvent: true for arrival, false for
    // removal.
    std::optional<bool> last;
    // Both sources read this list by reference, so editing it and firing changed() is all a device
    // event takes.
    QList<PrinterDevice> attached;
    PrinterConfigController::Sources s;
    s.findUsbPrinters = [&attached]() -> QCoro::Task<QList<PrinterDevice>> { co_return attached; };
    s.devicesCount = [&attached]() -> QCoro::Task<std::optional<int>> { co_return int(attached.size()); };
    s.deviceNotifier = &events;
    // The signal is given as a SIGNAL() string, so the controller connects by name to whatever
    // object deviceNotifier points at.
    s.deviceSignal = SIGNAL(changed());
    s.lastEvent = [&last] { return last; };
    PrinterConfigController setup(*f.service, s);
    QStringList snacks;
    QObject::connect(&setup, &PrinterConfigController::snackBar, &setup, [&snacks](const QString& t) { snacks << t; });
    setup.open();
    WAIT_UNTIL(!setup.loadingUsb(), 2000);
    EXPECT_TRUE(setup.usbPrinters().isEmpty());

    attached = {usbPrinter(QStringLiteral("Chegou"), 5, QStringLiteral("/dev/usb/lp1"), QStringLiteral("ZD220"), QStringLiteral("Zebra"))};
    last = true;
    // The event makes the controller reload the list and the count and raise one snack bar.
    emit events.changed();
    WAIT_EQ(setup.usbPrinters().size(), 1, 2000);
    WAIT_EQ(setup.usbDeviceCountText(), QStringLiteral("1"), 2000);
    EXPECT_EQ(snacks, (QStringList{"Dispositivo USB conectado"}));

    attached.clear();
    last = false;
    emit events.changed();
    WAIT_UNTIL(setup.usbPrinters().isEmpty(), 2000);
    // value(1) gives an empty string when no second snack bar came, so a missing notice fails the
    // comparison and is not an out-of-range read.
    EXPECT_EQ(snacks.value(1), "Dispositivo USB removido");
}

#include "setup_controller_test.moc"
