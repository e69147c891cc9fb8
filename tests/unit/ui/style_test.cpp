// The shared style and the notices, on the real window.
#include "unit/ui/screen_support.h"
#include "unit/ui/wait_until.h"

#include "support/test_util.h"
#include "ui/app_context.h"
#include "ui/app_window.h"
#include "ui/home_controller.h"
#include "ui/route_label.h"

#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

// The port the home screen's API server starts from, given to each Frame.
constexpr int kPort = 42200;

// Depth-first from the content item. An invisible item is skipped with all its children, so the
// result holds only texts actually on screen, in tree order.
QStringList visibleTexts(QQuickWindow* window, const QString& objectName)
{
    QStringList out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
        if (!i->isVisible())
            return;
        if (i->objectName() == objectName)
            out << i->property("text").toString();
        for (QQuickItem* c : i->childItems())
            walk(c);
    };
    walk(window->contentItem());
    return out;
}

} // namespace

// Screens take colours from the tokens: a colour literal in a view is a style that
// escaped the shared look.
TEST(Style, NoViewHardCodesAColour)
{
    // The QML views are read straight from the source tree, not from the built resources.
    const QDir views(testutil::sourceDir() + QStringLiteral("/src/ui/qml"));
    const QStringList files = views.entryList({QStringLiteral("*.qml")}, QDir::Files);
    ASSERT_FALSE(files.isEmpty());
    // Matches hex colours with 6 to 8 digits ending at a word boundary, any Qt.rgba( call, and
    // quoted colour names.
    const QRegularExpression literal(QStringLiteral(R"re((#[0-9A-Fa-f]{6,8}\b|Qt\.rgba\(|"(red|green|blue|white|black|grey|gray|orange)"))re"));
    for (const QString& f : files) {
        // Theme.qml is left out: the colour tokens are defined there.
        if (f == QLatin1String("Theme.qml"))
            continue;
        QFile file(views.filePath(f));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        int line = 0;
        while (!file.atEnd()) {
            const QString text = QString::fromUtf8(file.readLine());
            ++line;
            // Each matching line fails on its own and reports the file, line number and trimmed
            // text.
            EXPECT_FALSE(literal.match(text).hasMatch()) << f.toStdString() << ":" << line << ": " << text.trimmed().toStdString();
        }
    }
}

TEST(Style, ToastsStackAtTheBottomRightAndLeaveOnTheirOwn)
{
    // A full window with its own API server; the destructor stops that server.
    screens::Frame f(kPort);
    ASSERT_NE(f.w.window, nullptr);
    screens::settle(300);
    // The home screen's start-up toast comes first; wait for it to leave.
    WAIT_UNTIL(screens::visibleItem(f.w.window, QStringLiteral("toast")) == nullptr, 8000);

    // An info toast and an error toast with long messages, to test wrapping at both window sizes.
    AppToast::show(QStringLiteral("Impressora Configurada"), QStringLiteral("Impressora padrão configurada: Expedição térmica do galpão 2"));
    AppToast::error(QStringLiteral("Erro USB"),
                    QStringLiteral("Falha ao enumerar impressoras USB: o dispositivo não respondeu a tempo e a lista de impressoras "
                                   "conectadas não pôde ser lida"));
    screens::settle(200);
    // Titles are read in tree order, which must be the order of the calls.
    EXPECT_EQ(visibleTexts(f.w.window, QStringLiteral("toastTitle")).join(QLatin1Char('|')), QStringLiteral("Impressora Configurada|Erro USB"));

    const QStringList faults = screens::checkAtBothSizes(f.w.window, QStringLiteral("toast-info-and-error"));
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();

    // Bottom right, one under the other, the newest lowest.
    QList<QQuickItem*> toasts;
    // Unlike visibleTexts, this walk also enters hidden parents; only the toast itself must be
    // visible.
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
        if (i->objectName() == QLatin1String("toast") && i->isVisible())
            toasts << i;
        for (QQuickItem* c : i->childItems())
            walk(c);
    };
    walk(f.w.window->contentItem());
    ASSERT_EQ(toasts.size(), 2);
    const QRectF first = toasts[0]->mapRectToScene(QRectF(0, 0, toasts[0]->width(), toasts[0]->height()));
    const QRectF second = toasts[1]->mapRectToScene(QRectF(0, 0, toasts[1]->width(), toasts[1]->height()));
    EXPECT_GT(first.left(), f.w.window->width() / 2.0);
    // The right edge sits 16 px from the window's edge, within 1 px.
    EXPECT_NEAR(first.right(), f.w.window->width() - 16, 1);
    EXPECT_GE(second.top(), first.bottom());
    EXPECT_NEAR(second.bottom(), f.w.window->height() - 16, 1);

    // A snack bar pushes them up instead of covering them.
    Shell::instance().showSnackBar(QStringLiteral("Dispositivo USB conectado"));
    screens::settle(100);
    QQuickItem* snack = screens::visibleItem(f.w.window, QStringLiteral("snackBar"));
    ASSERT_NE(snack, nullptr);
    // Measured again after the snack bar appears, because the toasts must have moved up.
    const QRectF lowest = toasts[1]->mapRectToScene(QRectF(0, 0, toasts[1]->width(), toasts[1]->height()));
    EXPECT_LE(lowest.bottom(), snack->mapRectToScene(QRectF(0, 0, snack->width(), snack->height())).top());
    screens::shoot(f.w.window, QStringLiteral("toast-with-snackbar"));

    // They go by themselves.
    WAIT_UNTIL(screens::visibleItem(f.w.window, QStringLiteral("toast")) == nullptr, 8000);
}

TEST(Style, SnackBarsQueueAndReadAsTheNotices)
{
    screens::Frame f(kPort);
    ASSERT_NE(f.w.window, nullptr);
    // Two snack bars in a row: the second must wait in the queue, not replace the first.
    Shell::instance().addPrinterSuccess(QStringLiteral("Impressora X adicionada com sucesso!"));
    Shell::instance().addPrinterError(QStringLiteral("Erro"), QStringLiteral("Selecione um dispositivo USB"));
    screens::settle(100);
    // The shown text is the notice's title and message joined by a colon.
    EXPECT_EQ(screens::text(f.w.window, QStringLiteral("snackBarText")), "Impressora Adicionada: Impressora X adicionada com sucesso!");
    const QStringList faults = screens::checkAtBothSizes(f.w.window, QStringLiteral("snackbar"));
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
    // The second waits for the first to go.
    WAIT_EQ(screens::text(f.w.window, QStringLiteral("snackBarText")), QStringLiteral("Erro: Selecione um dispositivo USB"), 8000);
}
