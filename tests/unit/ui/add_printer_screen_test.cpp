// The add-printer screens on the real window, reached from the printer setup screen:
// every state checked at both window sizes with a screenshot.
#include "unit/ui/screen_support.h"
#include "unit/ui/settings_write_lock.h"
#include "unit/ui/wait_until.h"

#include "integration/printing/printer_simulator.h"
#include "platform/print_spooler.h"
#include "unit/printing/printing_test_support.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "ui/app_context.h"
#include "ui/home_controller.h"
#include "ui/printer_config_controller.h"
#include "ui/printer_queue_controller.h"
#include "ui/route_label.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

constexpr int kPort = 42520;

// Gathers the snack bar text now showing plus every queued one, so a notice is found whether it is
// on screen or still waiting behind another; with no snackBarHost item the list is empty, and an
// empty current text is skipped.
QStringList snackBarsSeen(QQuickWindow* win)
{
    QStringList out;
    if (QQuickItem* host = screens::item(win, QStringLiteral("snackBarHost"))) {
        const QString current = host->property("current").toString();
        if (!current.isEmpty())
            out << current;
        for (const QVariant& v : host->property("pending").toList())
            out << v.toString();
    }
    return out;
}

// Puts a fresh printer service in place and then sets the setup screen's default sources to ones
// that find nothing, so only printers added by the test appear; each test resets the sources with
// std::nullopt as its last step.
void freshPrinters()
{
    screens::freshPrinterService();
    // Nothing found by discovery in these tests: only what is added here shows.
    PrinterConfigController::Sources sources;
    sources.findUsbPrinters = []() -> QCoro::Task<QList<PrinterDevice>> { co_return QList<PrinterDevice>{}; };
    sources.findNetworkPrinters = []() -> QCoro::Task<QList<PrinterDevice>> { co_return QList<PrinterDevice>{}; };
    // An engaged optional holding zero devices, not std::nullopt.
    sources.devicesCount = []() -> QCoro::Task<std::optional<int>> { co_return 0; };
    PrinterConfigController::setDefaultSources(sources);
}

// From the home screen to the setup screen's add-by-hand buttons.
void openSetupManual(QQuickWindow* win)
{
    // The home screen may still be loading, so this waits up to 5000 for the button before
    // clicking.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("configurePrinterButton")) != nullptr, 5000);
    // An ASSERT here only returns from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test too.
    ASSERT_TRUE(screens::click(win, QStringLiteral("configurePrinterButton")));
    screens::settle(600);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("PrinterSetupPage")), nullptr);
    // Shows the add-by-hand buttons that the tests click next.
    ASSERT_TRUE(screens::click(win, QStringLiteral("manualToggle")));
    screens::settle(200);
}

} // namespace

// The simulator added by address through the screen becomes selectable on the setup
// screen and can be confirmed as the default; on the way, every error the form shows.
TEST(AddPrinterScreens, NetworkPrinterByAddress)
{
    // Run before the Frame is built so the window starts with the empty service and sources.
    freshPrinters();
    printingtest::PrinterSimulator sim;
    // The simulator that accepts connections; port 0 is passed and the test reads the real port
    // back with port() wherever it needs it.
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--host"), QStringLiteral("127.0.0.2")}));
    printingtest::PrinterSimulator deaf;
    // A second simulator on the same host in refuse mode, used for the connection failure dialog.
    ASSERT_TRUE(deaf.start(QStringLiteral("refuse"), 0, {QStringLiteral("--host"), QStringLiteral("127.0.0.2")}));

    // The USB test builds its Frame on kPort + 20, so the two tests pass different values here.
    screens::Frame f(kPort, screens::quietQueue());
    QQuickWindow* win = f.window;
    ASSERT_NE(win, nullptr);
    // Stops the test if the helper hit a fatal assertion.
    ASSERT_NO_FATAL_FAILURE(openSetupManual(win));
    ASSERT_TRUE(screens::click(win, QStringLiteral("addNetworkButton")));
    screens::settle(600);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("AddNetworkPrinterPage")), nullptr);
    EXPECT_EQ(resourceRouteLabel(), "/add-network-printer");
    EXPECT_EQ(screens::text(win, QStringLiteral("appBarTitle")), "Adicionar Impressora de Rede");
    // The port field starts filled with 9100, so the empty-form check below still shows a port
    // message.
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("portFieldInput")), "9100");
    // Takes the named screenshot; the header says every state is checked at both window sizes.
    screens::expectLaidOut(win, QStringLiteral("add-network-empty"));

    // Saving an empty form shows what is missing under each field.
    ASSERT_TRUE(screens::click(win, QStringLiteral("addPrinterButton")));
    screens::settle(200);
    // One click on an empty form fills all three field messages at once.
    EXPECT_EQ(screens::text(win, QStringLiteral("printerFieldMessage")), "Por favor, selecione uma impressora");
    EXPECT_EQ(screens::text(win, QStringLiteral("ipFieldMessage")), "Por favor, insira o endereço IP");
    EXPECT_EQ(screens::text(win, QStringLiteral("portFieldMessage")), "Porta de comunicação da impressora");
    screens::expectLaidOut(win, QStringLiteral("add-network-missing"));

    // The printer dialog: network printers, filtered by what is typed.
    ASSERT_TRUE(screens::click(win, QStringLiteral("printerFieldDropDown")));
    screens::settle(400);
    ASSERT_TRUE(screens::popupOpen(win, QStringLiteral("printerDialog")));
    QQuickItem* search = screens::visibleItem(win, QStringLiteral("printerSearchField"));
    ASSERT_NE(search, nullptr);
    // The key clicks below go to the window, so they only reach the search field because it holds
    // the focus.
    EXPECT_TRUE(search->hasActiveFocus()) << "the search field takes the focus";
    screens::expectLaidOut(win, QStringLiteral("add-network-printer-dialog"));
    // "zd23" narrows the network list to a single row, the Zebra ZD230.
    for (const QChar c : QStringLiteral("zd23"))
        QTest::keyClick(win, c.toLatin1());
    screens::settle(200);
    const QList<QQuickItem*> rows = screens::visibleItems(win, QStringLiteral("printerRow"));
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows.first()->property("printerText").toString(), "Zebra ZD230");
    // The badge shows the model supports both USB and network.
    EXPECT_EQ(screens::text(win, QStringLiteral("printerRowBadge")), "COMPATÍVEL • USB+REDE");
    screens::expectLaidOut(win, QStringLiteral("add-network-printer-dialog-search"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("printerRow")));
    screens::settle(400);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("printerDialog")));
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("printerFieldInput")), "Zebra ZD230");
    EXPECT_EQ(screens::text(win, QStringLiteral("compatibilityBadgeText")), "Totalmente compatível");
    // Once a printer is chosen, the error gives way to the field's helper text.
    EXPECT_EQ(screens::text(win, QStringLiteral("printerFieldMessage")), "Selecione a marca e modelo da impressora");

    // The address typed with Tab between the numbers; a bad one is refused.
    screens::typeInto(win, QStringLiteral("ipFieldInput"), QStringLiteral("10.0.0.256"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("addPrinterButton")));
    screens::settle(200);
    EXPECT_EQ(screens::text(win, QStringLiteral("ipFieldMessage")), "Cada número do IP deve estar entre 0 e 255");
    screens::typeInto(win, QStringLiteral("ipFieldInput"), QStringLiteral("127"));
    QTest::keyClick(win, Qt::Key_Tab);
    for (const char c : {'0'})
        QTest::keyClick(win, c);
    QTest::keyClick(win, Qt::Key_Tab);
    QTest::keyClick(win, '0');
    QTest::keyClick(win, Qt::Key_Tab);
    QTest::keyClick(win, '2');
    screens::settle(100);
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("ipFieldInput")), "127.0.0.2");
    EXPECT_TRUE(screens::visibleItem(win, QStringLiteral("ipFieldInput"))->hasActiveFocus()) << "Tab never leaves the field";
    // A valid address puts the field back to its hint about using Tab between octets.
    EXPECT_EQ(screens::text(win, QStringLiteral("ipFieldMessage")), "Digite os números do IP (TAB para próximo octeto)");

    // A port out of range, then a privileged one.
    screens::typeInto(win, QStringLiteral("portFieldInput"), QStringLiteral("70000"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("addPrinterButton")));
    screens::settle(200);
    EXPECT_EQ(screens::text(win, QStringLiteral("portFieldMessage")), "Porta deve estar entre 1 e 65535");
    screens::expectLaidOut(win, QStringLiteral("add-network-port-out-of-range"));
    // The field drops the "x" and keeps "22", which is in range but brings the privileged-port
    // message without a save click.
    screens::typeInto(win, QStringLiteral("portFieldInput"), QStringLiteral("2x2"));
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("portFieldInput")), "22") << "digits only";
    EXPECT_EQ(screens::text(win, QStringLiteral("portFieldMessage")), "Porta 22 pode requerer privilégios especiais");
    // None of the refused attempts so far stored a manual network printer.
    EXPECT_TRUE(PrinterService::instance().getManualNetworkPrinters().isEmpty());

    // A printer that does not answer: the dialog, and the screen stays.
    screens::typeInto(win, QStringLiteral("portFieldInput"), QString::number(deaf.port()));
    ASSERT_TRUE(screens::click(win, QStringLiteral("addPrinterButton")));
    // The connection is tried after the click, so the test waits up to 5000 for the failure
    // dialog.
    WAIT_UNTIL(screens::popupOpen(win, QStringLiteral("connectionFailureDialog")), 5000);
    screens::settle(300);
    EXPECT_EQ(screens::text(win, QStringLiteral("failureTitle")), "Não foi possível conectar à impressora");
    EXPECT_EQ(screens::text(win, QStringLiteral("failureMessage")),
              PrinterService::networkPrinterUnreachableMessage(QStringLiteral("127.0.0.2"), deaf.port()));
    screens::expectLaidOut(win, QStringLiteral("add-network-unreachable"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("failureOkButton")));
    screens::settle(400);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("connectionFailureDialog")));
    // Closing the dialog leaves the add screen open with the form as it was.
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("AddNetworkPrinterPage")), nullptr);
    // A failed connection saves nothing.
    EXPECT_TRUE(PrinterService::instance().getManualNetworkPrinters().isEmpty());

    // The simulator: saved, the screen closes, and the setup screen selects it.
    screens::typeInto(win, QStringLiteral("portFieldInput"), QString::number(sim.port()));
    ASSERT_TRUE(screens::click(win, QStringLiteral("addPrinterButton")));
    const QString address = QStringLiteral("127.0.0.2:%1").arg(sim.port());
    // A successful save closes the add screen and goes back to the setup screen.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("AddNetworkPrinterPage")) == nullptr, 5000);
    screens::settle(600);
    // On failure the message lists every notice seen, joined with "|".
    EXPECT_TRUE(snackBarsSeen(win).contains("Impressora Adicionada: Impressora Zebra ZD230 adicionada com sucesso!"))
        << snackBarsSeen(win).join('|').toStdString();
    // The new printer is listed among the saved network printers under its address.
    ASSERT_NE(screens::printerItem(win, QStringLiteral("savedNetworkPrinter"), address), nullptr);
    // The setup screen selects the newly added printer by itself.
    EXPECT_EQ(screens::text(win, QStringLiteral("selectedPrinterName")), "Zebra ZD230");
    screens::expectLaidOut(win, QStringLiteral("add-network-returned-to-setup"));
    // The confirm button has to be both visible and enabled before the click will do anything.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("confirmButton"))
                   && screens::visibleItem(win, QStringLiteral("confirmButton"))->isEnabled(),
               5000);
    ASSERT_TRUE(screens::click(win, QStringLiteral("confirmButton")));
    screens::settle(600);
    // Confirming is the step that makes the printer the service's default.
    ASSERT_TRUE(PrinterService::instance().defaultPrinter().has_value());
    EXPECT_EQ(PrinterService::instance().defaultPrinter()->address, address);
    // The status label reaches "Conectado" once the accepting simulator answers; it gets up to
    // 8000.
    WAIT_EQ(screens::text(win, QStringLiteral("connectionStatus")), QStringLiteral("Conectado"), 8000);

    // Undoes freshPrinters' sources so later tests get the normal ones.
    PrinterConfigController::setDefaultSources(std::nullopt);
}

namespace {
// A spooler with no queues, so no print queue is found for the USB printer saved in this test.
class NoQueues : public platform::PrintSpooler {
public:
    QList<platform::SpoolerQueue> queues() override { return {}; }
};
} // namespace

// A USB printer chosen from the plug-in's devices and the catalog: the empty device list,
// the switch to every device, a retry that finds the printer, and saving it as the
// default; the setup screen selects it.
TEST(AddPrinterScreens, UsbPrinterFromTheConnectedDevices)
{
    freshPrinters();
    // One fake print interface at /dev/usb/lp0 whose hex ids 0A5F and 0164 equal 2655 and 356, the
    // decimal ids the device list gives the printer further down.
    auto io = std::make_shared<printingtest::FakeUsbPrinterIo>();
    io->interfaces = {{QStringLiteral("/dev/usb/lp0"), QStringLiteral("0A5F"), QStringLiteral("0164"), {}}};
    // Shared with the query lambda, so replacing its contents later changes what the next query
    // returns without setting the query again.
    auto devices = std::make_shared<QVariantList>();
    PrinterService::instance().setUsbPrinterIo(io);
    PrinterService::instance().setPrintSpooler(std::make_shared<NoQueues>());
    PrinterService::instance().setConnectedUsbDevicesQuery([devices]() -> QCoro::Task<QVariant> { co_return QVariant(*devices); });

    // A different port value from the network test's Frame.
    screens::Frame f(kPort + 20, screens::quietQueue());
    QQuickWindow* win = f.window;
    ASSERT_NE(win, nullptr);
    ASSERT_NO_FATAL_FAILURE(openSetupManual(win));
    ASSERT_TRUE(screens::click(win, QStringLiteral("addUsbButton")));
    screens::settle(600);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("AddUsbPrinterPage")), nullptr);
    EXPECT_EQ(resourceRouteLabel(), "/add-usb-printer");
    EXPECT_EQ(screens::text(win, QStringLiteral("appBarTitle")), "Adicionar Impressora USB");
    screens::expectLaidOut(win, QStringLiteral("add-usb-empty"));

    // Nothing chosen: the device field says so.
    ASSERT_TRUE(screens::click(win, QStringLiteral("addPrinterButton")));
    screens::settle(200);
    EXPECT_EQ(screens::text(win, QStringLiteral("deviceFieldMessage")), "Por favor, selecione um dispositivo USB");
    screens::expectLaidOut(win, QStringLiteral("add-usb-no-device"));

    // No device connected yet: the empty dialog, for printers and then for every device.
    ASSERT_TRUE(screens::click(win, QStringLiteral("deviceFieldDropDown")));
    screens::settle(400);
    ASSERT_TRUE(screens::popupOpen(win, QStringLiteral("deviceDialog")));
    // With no devices, the dialog first says no compatible USB device was found.
    EXPECT_EQ(screens::text(win, QStringLiteral("noDevicesText")), "Nenhum dispositivo USB compatível encontrado.");
    screens::expectLaidOut(win, QStringLiteral("add-usb-device-dialog-empty"));
    // Switches the empty dialog to every device, so the text changes and the separate show-others
    // button goes away.
    ASSERT_TRUE(screens::click(win, QStringLiteral("emptyShowOtherDevicesButton")));
    screens::settle(200);
    EXPECT_EQ(screens::text(win, QStringLiteral("noDevicesText")), "Nenhum dispositivo USB encontrado.");
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("showOtherDevicesButton")), nullptr);

    // The printer and a keyboard are plugged in; "Tentar novamente" finds both.
    *devices = {QVariantMap{{"vendorId", 2655}, {"productId", 356}, {"deviceClass", 7}, {"deviceName", "ZTC ZD220-203dpi"}},
                QVariantMap{{"vendorId", 1133}, {"productId", 49271}, {"deviceClass", 3}, {"deviceName", "Teclado"}}};
    ASSERT_TRUE(screens::click(win, QStringLiteral("retryDevicesButton")));
    // Both rows show because the dialog is still in every-device mode from the earlier click.
    WAIT_EQ(screens::visibleItems(win, QStringLiteral("deviceRow")).size(), 2, 3000);
    screens::expectLaidOut(win, QStringLiteral("add-usb-device-dialog-all"));
    QQuickItem* toggle = screens::visibleItem(win, QStringLiteral("showAllSwitch"));
    ASSERT_NE(toggle, nullptr);
    // Clicks the switch near its left edge at half its height, turning every-device mode off.
    ASSERT_TRUE(screens::clickAt(win, toggle, QPointF(20, toggle->height() / 2)));
    screens::settle(200);
    const QList<QQuickItem*> rows = screens::visibleItems(win, QStringLiteral("deviceRow"));
    // With the switch off, only the printer is left.
    ASSERT_EQ(rows.size(), 1) << "printers only";
    // The row name is "Impressora USB (" followed by the device name the plug-in reported and ")".
    EXPECT_EQ(rows.first()->property("deviceName").toString(), "Impressora USB (ZTC ZD220-203dpi)");
    screens::expectLaidOut(win, QStringLiteral("add-usb-device-dialog-printers"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("deviceRow")));
    screens::settle(400);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("deviceDialog")));
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("deviceFieldInput")), "Impressora USB (ZTC ZD220-203dpi)");
    // Picking a device closes the dialog and replaces the error with the field's helper text.
    EXPECT_EQ(screens::text(win, QStringLiteral("deviceFieldMessage")), "Escolha o dispositivo USB conectado");

    // Brand and model from the catalog's USB printers.
    ASSERT_TRUE(screens::click(win, QStringLiteral("printerFieldDropDown")));
    screens::settle(400);
    ASSERT_TRUE(screens::popupOpen(win, QStringLiteral("printerDialog")));
    // "zd22" narrows the catalog list to the Zebra ZD220.
    for (const QChar c : QStringLiteral("zd22"))
        QTest::keyClick(win, c.toLatin1());
    screens::settle(200);
    ASSERT_EQ(screens::visibleItems(win, QStringLiteral("printerRow")).size(), 1);
    // Only "USB" here, where the network screen's ZD230 showed "USB+REDE".
    EXPECT_EQ(screens::text(win, QStringLiteral("printerRowBadge")).toStdString(), "COMPATÍVEL • USB");
    screens::expectLaidOut(win, QStringLiteral("add-usb-printer-dialog"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("printerRow")));
    screens::settle(400);
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("printerFieldInput")), "Zebra ZD220");
    EXPECT_EQ(screens::text(win, QStringLiteral("compatibilityBadgeText")), "Totalmente compatível");
    screens::expectLaidOut(win, QStringLiteral("add-usb-ready"));

    // A custom name, used later both in the success notice and as the selected printer's name.
    screens::typeInto(win, QStringLiteral("nameFieldInput"), QStringLiteral("Balcao"));
    // The settings store refusing the write: the error notice, and the screen stays with
    // the form as it was.
    {
        // Holds the settings store's lock only inside this block, so the save in it is refused and
        // the save after the block goes through.
        SettingsWriteLock lock(SettingsStore::instance().path());
        ASSERT_TRUE(lock.held());
        ASSERT_TRUE(screens::click(win, QStringLiteral("addPrinterButton")));
        // Waits up to 5000 for the error notice, since the save runs after the click.
        WAIT_EQ(screens::snackBar(win), QStringLiteral("Erro: Não foi possível definir a impressora USB."), 5000);
    }
    screens::settle(300);
    // The refused save keeps the screen open with the typed name, and no default is set.
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("AddUsbPrinterPage")), nullptr);
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("nameFieldInput")), "Balcao");
    EXPECT_FALSE(PrinterService::instance().defaultPrinter().has_value());
    screens::expectLaidOut(win, QStringLiteral("add-usb-refused-by-the-store"));
    // Waits for the error notice to leave so that it is gone before the second save.
    WAIT_UNTIL(screens::snackBar(win).isEmpty(), 9000);

    // The same form, saved again with the store free.
    ASSERT_TRUE(screens::click(win, QStringLiteral("addPrinterButton")));
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("AddUsbPrinterPage")) == nullptr, 5000);
    screens::settle(600);
    EXPECT_TRUE(snackBarsSeen(win).contains("Impressora Adicionada: Impressora Balcao adicionada com sucesso!"))
        << snackBarsSeen(win).join('|').toStdString();
    ASSERT_TRUE(PrinterService::instance().defaultPrinter().has_value());
    // The address is built from the decimal ids in the device list, while the path comes from the
    // fake interface whose hex ids are the same numbers.
    EXPECT_EQ(PrinterService::instance().defaultPrinter()->address, "usb://2655:356");
    EXPECT_EQ(PrinterService::instance().defaultPrinter()->deviceDetails->value("devicePath").toString(), "/dev/usb/lp0");
    EXPECT_EQ(screens::text(win, QStringLiteral("selectedPrinterName")), "Balcao");
    // The setup screen's chip marks the selected printer as USB.
    EXPECT_EQ(screens::text(win, QStringLiteral("selectedPrinterChipText")), "USB");
    screens::expectLaidOut(win, QStringLiteral("add-usb-returned-to-setup"));

    // Resets the sources set by freshPrinters.
    PrinterConfigController::setDefaultSources(std::nullopt);
}
