// The printer settings screen on the real window, with the printer simulator as the default
// printer: typing the values, the preview, printing the calibration label (and a printer
// that is gone), refusing bad offsets, saving, and the saved offsets reaching the next
// label converted over HTTP.
#include "unit/ui/screen_support.h"
#include "unit/ui/settings_write_lock.h"
#include "unit/ui/wait_until.h"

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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

constexpr int kPort = 42470;

PrinterDevice simulatorPrinter(const QString& address, bool ppla = false)
{
    return ppla ? screens::networkPrinter(address, QStringLiteral("Argox da Expedição"), QStringLiteral("Argox"), QStringLiteral("OS-214 Plus"))
                : screens::networkPrinter(address, QStringLiteral("Expedição — Zebra ZD220"), QStringLiteral("Zebra"), QStringLiteral("ZD220"));
}

void waitForNoSnackBar(QQuickWindow* window)
{
    WAIT_UNTIL(screens::snackBar(window).isEmpty(), 9000);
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

// A printer that stops answering: a listener on 127.0.0.1:`port` whose queue of
// connections is full, so that the kernel drops every further connection attempt and the
// client waits for its own time-out.
class StalledListener {
public:
    explicit StalledListener(quint16 port)
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_listener, 0) != 0)
            return;
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            m_fillers.push_back(fd);
        }
        QTest::qWait(200);
        // The last filler still waits for its handshake: the queue is full.
        pollfd last{m_fillers.back(), POLLOUT, 0};
        m_stalls = ::poll(&last, 1, 0) == 0;
    }
    ~StalledListener()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }
    bool stalls() const { return m_stalls; }

private:
    int m_listener = -1;
    std::vector<int> m_fillers;
    bool m_stalls = false;
};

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
    screens::freshPrinterService();
    printingtest::PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(simulatorPrinter(sim.address())));

    screens::Frame f(kPort, screens::quietQueue());
    QQuickWindow* win = f.window;
    ASSERT_NE(win, nullptr);
    WAIT_UNTIL(f.home.serverRunning(), 10000);
    const quint16 port = static_cast<quint16>(f.home.port());
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("toast")) == nullptr, 8000);
    EXPECT_EQ(fieldOriginOverHttp(port), "^FO0,0") << "nothing stored yet";

    // The screen opens with the defaults.
    ASSERT_TRUE(openSettings(win));
    EXPECT_EQ(resourceRouteLabel(), "/printer-settings");
    EXPECT_EQ(screens::text(win, QStringLiteral("appBarTitle")), "Configurações da Impressora");
    EXPECT_EQ(screens::text(win, QStringLiteral("settingsPrinterName")), "Expedição — Zebra ZD220");
    EXPECT_EQ(screens::text(win, QStringLiteral("calibrationCardTitle")), "Etiqueta de Calibração (tamanho 100x50mm)");
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("horizontalField")), "0");
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("verticalField")), "0");
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("widthField")), "100");
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("heightField")), "50");
    ASSERT_NE(preview(win), nullptr);
    EXPECT_FALSE(preview(win)->ppla());
    screens::expectLaidOut(win, QStringLiteral("settings-opened"));

    // Typing: letters and a second separator are dropped; the summary and the preview follow.
    screens::typeInto(win, QStringLiteral("horizontalField"), QStringLiteral("2,5a,"));
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("horizontalField")), "2,5");
    EXPECT_EQ(screens::text(win, QStringLiteral("horizontalSummary")), "Horizontal: 2,5 mm");
    EXPECT_DOUBLE_EQ(preview(win)->horizontalMm(), 2.5);
    EXPECT_EQ(preview(win)->selectedOffsetType(), "horizontal");
    screens::typeInto(win, QStringLiteral("verticalField"), QStringLiteral("1"));
    EXPECT_EQ(screens::text(win, QStringLiteral("verticalSummary")), "Vertical: 1 mm");
    EXPECT_EQ(preview(win)->selectedOffsetType(), "vertical");
    // A width beyond 200 mm shows as 200 while typing; digits only in the size fields.
    screens::typeInto(win, QStringLiteral("widthField"), QStringLiteral("25x0"));
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("widthField")), "250");
    EXPECT_EQ(screens::text(win, QStringLiteral("calibrationCardTitle")), "Etiqueta de Calibração (tamanho 200x50mm)");
    EXPECT_DOUBLE_EQ(preview(win)->labelWidthMm(), 200);
    screens::typeInto(win, QStringLiteral("widthField"), QStringLiteral("100"));
    // The pointer over the preview shows the grid.
    screens::scrollTo(win, QStringLiteral("calibrationPreview"));
    QQuickItem* painter = preview(win);
    QTest::mouseMove(win, painter->mapToScene(QPointF(painter->width() / 2, painter->height() / 2)).toPoint());
    screens::settle(300);
    EXPECT_TRUE(preview(win)->hover());
    screens::expectLaidOut(win, QStringLiteral("settings-typed-hover"));
    QTest::mouseMove(win, QPoint(5, win->height() - 5));

    // The calibration label goes to the simulator with the typed offsets; nothing is saved.
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("printCalibrationButton")));
    ASSERT_TRUE(sim.waitForJobs(1, 20000));
    WAIT_EQ(screens::snackBar(win), QStringLiteral("Etiqueta de calibração gerada e enviada."), 10000);
    EXPECT_EQ(screens::snackBarTone(win), "success");
    const std::optional<convtest::ZplLabel> printed = convtest::decodeZplLabel(sim.jobs().at(0));
    ASSERT_TRUE(printed);
    EXPECT_EQ(printed->fieldX, 20);
    EXPECT_EQ(printed->fieldY, 8);
    EXPECT_EQ(printed->printWidth, 799 + 20);
    EXPECT_EQ(fieldOriginOverHttp(port), "^FO0,0") << "printing does not save";
    screens::expectLaidOut(win, QStringLiteral("settings-printed"));
    ASSERT_NO_FATAL_FAILURE(waitForNoSnackBar(win));

    // An empty offset is refused and the screen stays.
    screens::typeInto(win, QStringLiteral("verticalField"), QString());
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("saveSettingsButton")));
    WAIT_EQ(screens::snackBar(win), QStringLiteral("Preencha valores válidos (mm) para os deslocamentos horizontal e vertical."), 3000);
    EXPECT_EQ(screens::snackBarTone(win), "error");
    EXPECT_EQ(screens::text(win, QStringLiteral("verticalSummary")), "Vertical: 0.0 mm");
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("PrinterSettingsPage")), nullptr);
    screens::expectLaidOut(win, QStringLiteral("settings-refused"));
    ASSERT_NO_FATAL_FAILURE(waitForNoSnackBar(win));

    // The settings store refusing the write (another process holds it): the red bar, the
    // screen stays with what was typed, and the next label does not move.
    screens::typeInto(win, QStringLiteral("verticalField"), QStringLiteral("1"));
    {
        SettingsWriteLock lock(SettingsStore::instance().path());
        ASSERT_TRUE(lock.held());
        ASSERT_TRUE(screens::clickInView(win, QStringLiteral("saveSettingsButton")));
        WAIT_UNTIL(screens::snackBar(win).startsWith(QStringLiteral("Erro ao salvar: ")), 10000);
    }
    EXPECT_EQ(screens::snackBarTone(win), "error");
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("PrinterSettingsPage")), nullptr);
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("verticalField")), "1");
    EXPECT_EQ(fieldOriginOverHttp(port), "^FO0,0");
    screens::expectLaidOut(win, QStringLiteral("settings-store-refused"));
    ASSERT_NO_FATAL_FAILURE(waitForNoSnackBar(win));

    // Enter in a field saves; the screen closes and the next label moves.
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("verticalField")));
    QTest::keyClick(win, Qt::Key_Return);
    screens::settle(600);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("PrinterSettingsPage")), nullptr);
    EXPECT_EQ(screens::snackBar(win), QStringLiteral("Configurações salvas com sucesso."));
    EXPECT_EQ(screens::snackBarTone(win), "success");
    const QString prefix = QStringLiteral("printer_") + sim.address();
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_exposed_left_mm"), QStringLiteral("2.5"));
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_exposed_right_mm"), QStringLiteral("1.0"));
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_width_mm"), QStringLiteral("100"));
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_height_mm"), QStringLiteral("50"));
    EXPECT_EQ(fieldOriginOverHttp(port), "^FO20,8");
    screens::expectLaidOut(win, QStringLiteral("settings-saved-queue"));
    ASSERT_NO_FATAL_FAILURE(waitForNoSnackBar(win));

    // Opened again: the saved values. The printer stops answering (its address takes no
    // more connections): the button is busy while the label is on its way, then printing
    // says it failed.
    const quint16 printerPort = sim.port();
    sim.stop();
    StalledListener stalled(printerPort);
    ASSERT_TRUE(stalled.stalls());
    ASSERT_TRUE(openSettings(win));
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("horizontalField")), "2.5");
    EXPECT_EQ(screens::fieldText(win, QStringLiteral("verticalField")), "1.0");
    ASSERT_TRUE(screens::clickInView(win, QStringLiteral("printCalibrationButton")));
    screens::settle(300);
    QQuickItem* printButton = screens::visibleItem(win, QStringLiteral("printCalibrationButton"));
    ASSERT_NE(printButton, nullptr);
    EXPECT_TRUE(printButton->property("busy").toBool());
    EXPECT_FALSE(printButton->isEnabled()) << "one calibration label at a time";
    EXPECT_EQ(screens::snackBar(win), QString());
    screens::shoot(win, QStringLiteral("settings-printing"));
    WAIT_EQ(screens::snackBar(win), QStringLiteral("Falha ao enviar etiqueta de calibração."), 15000);
    EXPECT_FALSE(printButton->property("busy").toBool());
    EXPECT_EQ(screens::snackBarTone(win), "error");
    screens::expectLaidOut(win, QStringLiteral("settings-printer-unreachable"));
    // Back without saving: nothing changes.
    screens::typeInto(win, QStringLiteral("horizontalField"), QStringLiteral("9"));
    ASSERT_TRUE(screens::click(win, QStringLiteral("backButton")));
    screens::settle(600);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("PrinterSettingsPage")), nullptr);
    EXPECT_EQ(SettingsStore::instance().getString(prefix + "_label_exposed_left_mm"), QStringLiteral("2.5"));
    ASSERT_NO_FATAL_FAILURE(waitForNoSnackBar(win));

    // A PPLA printer: the vertical offset is drawn below the label.
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(simulatorPrinter(QStringLiteral("127.0.0.9:9100"), true)));
    WAIT_EQ(screens::text(win, QStringLiteral("printerName")), QStringLiteral("Argox da Expedição"), 5000);
    ASSERT_TRUE(openSettings(win));
    EXPECT_TRUE(preview(win)->ppla());
    screens::typeInto(win, QStringLiteral("verticalField"), QStringLiteral("12"));
    EXPECT_EQ(preview(win)->layoutMm().bottom, 10.0) << "drawn at most 10 mm";
    EXPECT_EQ(preview(win)->layoutMm().top, 0.0);
    screens::expectLaidOut(win, QStringLiteral("settings-ppla"));
}
