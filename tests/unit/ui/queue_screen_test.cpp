// The printer queue page on the real window: the empty state, a printer simulator as the
// default printer (connected), the simulator stopped (disconnected, reconnection series),
// and the buttons to the other screens.
#include "unit/ui/manual_clock.h"
#include "unit/ui/screen_support.h"
#include "unit/ui/wait_until.h"

#include "integration/printing/printer_simulator.h"
#include "printers/printer_service.h"
#include "printers/printer_status_service.h"
#include "settings/settings_store.h"
#include "ui/app_context.h"
#include "ui/home_controller.h"
#include "ui/printer_config_controller.h"
#include "ui/printer_queue_controller.h"
#include "ui/route_label.h"

#include <QFile>
#include <QQmlApplicationEngine>
#include <QTemporaryDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

constexpr int kPort = 42400;

PrinterDevice simulatorPrinter(const QString& address)
{
    return screens::networkPrinter(address, QStringLiteral("Expedição — Zebra ZD220"), QStringLiteral("Zebra"), QStringLiteral("ZD220"));
}

// A USB device with a generic model string and no brand assigned. The first test expects that
// picking it opens the add-USB-printer screen, and that confirming it opens the model dialog
// instead of saving.
PrinterDevice genericUsb()
{
    PrinterDevice p;
    p.name = QStringLiteral("USB Printer (Zebra)");
    p.address = QStringLiteral("usb://2655:1");
    p.type = PrinterType::usb;
    p.model = QStringLiteral("Windows USB");
    p.isThermal = true;
    p.deviceDetails = QVariantMap{{QStringLiteral("vendorId"), 2655}, {QStringLiteral("productId"), 1},
                                  {QStringLiteral("deviceClass"), 7}, {QStringLiteral("devicePath"), QStringLiteral("/dev/usb/lp0")}};
    return p;
}

} // namespace

// The main road: no printer -> the setup screen -> the simulator (saved by hand) picked
// and confirmed -> the card shows it connected -> the simulator stops -> disconnected and
// the reconnection series runs.
TEST(QueueScreen, ChoosingTheSimulatorThroughTheSetupScreen)
{
    // The empty-card checks below need the test to start with no default printer.
    screens::freshPrinterService();

    printingtest::PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    // Added by hand, as `brevindo printers add-network` does.
    ASSERT_TRUE(PrinterService::instance().savePrinter(simulatorPrinter(sim.address())));
    // A second saved network printer. It stays non-default and is removed near the end, after the
    // dialog is confirmed; that leaves one saved printer, the simulator.
    PrinterDevice spare = simulatorPrinter(QStringLiteral("127.0.0.3:9100"));
    spare.name = QStringLiteral("Reserva");
    ASSERT_TRUE(PrinterService::instance().savePrinter(spare));
    // What discovery finds in this test: one USB device without a model, and another
    // network printer.
    PrinterConfigController::Sources sources;
    sources.findUsbPrinters = []() -> QCoro::Task<QList<PrinterDevice>> { co_return QList<PrinterDevice>{genericUsb()}; };
    sources.findNetworkPrinters = []() -> QCoro::Task<QList<PrinterDevice>> {
        PrinterDevice other = simulatorPrinter(QStringLiteral("127.0.0.2:9100"));
        other.name = QStringLiteral("ZD230 da recepção");
        other.model = QStringLiteral("ZD230");
        co_return QList<PrinterDevice>{other};
    };
    // The setup screen shows this count as "Conectados: 1" on the USB chip.
    sources.devicesCount = []() -> QCoro::Task<std::optional<int>> { co_return 1; };
    PrinterConfigController::setDefaultSources(sources);

    auto console = std::make_shared<QStringList>();
    // The console sink collects the queue controller's lines. After the simulator stops, the test
    // reads them to confirm the disconnection and the first reconnection attempt.
    PrinterQueueController* queue = screens::quietQueue([console](const QString& line) { console->append(line); });
    screens::Frame f(kPort, queue);
    QQuickWindow* win = f.window;
    ASSERT_NE(win, nullptr);

    // No default printer: the empty card, nothing monitored.
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("emptyPrinterCard")), nullptr);
    EXPECT_EQ(screens::text(win, QStringLiteral("emptyTitle")), "Nenhuma Impressora Configurada");
    EXPECT_EQ(screens::text(win, QStringLiteral("emptyText")), "Para começar a imprimir, você precisa configurar uma impressora primeiro.");
    EXPECT_FALSE(queue->monitoring());
    // Waits for any toast to leave, so the empty-state layout check sees only the card.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("toast")) == nullptr, 8000);
    screens::expectLaidOut(win, QStringLiteral("queue-empty"));

    // The setup screen lists the USB device, the discovered and the saved printer.
    ASSERT_TRUE(screens::click(win, QStringLiteral("configurePrinterButton")));
    screens::settle(600);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("PrinterSetupPage")), nullptr);
    EXPECT_EQ(resourceRouteLabel(), "/printer-setup");
    // The setup lists fill in after the page opens, so the saved simulator item is waited for. The
    // discovered and USB items are then expected to be present already.
    WAIT_UNTIL(screens::printerItem(win, QStringLiteral("savedNetworkPrinter"), sim.address()) != nullptr, 5000);
    ASSERT_NE(screens::printerItem(win, QStringLiteral("discoveredPrinter"), QStringLiteral("127.0.0.2:9100")), nullptr);
    ASSERT_NE(screens::printerItem(win, QStringLiteral("usbPrinter"), QStringLiteral("usb://2655:1")), nullptr);
    EXPECT_EQ(screens::text(win, QStringLiteral("usbCountChipText")), "Conectados: 1");
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("selectedPrinterCard")), nullptr);
    ASSERT_TRUE(screens::click(win, QStringLiteral("manualToggle")));
    screens::expectLaidOut(win, QStringLiteral("setup-usb-network-saved"));

    // The USB device without a model asks for one: the add-USB-printer screen opens on it.
    ASSERT_TRUE(screens::clickAt(win, screens::printerItem(win, QStringLiteral("usbPrinter"), QStringLiteral("usb://2655:1")), QPointF(20, 30)));
    screens::settle(600);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("AddUsbPrinterPage")), nullptr);
    WAIT_EQ(screens::text(win, QStringLiteral("deviceFieldInput")), QStringLiteral("USB Printer (Zebra)"), 3000);
    ASSERT_TRUE(screens::click(win, QStringLiteral("backButton")));
    screens::settle(600);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("PrinterSetupPage")), nullptr);
    // Still selected, confirming it opens the model dialog instead of saving.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("confirmButton"))
                   && screens::visibleItem(win, QStringLiteral("confirmButton"))->isEnabled(),
               5000);
    // The USB device stays selected after coming back. Because it has no brand and model,
    // confirming opens the model dialog. Cancelling that dialog must leave the default printer
    // unset.
    ASSERT_TRUE(screens::click(win, QStringLiteral("confirmButton")));
    screens::settle(400);
    ASSERT_TRUE(screens::popupOpen(win, QStringLiteral("modelDialog")));
    QQuickItem* save = screens::visibleItem(win, QStringLiteral("saveModelButton"));
    ASSERT_NE(save, nullptr);
    EXPECT_FALSE(save->isEnabled()) << "no brand and model chosen yet";
    screens::expectLaidOut(win, QStringLiteral("setup-model-dialog"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("cancelModelButton")));
    screens::settle(400);
    EXPECT_FALSE(screens::popupOpen(win, QStringLiteral("modelDialog")));
    // Cancelling the model dialog saves nothing, so the service still has no default printer.
    EXPECT_FALSE(PrinterService::instance().defaultPrinter().has_value());

    // Pick the simulator and confirm.
    ASSERT_TRUE(screens::clickAt(win, screens::printerItem(win, QStringLiteral("savedNetworkPrinter"), sim.address()), QPointF(20, 30)));
    screens::settle(600);
    EXPECT_EQ(screens::text(win, QStringLiteral("selectedPrinterName")), "Expedição — Zebra ZD220");
    // "Rede" is the chip for a network printer. The USB test below expects "USB" on the same kind
    // of chip.
    EXPECT_EQ(screens::text(win, QStringLiteral("selectedPrinterChipText")), "Rede");
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("confirmButton"))
                   && screens::visibleItem(win, QStringLiteral("confirmButton"))->isEnabled(),
               5000);
    screens::expectLaidOut(win, QStringLiteral("setup-selected"));
    // Confirming the simulator closes the setup screen and makes the simulator the service's
    // default printer. The checks right after depend on both.
    ASSERT_TRUE(screens::click(win, QStringLiteral("confirmButton")));
    screens::settle(600);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("PrinterSetupPage")), nullptr) << "the screen closed";
    ASSERT_TRUE(PrinterService::instance().defaultPrinter().has_value());
    EXPECT_EQ(PrinterService::instance().defaultPrinter()->address, sim.address());
    // Announced by a toast, looked for at once: it leaves by itself after a few seconds,
    // which a slow run may spend waiting for the first check.
    QStringList toastTitles;
    for (QQuickItem* t : screens::visibleItems(win, QStringLiteral("toastTitle")))
        toastTitles << t->property("text").toString();
    EXPECT_TRUE(toastTitles.contains("Impressora Configurada")) << toastTitles.join('|').toStdString();

    // The card shows it, and the first check finds the simulator.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("printerCard")) != nullptr, 3000);
    EXPECT_EQ(screens::text(win, QStringLiteral("printerName")), "Expedição — Zebra ZD220");
    EXPECT_EQ(screens::text(win, QStringLiteral("printerAddress")), QStringLiteral("IP: ") + sim.address());
    EXPECT_EQ(screens::text(win, QStringLiteral("printerTypeChipText")), "Rede");
    // Monitoring starts only once a default printer exists. Its first check must reach the running
    // simulator before the card reads "Conectado".
    WAIT_UNTIL(queue->monitoring(), 5000);
    WAIT_EQ(screens::text(win, QStringLiteral("connectionStatus")), QStringLiteral("Conectado"), 5000);
    screens::expectLaidOut(win, QStringLiteral("queue-connected-with-toast"));
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("toast")) == nullptr, 8000);
    screens::expectLaidOut(win, QStringLiteral("queue-connected"));

    // The simulator goes away: within one check period the card shows it disconnected and
    // the reconnection series starts.
    sim.stop();
    // The 9000 ms limit gives room for one full 5-second check period plus the time the failing
    // check itself takes.
    WAIT_EQ(screens::text(win, QStringLiteral("connectionStatus")), QStringLiteral("Desconectado"), 9000);
    EXPECT_TRUE(console->contains("DIAGNÓSTICO: Impressora DESCONECTADA - UI atualizada corretamente"));
    EXPECT_TRUE(console->contains("Agendando tentativa de reconexão #1 em 2s"));
    // Attempt #1 is scheduled 2 s after the failed check, so 4000 ms is enough for it to fire and
    // print "Tentando reconectar".
    WAIT_UNTIL(console->contains("Executando tentativa de reconexão #1"), 4000);
    EXPECT_TRUE(console->contains(QStringLiteral("Tentando reconectar com Expedição — Zebra ZD220...")));
    screens::expectLaidOut(win, QStringLiteral("queue-disconnected"));

    // Printer settings, and back.
    ASSERT_TRUE(screens::click(win, QStringLiteral("printerSettingsButton")));
    screens::settle(600);
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("PrinterSettingsPage")), nullptr);
    EXPECT_EQ(screens::text(win, QStringLiteral("appBarTitle")), "Configurações da Impressora");
    ASSERT_TRUE(screens::click(win, QStringLiteral("backButton")));
    screens::settle(600);

    // Printer selection again: the default printer's saved item cannot be removed.
    ASSERT_TRUE(screens::click(win, QStringLiteral("printerSelectionButton")));
    screens::settle(600);
    WAIT_UNTIL(screens::printerItem(win, QStringLiteral("discoveredPrinter"), QStringLiteral("127.0.0.2:9100")) != nullptr, 5000);
    // Selects the discovered printer, so the default's saved item is no longer the selected one.
    // The assertion below expects its remove button to show in that state.
    ASSERT_TRUE(screens::clickAt(win, screens::printerItem(win, QStringLiteral("discoveredPrinter"), QStringLiteral("127.0.0.2:9100")), QPointF(20, 30)));
    screens::settle(600);
    QQuickItem* savedItem = screens::printerItem(win, QStringLiteral("savedNetworkPrinter"), sim.address());
    ASSERT_NE(savedItem, nullptr);
    QQuickItem* remove = screens::child(savedItem, QStringLiteral("removePrinterButton"));
    ASSERT_NE(remove, nullptr) << "another printer is selected: the default's item shows its remove button";
    ASSERT_TRUE(screens::clickAt(win, remove, QPointF(remove->width() / 2, remove->height() / 2)));
    screens::settle(400);
    // Trying to remove the default printer opens an explanatory dialog. Pressing "understood"
    // removes nothing, so the two saved printers (simulator and spare) remain.
    ASSERT_TRUE(screens::popupOpen(win, QStringLiteral("defaultPrinterDialog")));
    screens::expectLaidOut(win, QStringLiteral("setup-default-printer-dialog"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("understoodButton")));
    screens::settle(400);
    EXPECT_EQ(PrinterService::instance().getManualNetworkPrinters().size(), 2) << "nothing removed";

    // Another saved printer is removed after the confirmation.
    QQuickItem* spareItem = screens::printerItem(win, QStringLiteral("savedNetworkPrinter"), QStringLiteral("127.0.0.3:9100"));
    ASSERT_NE(spareItem, nullptr);
    QQuickItem* removeSpare = screens::child(spareItem, QStringLiteral("removePrinterButton"));
    ASSERT_NE(removeSpare, nullptr);
    ASSERT_TRUE(screens::clickAt(win, removeSpare, QPointF(removeSpare->width() / 2, removeSpare->height() / 2)));
    screens::settle(400);
    ASSERT_TRUE(screens::popupOpen(win, QStringLiteral("removePrinterDialog")));
    EXPECT_EQ(screens::text(win, QStringLiteral("removeName")), "Reserva");
    screens::expectLaidOut(win, QStringLiteral("setup-remove-dialog"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("confirmRemoveButton")));
    screens::settle(600);
    // Only the simulator is left among the saved network printers, and the spare's item is gone
    // from the list.
    EXPECT_EQ(PrinterService::instance().getManualNetworkPrinters().size(), 1);
    EXPECT_EQ(screens::printerItem(win, QStringLiteral("savedNetworkPrinter"), QStringLiteral("127.0.0.3:9100")), nullptr);
    QStringList toastMessages;
    for (QQuickItem* t : screens::visibleItems(win, QStringLiteral("toastMessage")))
        toastMessages << t->property("text").toString();
    EXPECT_TRUE(toastMessages.contains("A impressora \"Reserva\" foi removida com sucesso.")) << toastMessages.join('|').toStdString();
    screens::expectLaidOut(win, QStringLiteral("setup-after-removal-toast"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("backButton")));
    screens::settle(600);
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("printerCard")), nullptr);

    // Clears the scripted discovery sources, so later tests and screens do not see the fixed
    // devices defined above.
    PrinterConfigController::setDefaultSources(std::nullopt);
}

namespace {
// Its single signal is emitted by hand to let the scripted connection check in
// ConnectingStateOfAUsbPrinter finish. Q_OBJECT in a .cpp file needs the moc output included at
// the end of this file.
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};
} // namespace

// "Conectando..." lasts as long as the first check; a USB printer shows its chip.
TEST(QueueScreen, ConnectingStateOfAUsbPrinter)
{
    // Resets settings and the printer service, so the USB printer set below is the only default.
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
    PrinterDevice usb;
    usb.name = QStringLiteral("Balcão");
    usb.address = QStringLiteral("usb://2655:1");
    usb.type = PrinterType::usb;
    usb.model = QStringLiteral("GC420t");
    usb.brand = QStringLiteral("Zebra");
    usb.isThermal = true;
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(usb));

    ManualClock clock;
    Gate gate;
    // The connection check suspends until the gate opens. The first check therefore stays in
    // progress, and the card reads "Conectando...", for as long as the test needs.
    auto test = [&gate](PrinterDevice) -> QCoro::Task<bool> {
        co_await qCoro(&gate, &Gate::opened);
        co_return true;
    };
    // The manual clock is never advanced in this test. No timed check ever fires, and only the
    // check started with the page runs.
    auto* queue = new PrinterQueueController(PrinterService::instance(), clock, test, nullptr);
    queue->setConsole({});
    // kPort + 20 keeps this window's port different from the other tests' ports.
    screens::Frame w(kPort + 20, queue);
    ASSERT_NE(w.window, nullptr);
    WAIT_UNTIL(screens::visibleItem(w.window, QStringLiteral("toast")) == nullptr, 8000);
    EXPECT_EQ(screens::text(w.window, QStringLiteral("connectionStatus")), "Conectando...");
    EXPECT_EQ(screens::text(w.window, QStringLiteral("printerTypeChipText")), "USB");
    screens::expectLaidOut(w.window, QStringLiteral("queue-connecting-usb"));
    // Opening the gate resumes the pending check, which returns true. After a short settle the
    // card reads "Conectado".
    emit gate.opened();
    screens::settle(100);
    EXPECT_EQ(screens::text(w.window, QStringLiteral("connectionStatus")), "Conectado");
}

// What the printer reports about itself shows on the card in words while it stays
// connected, and goes when it is fixed.
TEST(QueueScreen, CardShowsWhatThePrinterReports)
{
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
    // Also resets the status service, because this test reads what the printer reports about
    // itself.
    PrinterStatusService::resetInstance();
    QTemporaryDir dir;
    const QString control = dir.filePath(QStringLiteral("status"));
    // Truncates and rewrites the file given to the simulator as --status-file. The card is
    // expected to show the flags in words. For example, paper-out,head-open becomes "Sem papel,
    // Cabeça aberta", and the same line goes to the console.
    const auto setState = [&control](const QByteArray& flags) {
        QFile f(control);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(flags);
    };
    setState("paper-out,head-open");
    printingtest::PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--status-file"), control}));
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(simulatorPrinter(sim.address())));

    auto console = std::make_shared<QStringList>();
    PrinterQueueController* queue = screens::quietQueue([console](const QString& line) { console->append(line); });
    screens::Frame w(kPort + 40, queue);
    ASSERT_NE(w.window, nullptr);

    // Up to 8000 ms is allowed for the first reported status to reach the card. The connection
    // must still read "Conectado" while the status line shows.
    WAIT_EQ(screens::text(w.window, QStringLiteral("printerStatusText")), QStringLiteral("Sem papel, Cabeça aberta"), 8000);
    EXPECT_NE(screens::visibleItem(w.window, QStringLiteral("printerStatusRow")), nullptr);
    EXPECT_EQ(screens::text(w.window, QStringLiteral("connectionStatus")), "Conectado");
    EXPECT_TRUE(console->contains(QStringLiteral("Impressora informou: Sem papel, Cabeça aberta")));
    WAIT_UNTIL(screens::visibleItem(w.window, QStringLiteral("toast")) == nullptr, 8000);
    screens::expectLaidOut(w.window, QStringLiteral("queue-paper-out"));

    setState("paused,ribbon-out");
    // The new flags are picked up at a later check, so the 12000 ms wait spans more than two
    // 5-second periods.
    WAIT_EQ(screens::text(w.window, QStringLiteral("printerStatusText")), QStringLiteral("Pausada, Sem ribbon"), 12000);

    // Fixed: the line goes at the next check.
    setState("none");
    // "none" must clear the controller's status text, and with it the status row on the card.
    WAIT_EQ(queue->statusText(), QString(), 12000);
    EXPECT_EQ(screens::visibleItem(w.window, QStringLiteral("printerStatusRow")), nullptr);

    // A printer that does not answer the status query is "unknown": nothing is claimed.
    setState("paper-out,silent");
    // 7000 ms is longer than one 5-second period, so at least one check runs with the silent flag.
    // An unanswered status query must leave the status text empty and the printer shown as
    // connected.
    screens::settle(7000);
    EXPECT_EQ(queue->statusText(), QString());
    EXPECT_EQ(screens::text(w.window, QStringLiteral("connectionStatus")), "Conectado");
}

#include "queue_screen_test.moc"
