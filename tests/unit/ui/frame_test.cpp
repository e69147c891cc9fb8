// The application frame and the home screen: the page stack, the gear button, the image
// preview and the update banner, headless and on the real window.
#include "unit/ui/manual_clock.h"
#include "unit/ui/screen_support.h"
#include "unit/ui/wait_until.h"

#include "ui/app_context.h"
#include "ui/app_window.h"
#include "ui/home_controller.h"
#include "ui/route_label.h"
#include "ui/update_banner.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

// Base port for the window tests in this file; each test adds its own offset (0, 20, 40), so no
// two frames here try to bind the same port.
constexpr int kPort = 42300;

// Builds an UpdateProgress with only the three fields these tests vary; every other field keeps
// whatever a default-constructed UpdateProgress holds.
UpdateProgress event(UpdateProgressType type, double progress, const QString& message)
{
    UpdateProgress p;
    p.type = type;
    p.progress = progress;
    p.message = message;
    return p;
}

// Returns a data URL for a PNG of the given size: white, with a coloured rectangle inset 8 pixels
// on each side, so 400x200 gets a 384x184 coloured block. The image is encoded through an
// in-memory QBuffer and then base64, so the preview can be fed without any file.
QString pngDataUrl(QSize size, QColor colour)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.fillRect(QRect(QPoint(8, 8), size - QSize(16, 16)), colour);
    // Ends the painter before encoding, so every fill has reached the image when it is saved.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(bytes.toBase64());
}

} // namespace

// For each kind, checks title, bar, percent and message. The percent is truncated, not rounded:
// 0.379 shows "37%" and 0.999 shows "99%". Only downloading and installing show the progress bar.
TEST(UpdateBanner, TitlesBarAndPercentFollowTheKind)
{
    ManualClock clock;
    UpdateBanner banner(nullptr, clock);
    // A new banner stays hidden until it accepts its first event.
    EXPECT_FALSE(banner.visible());
    const struct {
        UpdateProgressType type;
        double progress;
        const char* title;
        bool bar;
        const char* percent;
    } cases[] = {
        {UpdateProgressType::downloading, 0.379, "Baixando atualização", true, "37%"},
        {UpdateProgressType::installing, 0.999, "Instalando atualização", true, "99%"},
        {UpdateProgressType::completed, 1.0, "Atualização concluída", false, "100%"},
        {UpdateProgressType::error, 0.0, "Erro na atualização", false, "0%"},
    };
    for (const auto& c : cases) {
        // Moving one second between cases keeps each event outside the download throttle tested
        // below, so none of them is dropped.
        clock.advance(1000);
        banner.accept(event(c.type, c.progress, QStringLiteral("mensagem")));
        EXPECT_TRUE(banner.visible());
        EXPECT_EQ(banner.title(), QString::fromUtf8(c.title));
        EXPECT_EQ(banner.showsProgress(), c.bar) << c.title;
        EXPECT_EQ(banner.percentText(), QString::fromLatin1(c.percent)) << c.title;
        EXPECT_EQ(banner.message(), "mensagem");
    }
}

TEST(UpdateBanner, DownloadBurstsAreThinnedAndEndStatesLeaveOnTime)
{
    ManualClock clock;
    UpdateBanner banner(nullptr, clock);
    banner.accept(event(UpdateProgressType::downloading, 0.1, QStringLiteral("a")));
    // 100 ms after the accepted "a", the download "b" falls inside the throttle and is dropped, so
    // the message stays "a".
    clock.advance(100);
    banner.accept(event(UpdateProgressType::downloading, 0.2, QStringLiteral("b")));
    EXPECT_EQ(banner.message(), "a") << "a download event 100 ms after the last one is dropped";
    // Now 500 ms after "a" (400 after the dropped "b"), so "c" is taken.
    clock.advance(400);
    banner.accept(event(UpdateProgressType::downloading, 0.3, QStringLiteral("c")));
    EXPECT_EQ(banner.message(), "c");
    // Only 10 ms later, but installing is not subject to the throttle.
    clock.advance(10);
    banner.accept(event(UpdateProgressType::installing, 0.0, QStringLiteral("d")));
    EXPECT_EQ(banner.message(), "d") << "installing is never dropped";
    clock.advance(10);
    banner.accept(event(UpdateProgressType::completed, 1.0, QStringLiteral("e")));
    EXPECT_EQ(banner.kind(), "completed");
    // The clear-out runs off the manual clock: at 4999 ms after "completed" the banner still
    // shows, and at exactly 5000 it is hidden.
    clock.advance(4999);
    EXPECT_TRUE(banner.visible());
    clock.advance(1);
    EXPECT_FALSE(banner.visible()) << "completed leaves after 5 s";

    // Error uses a longer timer, checked the same way at 7999 and 8000 ms.
    banner.accept(event(UpdateProgressType::error, 0, QStringLiteral("falhou")));
    clock.advance(7999);
    EXPECT_TRUE(banner.visible());
    clock.advance(1);
    EXPECT_FALSE(banner.visible()) << "error leaves after 8 s";

    // An error followed by a new download: the old clear-out does not hide the download.
    banner.accept(event(UpdateProgressType::error, 0, QStringLiteral("falhou")));
    // The new download arrives 1000 ms into the error's 8000 ms timer. Twenty seconds later, long
    // after that timer would have fired, the banner must still show the download, so a later event
    // has to cancel the earlier hide.
    clock.advance(1000);
    banner.accept(event(UpdateProgressType::downloading, 0.5, QStringLiteral("de novo")));
    clock.advance(20000);
    EXPECT_TRUE(banner.visible());
    EXPECT_EQ(banner.message(), "de novo");
}

TEST(HomeFrame, ShowsOnlyTheQueuePageAndTheGearOpensAdvancedSettings)
{
    // Builds the real window; all three pages are created up front, and only the one on top is
    // visible.
    screens::Frame f(kPort);
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    // All three pages exist; only the queue page is shown.
    ASSERT_NE(screens::item(win, QStringLiteral("PrinterQueuePage")), nullptr);
    ASSERT_NE(screens::item(win, QStringLiteral("ImageToZplPage")), nullptr);
    ASSERT_NE(screens::item(win, QStringLiteral("PrinterSetupPage")), nullptr);
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("PrinterQueuePage")), nullptr);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("ImageToZplPage")), nullptr);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("PrinterSetupPage")), nullptr);

    // The gear is clicked only after the home controller's server is running; the wait allows up
    // to 15 s.
    WAIT_UNTIL(f.home.serverRunning(), 15000);
    ASSERT_TRUE(screens::click(win, QStringLiteral("settingsButton")));
    // Lets the page transition finish before any visibility is checked.
    screens::settle(600);
    // The settings sit behind their password (driven in advanced_gate_test.cpp).
    ASSERT_NE(screens::visibleItem(win, QStringLiteral("ProtectedAdvancedSettingsPage")), nullptr);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("AdvancedSettingsPage")), nullptr);
    EXPECT_EQ(resourceRouteLabel(), "/advanced-settings");
    EXPECT_EQ(screens::text(win, QStringLiteral("appBarTitle")), "Configurações Avançadas");

    // Back pops to home, which hides the guarded page and returns the route label to "/".
    ASSERT_TRUE(screens::click(win, QStringLiteral("backButton")));
    screens::settle(600);
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("ProtectedAdvancedSettingsPage")), nullptr);
    EXPECT_EQ(resourceRouteLabel(), "/");
}

TEST(HomeFrame, PreviewOverlayShowsTheImageAndComesBackForTheSameImage)
{
    screens::Frame f(kPort + 20);
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    const QString url = pngDataUrl(QSize(400, 200), QColor(0x1E, 0x29, 0x3B));
    // Feeds the data URL straight to the controller, without going through a server request.
    f.home.onPreviewImage(url);
    screens::settle(300);
    QQuickItem* image = screens::visibleItem(win, QStringLiteral("previewImage"));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->property("status").toInt(), 1) << "Image.Ready";
    // The image is decoded at its full 400x200 source size.
    EXPECT_EQ(image->property("sourceSize").toSize(), QSize(400, 200));
    // 20 units from the top and right edges of the home screen's body.
    QQuickItem* overlay = screens::visibleItem(win, QStringLiteral("imagePreview"));
    ASSERT_NE(overlay, nullptr);
    // Maps the overlay to scene coordinates. A top of 84 is the 64-unit header bar plus the
    // 20-unit margin, and the right gap is the same 20.
    const QRectF r = overlay->mapRectToScene(QRectF(0, 0, overlay->width(), overlay->height()));
    EXPECT_NEAR(win->width() - r.right(), 20, 1);
    EXPECT_NEAR(r.top(), 64 + 20, 1);
    // Returns the layout faults found under the given shot name; an empty list passes, and the
    // joined list becomes the failure message.
    const QStringList faults = screens::checkAtBothSizes(win, QStringLiteral("preview-overlay"));
    EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();

    // Closing and then sending the very same URL must reopen the overlay, even though the stored
    // image has not changed.
    ASSERT_TRUE(screens::click(win, QStringLiteral("previewClose")));
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("imagePreview")), nullptr);
    f.home.onPreviewImage(url);
    screens::settle(100);
    EXPECT_NE(screens::visibleItem(win, QStringLiteral("imagePreview")), nullptr) << "the same image shows again";

    // Text that is not an image: the overlay says so instead of staying blank.
    f.home.onPreviewImage(QStringLiteral("data:image/png;base64,bm90IGFuIGltYWdl"));
    screens::settle(300);
    // The undecodable payload leaves the controller's decoded image null.
    EXPECT_TRUE(f.home.previewImage().isNull());
}

TEST(HomeFrame, UpdateBannerKindsOverTheBottomEdge)
{
    screens::Frame f(kPort + 40);
    ASSERT_NE(f.w.window, nullptr);
    QQuickWindow* win = f.w.window;
    // The banner belongs to the AppContext the window is built on, so accepting events here drives
    // what the QML shows.
    UpdateBanner* banner = f.context->updateBanner();
    EXPECT_EQ(screens::visibleItem(win, QStringLiteral("updateBanner")), nullptr);
    const struct {
        UpdateProgressType type;
        double progress;
        const char* message;
        const char* shot;
    } cases[] = {
        {UpdateProgressType::downloading, 0.426, "Baixando: 4.3 de 10.0 MB", "banner-downloading"},
        {UpdateProgressType::installing, 0.5, "Instalando atualização...", "banner-installing"},
        {UpdateProgressType::completed, 1.0, "Atualização instalada com sucesso", "banner-completed"},
        {UpdateProgressType::error, 0.0, "Erro na requisição: 503", "banner-error"},
    };
    for (const auto& c : cases) {
        screens::settle(550); // past the download throttle
        // Each event follows the 550 ms settle, so the downloading case is never throttled away.
        banner->accept(event(c.type, c.progress, QString::fromUtf8(c.message)));
        screens::settle(100);
        QQuickItem* bar = screens::visibleItem(win, QStringLiteral("updateBanner"));
        ASSERT_NE(bar, nullptr) << c.shot;
        // The bar's bottom edge in scene coordinates must equal the window height within 1 unit,
        // pinning it to the bottom edge.
        const QRectF r = bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()));
        EXPECT_NEAR(r.bottom(), win->height(), 1) << c.shot;
        EXPECT_EQ(screens::text(win, QStringLiteral("updateBannerMessage")), QString::fromUtf8(c.message));
        // The percent label is expected for the same two kinds that show the bar in the headless
        // test: downloading and installing.
        const bool m_bar = c.type == UpdateProgressType::downloading || c.type == UpdateProgressType::installing;
        EXPECT_EQ(screens::visibleItem(win, QStringLiteral("updateBannerPercent")) != nullptr, m_bar) << c.shot;
        const QStringList faults = screens::checkAtBothSizes(win, QString::fromLatin1(c.shot));
        EXPECT_TRUE(faults.isEmpty()) << faults.join(QLatin1Char('\n')).toStdString();
    }
    // The last case, error, is still on top after the loop, so its title is the one shown.
    EXPECT_EQ(screens::text(win, QStringLiteral("updateBannerTitle")), "Erro na atualização");
}
