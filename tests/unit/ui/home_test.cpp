// Home screen logic through its controller, and the window's QML loaded offscreen.
#include "support/http_client.h"
#include "ui/app_context.h"
#include "ui/app_window.h"
#include "ui/home_controller.h"
#include "ui/route_label.h"

#include "printers/printer_service.h"
#include "settings/settings_store.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// The three arguments of one toast signal, kept for later checks.
struct Toast {
    QString title;
    QString message;
    bool isError;
};

// Appends every toast from home in emission order. The vector is captured by reference, so it must
// stay alive for as long as home can still emit.
void collectToasts(HomeController& home, std::vector<Toast>& into)
{
    QObject::connect(&home, &HomeController::toast, &home,
                     [&into](const QString& t, const QString& m, bool e) { into.push_back({t, m, e}); });
}

// Ports in a range no other test uses.
constexpr int kBase = 42100;

} // namespace

TEST(HomeController, StartsOnTheFirstFreePortAndAnnouncesIt)
{
    // Holds kBase on all interfaces for the whole test, so the controller's first bind fails and
    // it moves on.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::Any, kBase));

    HomeController home;
    std::vector<Toast> toasts;
    collectToasts(home, toasts);
    home.setStartPort(kBase);
    // Runs the start coroutine to completion while pumping events, so the checks below see the
    // finished start.
    QCoro::waitFor(home._startApiServer());

    EXPECT_EQ(home.port(), kBase + 1);
    EXPECT_TRUE(home.serverRunning());
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Driver Iniciado");
    EXPECT_EQ(toasts[0].message, "Driver de conexão de rede para impressoras térmicas iniciado com sucesso");
    EXPECT_FALSE(toasts[0].isError);
    // A real HTTP request to the chosen port proves the server answers, not just that the flag is
    // set.
    EXPECT_EQ(testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), kBase + 1, "GET", "/health").status, 200);

    // After stopping, the server object is released, and a request with a 1000 ms timeout gets
    // status 0 because nothing answers.
    QCoro::waitFor(home._stopApiServer());
    EXPECT_FALSE(home.serverRunning());
    EXPECT_EQ(home.server(), nullptr);
    EXPECT_EQ(testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), kBase + 1, "GET", "/health", {}, {}, 1000).status, 0);
}

TEST(HomeController, TenTakenPortsGiveTheServerErrorToast)
{
    std::vector<std::unique_ptr<QTcpServer>> taken;
    // Takes the ten ports kBase+10 to kBase+19 on LocalHost. The controller gives up after exactly
    // these ten tries, and the count appears in the error toast.
    for (int p = kBase + 10; p < kBase + 20; ++p) {
        taken.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(taken.back()->listen(QHostAddress::LocalHost, p));
    }
    HomeController home;
    std::vector<Toast> toasts;
    collectToasts(home, toasts);
    home.setStartPort(kBase + 10);
    // Goes through app initialisation rather than starting the server directly; the failure must
    // still come out as one error toast.
    QCoro::waitFor(home._initializeApp());

    EXPECT_FALSE(home.serverRunning());
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, "Erro no Servidor");
    EXPECT_EQ(toasts[0].message, "Erro ao iniciar API Server: Não foi possível encontrar uma porta disponível após 10 tentativas");
    EXPECT_TRUE(toasts[0].isError);
}

TEST(HomeController, AnUnmountedScreenShowsNoToast)
{
    HomeController home;
    std::vector<Toast> toasts;
    collectToasts(home, toasts);
    home.setStartPort(kBase + 30);
    // Unmounting first means the start produces no toast and leaves no server running. The stop
    // below still runs so nothing is left behind.
    home.unmount();
    QCoro::waitFor(home._startApiServer());
    EXPECT_TRUE(toasts.empty());
    EXPECT_FALSE(home.serverRunning());
    QCoro::waitFor(home._stopApiServer());
}

TEST(HomeController, PreviewShowsAgainAfterCloseForTheSameImage)
{
    HomeController home;
    QSignalSpy requested(&home, &HomeController::previewRequested);
    QSignalSpy changed(&home, &HomeController::lastPreviewImageChanged);
    const QString url = QStringLiteral("data:image/png;base64,iVBORw0KGgo=");
    // Sending the same URL twice emits previewRequested each time but lastPreviewImageChanged only
    // once, because the stored URL does not change. The second request makes the preview visible
    // again.
    home.onPreviewImage(url);
    home.closePreview();
    EXPECT_FALSE(home.previewVisible());
    home.onPreviewImage(url);
    EXPECT_EQ(requested.count(), 2);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_TRUE(home.previewVisible());
    EXPECT_EQ(home.lastPreviewImage(), url);

    // Once unmounted, a new image is ignored and the last URL is kept.
    home.unmount();
    home.onPreviewImage(QStringLiteral("data:image/png;base64,AAAA"));
    EXPECT_EQ(home.lastPreviewImage(), url);
}

TEST(RouteLabel, FollowsTheRouteOnTop)
{
    struct Case {
        QString settingsName, typeName, expected;
    };
    // The label is the pushed route's settings name when it is non-empty, else its type name, else
    // "unknown".
    const Case cases[] = {
        {"/settings", "AdvancedSettingsPage", "/settings"},
        {"", "BrevindoHome", "BrevindoHome"},
        {"", "", "unknown"},
    };
    ResourceRouteObserver observer;
    // Before any push the label reads "root". resourceRouteLabel takes no observer, so the label
    // is shared state and not tied to this observer object.
    EXPECT_EQ(resourceRouteLabel(), "root");
    for (const auto& c : cases) {
        observer.didPush(c.settingsName, c.typeName);
        EXPECT_EQ(resourceRouteLabel(), c.expected);
    }
    observer.didPop("/", "BrevindoHome");
    EXPECT_EQ(resourceRouteLabel(), "/");
}

TEST(MainWindow, ShowsTheHeaderBarOffscreen)
{
    HomeController home;
    home.setStartPort(kBase + 40);
    ResourceRouteObserver routes;
    AppContext context(&home, &routes);
    // Loads the main QML against the context; the first root object is expected to be the window.
    auto engine = openMainWindow(&context);
    ASSERT_FALSE(engine->rootObjects().isEmpty());
    auto* window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), "Brevindo");

    // Returns "<missing>" when the named object is absent, so a failure shows a readable value
    // instead of crashing on a null pointer.
    auto text = [&](const char* name) {
        QObject* o = window->findChild<QObject*>(QString::fromLatin1(name));
        return o ? o->property("text").toString() : QStringLiteral("<missing>");
    };
    EXPECT_EQ(text("homeTitle"), "Área de impressão");
    EXPECT_EQ(text("homeSubtitle"), "Processar e enviar etiquetas para a impressora");
    EXPECT_EQ(text("versionChip"), "v1.0.2");
    auto* header = window->findChild<QQuickItem*>(QStringLiteral("headerBar"));
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->height(), 64);

    // The home screen started its own server when it was built.
    QSignalSpy running(&home, &HomeController::serverRunningChanged);
    // The server may already be up by now, in which case no change signal is coming; only
    // otherwise does the test wait up to 15 s for it.
    if (!home.serverRunning())
        running.wait(15000);
    EXPECT_TRUE(home.serverRunning());
    EXPECT_EQ(resourceRouteLabel(), "/");

    const QImage shot = window->grabWindow();
    EXPECT_FALSE(shot.isNull());
    // The screenshot is written only when the environment variable names a path.
    if (qEnvironmentVariableIsSet("BREVINDO_SCREENSHOT"))
        shot.save(qEnvironmentVariable("BREVINDO_SCREENSHOT"));
    // Stops the server so its port is free for later tests.
    QCoro::waitFor(home._stopApiServer());
}

TEST(AppContext, ScreensReachServicesAndAsyncActionsFromQml)
{
    // Resets both singletons and clears settings, so only the two printers saved below exist.
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
    QTcpServer printer;
    ASSERT_TRUE(printer.listen(QHostAddress::LocalHost, 0));
    quint16 closedPort = 0;
    {
        // Listening on port 0 takes a free port; the probe closes at the end of this scope,
        // leaving that port with no listener, so connecting to it is refused.
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        closedPort = probe.serverPort();
    }
    const auto record = [](const QString& address) {
        PrinterDevice p;
        p.name = QStringLiteral("Expedição");
        p.address = address;
        p.type = PrinterType::network;
        p.model = QStringLiteral("ZT230");
        p.isThermal = true;
        return p;
    };
    const QString reachable = QStringLiteral("127.0.0.1:%1").arg(printer.serverPort());
    const QString refused = QStringLiteral("127.0.0.1:%1").arg(closedPort);
    ASSERT_TRUE(PrinterService::instance().savePrinter(record(reachable)));
    ASSERT_TRUE(PrinterService::instance().savePrinter(record(refused)));

    HomeController home;
    ResourceRouteObserver routes;
    AppContext context(&home, &routes);
    // The QML types must be registered before the component is built, so its import of the module
    // resolves.
    registerBrevindoQmlTypes();
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    // The inline QML copies results, adds the answer, and assigns the whole map back, so the
    // results property itself is written for the test to read.
    component.setData(R"(
import QtQml
import Brevindo
QtObject {
    property var results: ({})
    property int saved: AppContext.printers.count
    property bool sameHome: AppContext.home === AppContext.home
    function check(address) {
        AppContext.testPrinterConnection(address).then(function(ok) {
            var r = results; r[address] = ok; results = r
        })
    }
}
)",
                      QUrl());
    std::unique_ptr<QObject> object(component.create());
    ASSERT_NE(object, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(object->property("saved").toInt(), 2);
    // Checks three addresses: the listening printer, the refused one, and one that was never
    // saved.
    for (const QString& address : {reachable, refused, QStringLiteral("127.0.0.9:1")})
        QMetaObject::invokeMethod(object.get(), "check", Q_ARG(QVariant, address));
    const auto results = [&] { return object->property("results").toMap(); };
    QElapsedTimer timer;
    timer.start();
    // Polls for up to 15 s, processing events in 20 ms slices, until all three then() callbacks
    // have stored an answer.
    while (results().size() < 3 && timer.elapsed() < 15000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const QVariantMap r = results();
    ASSERT_EQ(r.size(), 3) << "an action's then() never ran";
    EXPECT_EQ(r.value(reachable), QVariant(true));
    EXPECT_EQ(r.value(refused), QVariant(false));
    EXPECT_EQ(r.value(QStringLiteral("127.0.0.9:1")), QVariant(false)) << "an address nobody saved is not tried";

    // The list model follows the service: a removal shows without any refresh call.
    ASSERT_TRUE(PrinterService::instance().removePrinterByAddress(refused, false));
    EXPECT_EQ(object->property("saved").toInt(), 1);
}
