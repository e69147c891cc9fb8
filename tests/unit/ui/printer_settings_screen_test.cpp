// The printer settings screen on the real window, with the printer simulator as the default
// printer: typing the values, the preview, printing the calibration label (and a printer
// that is gone), refusing bad offsets, saving, and the saved offsets reaching the next
// label converted over HTTP.
#include "unit/ui/screen_support.h"

#include "conversion_test_support.h"
#include "integration/printing/printer_simulator.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "ui/app_context.h"
#include "ui/calibration_preview_painter.h"
#include "ui/home_controller.h"
#include "ui/printer_queue_controller.h"
#include "ui/route_label.h"

#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

constexpr int kPort = 42470;

PrinterDevice simulatorPrinter(const QString& address, bool ppla = false)
{
    PrinterDevice p;
    p.name = ppla ? QStringLiteral("Argox da Expedição") : QStringLiteral("Expedição — Zebra ZD220");
    p.address = address;
    p.type = PrinterType::network;
    p.brand = ppla ? QStringLiteral("Argox") : QStringLiteral("Zebra");
    p.model = ppla ? QStringLiteral("OS-214 Plus") : QStringLiteral("ZD220");
    p.isThermal = true;
    return p;
}

void expectLaidOut(QQuickWindow* window, const QString& name)
{
    const QStringList faults = screens::checkAtBothSizes(window, name);
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
}

// Scrolls the page so that the item is in view, as the operator would.
void scrollTo(QQuickWindow* window, const QString& name)
{
    QQuickItem* target = screens::visibleItem(window, name);
    if (!target)
        return;
    for (QQuickItem* p = target->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable"))
            continue;
        QQuickItem* content = p->property("contentItem").value<QQuickItem*>();
        const qreal y = target->mapToItem(content, QPointF(0, 0)).y();
        const qreal maxY = std::max<qreal>(0, p->property("contentHeight").toReal() - p->height());
        p->setProperty("contentY", std::clamp<qreal>(y - p->height() / 3, 0, maxY));
        screens::settle(100);
        return;
    }
}

bool clickInView(QQuickWindow* window, const QString& name)
{
    scrollTo(window, name);
    return screens::click(window, name);
}

// Replaces a field's text by typing, as the operator does.
void typeInto(QQuickWindow* window, const QString& field, const QString& text)
{
    ASSERT_TRUE(clickInView(window, field)) << field.toStdString();
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Backspace);
    for (const QChar c : text)
        QTest::keyClick(window, c.toLatin1());
    screens::settle(50);
}

QString fieldText(QQuickWindow* window, const QString& field)
{
    QQuickItem* i = screens::visibleItem(window, field);
    return i ? i->property("text").toString() : QStringLiteral("<missing>");
}

QString snackBar(QQuickWindow* window)
{
    return screens::item(window, QStringLiteral("snackBarHost"))->property("current").toString();
}

QString snackBarTone(QQuickWindow* window)
{
    return screens::item(window, QStringLiteral("snackBarHost"))->property("currentTone").toString();
}

void waitForNoSnackBar(QQuickWindow* window)
{
    QTRY_VERIFY_WITH_TIMEOUT(snackBar(window).isEmpty(), 9000);
}

CalibrationPreviewPainter* preview(QQuickWindow* window)
{
    return qobject_cast<CalibrationPreviewPainter*>(screens::visibleItem(window, QStringLiteral("calibrationPreview")));
}

// The ^FO of the label the API server makes of a small picture now.
QByteArray fieldOriginOverHttp(quint16 port)
{
    const QByteArray png = convtest::encodeImage(convtest::labelPattern(120, 60), "png");
    const testutil::HttpResult answer = testutil::httpRequestPumping(
        QStringLiteral("127.0.0.1"), port, "POST", "/convert/bmp-to-zpl", {{"Content-Type", "application/octet-stream"}}, png);
    if (answer.status != 200)
        return "HTTP " + QByteArray::number(answer.status) + " " + answer.body.left(200);
    const qsizetype at = answer.body.indexOf("^FO");
    return answer.body.mid(at, answer.body.indexOf("^GFA") - at);
}

bool openSettings(QQuickWindow* window)
{
    if (!screens::click(window, QStringLiteral("printerSettingsButton")))
        return false;
    screens::settle(600);
    return screens::visibleItem(window, QStringLiteral("PrinterSettingsPage")) != nullptr;
}

} // namespace

TEST(PrinterSettingsScreen, CalibrateSaveAndTheNextLabelMoves)
{
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
    PrinterService::instance().initialize();
    printingtest::PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(simulatorPrinter(sim.address())));

    HomeController home;
    home.setStartPort(kPort);
    ResourceRouteObserver routes;
    auto* queue = new PrinterQueueController(PrinterService::instance(), UiClock::system(), {}, nullptr);
    queue->setConsole([](const QString&) {});
    AppContext context(&home, &routes, queue);
    queue->setParent(&context);
    screens::Window w = screens::open(&context);
    ASSERT_NE(w.window, nullptr);
    QQuickWindow* win = w.window;
    QTRY_VERIFY_WITH_TIMEOUT(home.serverRunning(), 10000);
    const quint16 port = static_cast<quint16>(home.port());
    QTRY_VERIFY_WITH_TIMEOUT(screens::visibleItem(win, QStringLiteral("toast")) == nullptr, 8000);
    EXPECT_EQ(fieldOriginOverHttp(port), "^FO0,0") << "nothing stored yet";

    // The screen opens with the defaults.
    ASSERT_TRUE(openSettings(win));
    EXPECT_EQ(resourceRouteLabel(), "/printer-settings");
    EXPECT_EQ(screens::text(win, QStringLiteral("appBarTitle")), "Configurações da Impressora");
    EXPECT_EQ(screens::text(win, QStringLiteral("settingsPrinterName")), "Expedição — Zebra ZD220");
    EXPECT_EQ(screens::text(win, QStringLiteral("calibrationCardTitle")), "Etiqueta de Calibração (tamanho 100x50mm)");
    EXPECT_EQ(fieldText(win, QStringLiteral("horizontalField")), "0");
    EXPECT_EQ(fieldText(win, QStringLiteral("verticalField")), "0");
    EXPECT_EQ(fieldText(win, QStringLiteral("widthField")), "100");
    EXPECT_EQ(fieldText(win, QStringLiteral("heightField")), "50");
    ASSERT_NE(preview(win), nullptr);
    EXPECT_FALSE(preview(win)->ppla());
    expectLaidOut(win, QStringLiteral("settings-opened"));

    // Typing: letters and a second separator are dropped; the summary and the preview follow.
    typeInto(win, QStringLiteral("horizontalField"), QStringLiteral("2,5a,"));
    EXPECT_EQ(fieldText(win, QStringLiteral("horizontalField")), "2,5");
    EXPECT_EQ(screens::text(win, QStringLiteral("horizontalSummary")), "Horizontal: 2,5 mm");
    EXPECT_DOUBLE_EQ(preview(win)->horizontalMm(), 2.5);
    EXPECT_EQ(preview(win)->selectedOffsetType(), "horizontal");
    typeInto(win, QStringLiteral("verticalField"), QStringLiteral("1"));
    EXPECT_EQ(screens::text(win, QStringLiteral("verticalSummary")), "Vertical: 1 mm");
    EXPECT_EQ(preview(win)->selectedOffsetType(), "vertical");
    // A width beyond 200 mm shows as 200 while typing; digits only in the size fields.
    typeInto(win, QStringLiteral("widthField"), QStringLiteral("25x0"));
    EXPECT_EQ(fieldText(win, QStringLiteral("widthField")), "250");
    EXPECT_EQ(screens::text(win, QStringLiteral("calibrationCardTitle")), "Etiqueta de Calibração (tamanho 200x50mm)");
    EXPECT_DOUBLE_EQ(preview(win)->labelWidthMm(), 200);
    typeInto(win, QStringLiteral("widthField"), QStringLiteral("100"));
    // The pointer over the preview shows the grid.
    scrollTo(win, QStringLiteral("calibrationPreview"));
    QQuickItem* painter = preview(win);
    QTest::mouseMove(win, painter->mapToScene(QPointF(painter->width() / 2, painter->height() / 2)).toPoint());
    screens::settle(300);
    EXPECT_TRUE(preview(win)->hover());
    expectLaidOut(win, QStringLiteral("settings-typed-hover"));
    QTest::mouseMove(win, QPoint(5, win->height() - 5));

    // The calibration label goes to the simulator with the typed offsets; nothing is saved.
    ASSERT_TRUE(clickInView(win, QStringLiteral("printCalibrationButton")));
    ASSERT_TRUE(sim.waitForJobs(1, 20000));
    QTRY_COMPARE_WITH_TIMEOUT(snackBar(win), QStringLiteral("Etiqueta de calibração gerada e enviada."), 10000);
    EXPECT_EQ(snackBarTone(win), "success");
    const std::optional<convtest::ZplLabel> printed = convtest::decodeZplLabel(sim.jobs().at(0));
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->fieldX, 20);
    EXPECT_EQ(printed->fieldY, 8);
    EXPECT_EQ(printed->printWidth, 799 + 20);
    EXPECT_EQ(fieldOriginOverHttp(port), "^FO0,0") << "printing does not save";
    expectLaidOut(win, QStringLiteral("settings-printed"));
    waitForNoSnackBar(win);

    // An empty offset is refused and the screen stays.
    typeInto(win, QStringLiteral("verticalField"), QString());
    ASSERT_TRUE(clickInView(win, QStringLiteral("saveSettingsButton")));
    QTRY_COMPARE_WITH_TIMEOUT(snackBar(win), QStringLiteral("Preencha valores válidos (mm) para os deslocamentos horizontal e vertical."), 3000);
    EXPECT_EQ(snackBarTone(win), "error");
    EXPECT_EQ(screens::text(win, QStringLiteral("verticalSummary")), "Vertical: 0.0 mm");
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("PrinterSettingsPage")), nullptr);
    expectLaidOut(win, QStringLiteral("settings-refused"));
    waitForNoSnackBar(win);

    // Enter in a field saves; the screen closes and the next label moves.
    typeInto(win, QStringLiteral("verticalField"), QStringLiteral("1"));
    QTest::keyClick(win, Qt::Key_Return);
    screens::settle(600);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("PrinterSettingsPage")), nullptr);
    EXPECT_EQ(snackBar(win), QStringLiteral("Configurações salvas com sucesso."));
    EXPECT_EQ(snackBarTone(win), "success");
    const QString prefix = QStringLiteral("printer_") + sim.address();
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_exposed_left_mm"), QStringLiteral("2.5"));
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_exposed_right_mm"), QStringLiteral("1.0"));
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_width_mm"), QStringLiteral("100"));
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_height_mm"), QStringLiteral("50"));
    EXPECT_EQ(fieldOriginOverHttp(port), "^FO20,8");
    expectLaidOut(win, QStringLiteral("settings-saved-queue"));
    waitForNoSnackBar(win);

    // Opened again: the saved values. The printer is gone: printing says so.
    sim.stop();
    ASSERT_TRUE(openSettings(win));
    EXPECT_EQ(fieldText(win, QStringLiteral("horizontalField")), "2.5");
    EXPECT_EQ(fieldText(win, QStringLiteral("verticalField")), "1.0");
    ASSERT_TRUE(clickInView(win, QStringLiteral("printCalibrationButton")));
    QTRY_COMPARE_WITH_TIMEOUT(snackBar(win), QStringLiteral("Falha ao enviar etiqueta de calibração."), 15000);
    EXPECT_EQ(snackBarTone(win), "error");
    expectLaidOut(win, QStringLiteral("settings-printer-unreachable"));
    // Back without saving: nothing changes.
    typeInto(win, QStringLiteral("horizontalField"), QStringLiteral("9"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("backButton")));
    screens::settle(600);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("PrinterSettingsPage")), nullptr);
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_exposed_left_mm"), QStringLiteral("2.5"));
    waitForNoSnackBar(win);

    // A PPLA printer: the vertical offset is drawn below the label.
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(simulatorPrinter(QStringLiteral("127.0.0.9:9100"), true)));
    QTRY_COMPARE_WITH_TIMEOUT(screens::text(win, QStringLiteral("printerName")), QStringLiteral("Argox da Expedição"), 5000);
    ASSERT_TRUE(openSettings(win));
    EXPECT_TRUE(preview(win)->ppla());
    typeInto(win, QStringLiteral("verticalField"), QStringLiteral("12"));
    EXPECT_EQ(preview(win)->layoutMm().bottom, 10.0) << "drawn at most 10 mm";
    EXPECT_EQ(preview(win)->layoutMm().top, 0.0);
    expectLaidOut(win, QStringLiteral("settings-ppla"));

    QCoro::waitFor(home._stopApiServer());
}
