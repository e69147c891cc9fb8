// "Últimas etiquetas" on the printer queue page of the real window: the default printer's
// newest journaled jobs with their pictures and states, and the "Reimprimir" button driven
// by clicks against the printer simulator, the list following the journal as it grows.
#include "unit/ui/screen_support.h"
#include "unit/ui/wait_until.h"

#include "integration/printing/printer_simulator.h"
#include "journal/job_journal.h"
#include "label/label_math.h"
#include "label/zpl_gfa.h"
#include "printers/printer_service.h"
#include "ui/printer_queue_controller.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Passed to Frame, which sets it as the home page's start port before the window opens.
constexpr int kPort = 42560;

// A 50 x 30 mm label with a frame, a bar and a block, as the encoder prints it.
QByteArray label()
{
    // Every fill sets only the colour channels to 0, leaving alpha as the image was created. Four
    // 8-dot strips make the frame, one block spans x 30..w-30 and y 40..90, and 20 bars 8 dots
    // wide sit at a 16-dot pitch, the last covering x 334..342.
    const int w = mmToDots(50);
    const int h = mmToDots(30);
    RgbaImage image(w, h);
    auto fill = [&](int x0, int y0, int x1, int y1) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                auto* p = image.at(x, y);
                p[0] = p[1] = p[2] = 0;
            }
    };
    fill(0, 0, w, 8);
    fill(0, h - 8, w, h);
    fill(0, 0, 8, h);
    fill(w - 8, 0, w, h);
    fill(30, 40, w - 30, 90);
    for (int i = 0; i < 20; ++i)
        fill(30 + i * 16, 130, 38 + i * 16, 210);
    // These bytes are stored in every journal row below, and they are what the simulator must
    // later receive unchanged on reprint.
    ZplEncodeOptions options;
    options.method = "ASCII";
    options.labelWidthMm = 50;
    options.labelHeightMm = 30;
    return QByteArray::fromStdString(ZplGfa::encode(image, options));
}

// Only the address, status, error and data vary between rows, so rows differ in which printer and
// which outcome they belong to.
JournalEntry row(const QString& address, const QString& status, const QByteArray& data, const QString& error = {})
{
    JournalEntry e;
    e.printerName = QStringLiteral("Expedição");
    e.printerAddress = address;
    e.printerType = QStringLiteral("network");
    e.source = QStringLiteral("http");
    e.route = QStringLiteral("/print/bmp-to-zpl");
    e.status = status;
    e.error = error;
    e.data = data;
    e.pages = 0;
    return e;
}

// Gives the text of each visible item with the given objectName, in the item tree order that
// visibleItems returns, which the assertions below read as list order.
QStringList texts(QQuickWindow* win, const QString& name)
{
    QStringList out;
    for (QQuickItem* item : screens::visibleItems(win, name))
        out << item->property("text").toString();
    return out;
}

} // namespace

TEST(RecentLabelsScreen, ListsTheDefaultPrintersLabelsAndReprintsByClick)
{
    // Settings and the printer service singleton are reset before the simulator becomes the
    // default printer, so no printer from an earlier test is listed.
    screens::freshPrinterService();
    printingtest::PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(
        screens::networkPrinter(sim.address(), QStringLiteral("Expedição"), QStringLiteral("Zebra"), QStringLiteral("ZD220"))));
    // The journal lives in a temporary directory and is handed to the service singleton; it is
    // detached at the end because it is destroyed when the test returns.
    QTemporaryDir dir;
    JobJournal journal(dir.filePath(QStringLiteral("jobs.db")));
    PrinterService::instance().setJobJournal(&journal);

    const QByteArray printed = label();
    journal.record(row(sim.address(), QStringLiteral("printed"), printed));
    journal.record(row(QStringLiteral("10.0.0.9:9100"), QStringLiteral("printed"), printed)); // another printer's
    journal.record(row(sim.address(), QStringLiteral("failed"), printed, QStringLiteral("conexão: Connection refused")));
    // Writes are flushed before the window opens, so the first load sees all three rows.
    journal.waitForWrites();

    screens::Frame f(kPort, screens::quietQueue());
    QQuickWindow* win = f.window;
    ASSERT_NE(win, nullptr);
    // Two rows, not three, because the other printer's row is left out. Statuses read newest
    // first, so the failed row recorded last comes first.
    WAIT_UNTIL(screens::visibleItems(win, QStringLiteral("recentLabel")).size() == 2, 8000);
    EXPECT_EQ(screens::text(win, QStringLiteral("recentLabelsTitle")), "Últimas etiquetas");
    EXPECT_EQ(texts(win, QStringLiteral("recentLabelStatus")), (QStringList{"Falhou", "Impressa"}));
    EXPECT_EQ(texts(win, QStringLiteral("recentLabelError")), (QStringList{"conexão: Connection refused"}));
    EXPECT_EQ(texts(win, QStringLiteral("recentLabelPages")), (QStringList{"1 página", "1 página"}));
    // Waits for both thumbnails and for the first one's status property to reach 1 before the
    // layout check and screenshots.
    WAIT_UNTIL(screens::visibleItems(win, QStringLiteral("recentLabelThumbnail")).size() == 2
                   && screens::visibleItems(win, QStringLiteral("recentLabelThumbnail")).first()->property("status").toInt() == 1,
               5000);
    screens::scrollTo(win, QStringLiteral("recentLabelsCard"));
    // The layout check and its screenshots run only once no toast is visible.
    WAIT_UNTIL(screens::visibleItem(win, QStringLiteral("toast")) == nullptr, 8000);
    screens::expectLaidOut(win, QStringLiteral("queue-recent-labels"));

    // "Reimprimir" on the printed one: the same bytes reach the printer, a toast says so and
    // the new job tops the list.
    QList<QQuickItem*> buttons = screens::visibleItems(win, QStringLiteral("reprintButton"));
    // Buttons follow list order, so buttons[1] belongs to the older printed row; it is clicked at
    // its centre.
    ASSERT_EQ(buttons.size(), 2);
    ASSERT_TRUE(screens::clickAt(win, buttons[1], QPointF(buttons[1]->width() / 2, buttons[1]->height() / 2)));
    // The simulator receiving exactly the journaled bytes shows that the reprint sends the stored
    // data as is.
    ASSERT_TRUE(sim.waitForJobs(1));
    EXPECT_EQ(sim.jobs().first(), printed);
    WAIT_UNTIL(texts(win, QStringLiteral("toastTitle")).contains(QStringLiteral("Etiqueta reenviada")), 5000);
    WAIT_UNTIL(screens::visibleItems(win, QStringLiteral("recentLabel")).size() == 3, 5000);
    EXPECT_EQ(texts(win, QStringLiteral("recentLabelStatus")).first(), "Impressa");
    // Reading the journal directly: the newest row is the reprint, recorded with source window and
    // a non-empty reprintOf, and the other printer's row is still excluded.
    const QList<JournalEntry> rows = journal.listForPrinter(sim.address(), 10);
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.first().source, QStringLiteral("window"));
    EXPECT_FALSE(rows.first().reprintOf.isEmpty());
    screens::scrollTo(win, QStringLiteral("recentLabelsCard"));
    screens::expectLaidOut(win, QStringLiteral("queue-recent-labels-reprinted"));

    // The printer is gone: the toast says why and the failed attempt is listed.
    sim.stop();
    // Buttons are fetched again because the list has grown; the first one now belongs to the
    // reprint just made, and the click waits until it is enabled.
    buttons = screens::visibleItems(win, QStringLiteral("reprintButton"));
    ASSERT_FALSE(buttons.isEmpty());
    WAIT_UNTIL(buttons.first()->isEnabled(), 5000);
    ASSERT_TRUE(screens::clickAt(win, buttons.first(), QPointF(buttons.first()->width() / 2, buttons.first()->height() / 2)));
    // This uses a longer timeout because the toast appears only after the send to the stopped
    // simulator has failed.
    WAIT_UNTIL(texts(win, QStringLiteral("toastTitle")).contains(QStringLiteral("Falha na reimpressão")), 15000);
    WAIT_UNTIL(screens::visibleItems(win, QStringLiteral("recentLabel")).size() == 4, 5000);
    EXPECT_EQ(texts(win, QStringLiteral("recentLabelStatus")).first(), "Falhou");

    // Cleared journal: the list empties (signal, no polling).
    ASSERT_TRUE(journal.clear());
    WAIT_UNTIL(screens::visibleItems(win, QStringLiteral("recentLabel")).isEmpty(), 5000);
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("recentLabelsEmpty")), nullptr);
    // Detaches the journal before it goes out of scope, since the service singleton outlives this
    // test.
    PrinterService::instance().setJobJournal(nullptr);
}
