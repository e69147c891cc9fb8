// The cluster card: its controller against the real API server of the home screen (two
// peers registered through real hellos) and against a stand-in server for the answers a
// real server rarely gives (errors, odd documents, silence); then the card itself on a
// real window in every state, with screenshots.
#include "unit/ui/screen_support.h"
#include "unit/ui/wait_until.h"
#include "unit/ui/stub_http_server.h"

#include "cluster/cluster_node.h"
#include "logging/error_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "support/test_util.h"
#include "ui/app_context.h"
#include "ui/cluster_card_controller.h"
#include "ui/home_controller.h"
#include "ui/route_label.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

// Only the start port handed to the home controller; the tests never connect to this number
// directly but read f.home.port() once the server reports it is running.
constexpr int kPort = 42700;
// The printer key every hello names and the address of the shared default printer, so the card's
// printerKey is expected to equal it; the two uses must stay the same string.
const QString kPrinter = QStringLiteral("127.0.0.9:9100");

// Blocks on the controller's fetch coroutine, so every check after a call sees the finished query,
// whether it succeeded or failed.
void fetch(ClusterCardController& card)
{
    QCoro::waitFor(card.fetch());
}

// The hello a peer's mDNS side sends, for the default printer's cluster.
QByteArray helloOf(const QString& nodeId, int priority, bool hasPrinter, int latencyMs, const QString& ip, const QString& host)
{
    // The IP, host name and OS here are what peerDetail later expects in a row's detail text; the
    // OS is fixed to linux because peerDetail writes that literally.
    QJsonObject extras{{"ip", ip}, {"hostname", host}, {"os", "linux"}};
    // The priority and latencyMs sent here come back in the row detail as Prioridade and Latência,
    // and hasPrinter as the row's hasPrinter flag.
    QJsonObject hello{{"nodeId", nodeId}, {"printerKey", kPrinter}, {"priority", priority}, {"hasPrinter", hasPrinter},
                      {"latencyMs", latencyMs}, {"extras", extras}};
    return QJsonDocument(hello).toJson(QJsonDocument::Compact);
}

// Posts one hello to the API server as a JSON body; ASSERT_EQ on a non-200 status returns only
// from this helper, so the calling test goes on but is already marked failed.
void sayHello(int port, const QByteArray& hello)
{
    const auto r = testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), quint16(port), "POST", "/cluster/hello",
                                                {{"Content-Type", "application/json"}}, hello);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
}

// The server's own status document, so tests compare the card against what the server reports
// instead of hard-coding role or leader; a non-200 status is a failure, and a body that is not a
// JSON object yields an empty object.
QJsonObject statusOf(int port)
{
    const auto r = testutil::httpRequestPumping(QStringLiteral("127.0.0.1"), quint16(port), "GET", "/cluster/status");
    EXPECT_EQ(r.status, 200);
    return QJsonDocument::fromJson(r.body).object();
}

// The default printer whose address is kPrinter, so the home server's cluster and the hellos share
// one printer key.
PrinterDevice sharedPrinter()
{
    PrinterDevice p;
    p.name = QStringLiteral("Expedição");
    p.address = kPrinter;
    p.type = PrinterType::network;
    p.model = QStringLiteral("ZD220");
    p.isThermal = true;
    return p;
}

// The home screen with its own API server (the server the card asks), on the real window.
struct Frame {
    HomeController home;
    ResourceRouteObserver routes;
    std::unique_ptr<AppContext> context;
    screens::Window w;
    // The start port is set first, then the context is built on the controller and route observer,
    // then the real window opens on it; the server may still be starting when this returns, hence
    // the WAIT_UNTIL on serverRunning in the tests.
    Frame()
    {
        home.setStartPort(kPort);
        context = std::make_unique<AppContext>(&home, &routes);
        w = screens::open(context.get());
    }
    // Waits for the API server to stop before any member is destroyed, since the destructor body
    // runs before the members go.
    ~Frame() { QCoro::waitFor(home._stopApiServer()); }
};

// Fresh singletons for each test that uses them: settings are replaced and cleared before the
// printer service is replaced and initialized, and the cluster node is replaced last.
void resetServices()
{
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
    PrinterService::instance().initialize();
    ClusterNode::resetInstance();
}

// Expected detail of one peer row; lastSeen is copied from the server's peer object because the
// server stamps it, so only IP, host, priority and latency are checked against the hello. The
// two-space separators and middle dots must match the controller's text exactly.
QString peerDetail(const QJsonObject& peer, const QString& ip, const QString& host, int priority, int latency)
{
    return QStringLiteral("IP: %1  ·  Host: %2  ·  OS: linux  ·  Prioridade: %3  ·  Latência: %4ms  ·  Visto: %5")
        .arg(ip, host)
        .arg(priority)
        .arg(latency)
        .arg(peer.value("lastSeen").toString());
}

} // namespace

// The check that matters: a node whose server knows two peers of its printer lists both,
// in the server's order, with what their hellos said.
TEST(ClusterCardController, ListsThePeersTheLocalServerKnows)
{
    resetServices();
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(sharedPrinter()));
    Frame f;
    ASSERT_NE(f.w.window, nullptr);
    // The hellos below need a listening server; up to 15 s is allowed for it to start.
    WAIT_UNTIL(f.home.serverRunning(), 15000);
    const int port = f.home.port();
    sayHello(port, helloOf(QStringLiteral("node-b"), 7, true, 12, QStringLiteral("127.0.0.2"), QStringLiteral("estacao-b")));
    sayHello(port, helloOf(QStringLiteral("node-c"), 3, false, 40, QStringLiteral("127.0.0.3"), QStringLiteral("estacao-c")));

    ClusterCardController card;
    card.setServerRunning(true);
    card.setPort(port);
    // The card queries the same server the hellos went to.
    fetch(card);
    // Read after the card's query; no hello arrives in between, so both see the same two peers.
    const QJsonObject doc = statusOf(port);
    const QJsonArray peers = doc.value("peers").toArray();
    ASSERT_EQ(peers.size(), 2);

    EXPECT_EQ(card.errorText(), "");
    ASSERT_TRUE(card.hasDocument());
    EXPECT_EQ(card.printerKey(), kPrinter);
    EXPECT_EQ(card.role(), doc["state"]["role"].toString());
    const QJsonValue leader = doc["state"]["leaderId"];
    // A leaderId that is null or missing is expected to show as "-".
    EXPECT_EQ(card.leaderId(), leader.isString() ? leader.toString() : QStringLiteral("-"));
    EXPECT_TRUE(card.hasSelf());
    EXPECT_EQ(card.selfNodeId(), doc["self"]["nodeId"].toString());
    // The self line carries priority and latency from the server but always ends in "Visto: -" in
    // these expectations.
    EXPECT_EQ(card.selfDetail(), QStringLiteral("Prioridade: %1  ·  Latência: %2ms  ·  Visto: -")
                                     .arg(doc["self"]["priority"].toInteger())
                                     .arg(doc["self"]["latencyMs"].toInteger()));

    // Rows come in the server's order: node-b first because its hello was sent first.
    const QVariantList rows = card.peers();
    ASSERT_EQ(rows.size(), 2);
    const QVariantMap b = rows[0].toMap();
    const QVariantMap c = rows[1].toMap();
    EXPECT_EQ(b["nodeId"].toString(), "node-b");
    EXPECT_TRUE(b["hasPrinter"].toBool());
    EXPECT_EQ(b["detail"].toString(), peerDetail(peers[0].toObject(), "127.0.0.2", "estacao-b", 7, 12));
    EXPECT_EQ(c["nodeId"].toString(), "node-c");
    EXPECT_FALSE(c["hasPrinter"].toBool());
    EXPECT_EQ(c["detail"].toString(), peerDetail(peers[1].toObject(), "127.0.0.3", "estacao-c", 3, 40));
    // isLeader is true only on a row whose nodeId equals the leader id; if this node leads, both
    // rows are false.
    EXPECT_EQ(b["isLeader"].toBool(), leader == QJsonValue("node-b"));
    EXPECT_EQ(c["isLeader"].toBool(), leader == QJsonValue("node-c"));

    // lastQuery is local time in ISO form with milliseconds; qAbs and 60 s tolerate slow runs in
    // either direction.
    const QDateTime queried = QDateTime::fromString(card.lastQuery(), Qt::ISODateWithMs);
    ASSERT_TRUE(queried.isValid()) << card.lastQuery().toStdString();
    EXPECT_LE(qAbs(queried.secsTo(QDateTime::currentDateTime())), 60);
}

// How the card reads documents a server may send: values missing, this node leading (and
// even listed among the peers), a peer leading, nobody else around.
TEST(ClusterCardController, ReadsEveryShapeOfDocument)
{
    // A stub that answers with whatever status and body the test sets and records each request
    // line.
    StubHttpServer api;
    ClusterCardController card;
    card.setServerRunning(true);
    card.setPort(api.port());

    const struct {
        const char* name;
        const char* body;
        const char* printerKey;
        const char* role;
        const char* leaderId;
        bool hasSelf;
        const char* selfDetail;
        QList<QVariantMap> peers;
    } cases[] = {
        {"values missing", R"({"state":{},"self":{"nodeId":"n1"},"peers":[{"nodeId":"p1"},{}]})", "-", "-", "-", true,
         "Prioridade: 0  ·  Latência: 0ms  ·  Visto: -",
         {{{"nodeId", "p1"}, {"isLeader", false}, {"hasPrinter", false},
           {"detail", "IP: -  ·  Host: -  ·  OS: -  ·  Prioridade: 0  ·  Latência: 0ms  ·  Visto: -"}},
          {{"nodeId", "-"}, {"isLeader", false}, {"hasPrinter", false},
           {"detail", "IP: -  ·  Host: -  ·  OS: -  ·  Prioridade: 0  ·  Latência: 0ms  ·  Visto: -"}}}},
        {"this node leads and came back as a peer",
         R"({"printerKey":"usb://2655:1","self":{"nodeId":"me","priority":9,"hasPrinter":true,"latencyMs":3},
             "state":{"role":"leader","leaderId":"me","leaseId":"l1"},
             "peers":[{"nodeId":"me","priority":9,"hasPrinter":true},
                      {"nodeId":"other","priority":2,"hasPrinter":true,"latencyMs":15,"lastSeen":"2026-12-14T10:15:30.123",
                       "extras":{"ip":"10.0.0.5","hostname":"caixa-2","os":"windows"}}]})",
         "usb://2655:1", "leader", "me", true, "Prioridade: 9  ·  Latência: 3ms  ·  Visto: -",
         {{{"nodeId", "other"}, {"isLeader", false}, {"hasPrinter", true},
           {"detail", "IP: 10.0.0.5  ·  Host: caixa-2  ·  OS: windows  ·  Prioridade: 2  ·  Latência: 15ms  ·  Visto: 2026-12-14T10:15:30.123"}}}},
        {"a peer leads",
         R"({"printerKey":"10.0.0.9:9100","self":{"nodeId":"me"},"state":{"role":"follower","leaderId":"boss"},
             "peers":[{"nodeId":"boss","hasPrinter":true},{"nodeId":"third","hasPrinter":false}]})",
         "10.0.0.9:9100", "follower", "boss", true, "Prioridade: 0  ·  Latência: 0ms  ·  Visto: -",
         {{{"nodeId", "boss"}, {"isLeader", true}, {"hasPrinter", true},
           {"detail", "IP: -  ·  Host: -  ·  OS: -  ·  Prioridade: 0  ·  Latência: 0ms  ·  Visto: -"}},
          {{"nodeId", "third"}, {"isLeader", false}, {"hasPrinter", false},
           {"detail", "IP: -  ·  Host: -  ·  OS: -  ·  Prioridade: 0  ·  Latência: 0ms  ·  Visto: -"}}}},
        {"alone, no self", R"({"printerKey":"unknown-printer","self":{},"state":{"role":"leader","leaderId":null},"peers":[]})",
         "unknown-printer", "leader", "-", false, "", {}},
    };
    // One card serves every case, so each fetch must replace all of the previous result: "alone,
    // no self" follows a case with a self and two rows and must end with hasSelf false and no
    // rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api.body = c.body;
        fetch(card);
        EXPECT_EQ(card.errorText(), "");
        ASSERT_TRUE(card.hasDocument());
        EXPECT_EQ(card.printerKey(), c.printerKey);
        EXPECT_EQ(card.role(), c.role);
        // isLeader follows the role string alone: "leader" gives true, anything else, "-"
        // included, false.
        EXPECT_EQ(card.isLeader(), QString::fromLatin1(c.role) == "leader");
        EXPECT_EQ(card.leaderId(), c.leaderId);
        EXPECT_EQ(card.hasSelf(), c.hasSelf);
        EXPECT_EQ(card.selfDetail(), QString::fromUtf8(c.selfDetail));
        const QVariantList rows = card.peers();
        // Rows need not match the peers array: in the second case the server also lists "me",
        // which the card drops, leaving one row; in the first, an empty peer object still gives a
        // row with "-" as its nodeId.
        ASSERT_EQ(rows.size(), c.peers.size());
        for (int i = 0; i < rows.size(); ++i)
            EXPECT_EQ(rows[i].toMap(), c.peers[i]) << i;
    }
    // Exactly one request per fetch, all of them GET /cluster/status, so the card neither retries
    // nor asks anything else.
    EXPECT_EQ(api.requests.size(), qsizetype(std::size(cases)));
    for (const QByteArray& line : api.requests)
        EXPECT_EQ(line, "GET /cluster/status HTTP/1.1");
}

// Failures: other statuses, bodies that are not a JSON object, no server, a server that
// never answers. Each clears what an earlier query showed; only failures go to the error log.
TEST(ClusterCardController, FailuresShowTheirTextAndDropTheOldDocument)
{
    // File logging must be on so each case can read what its failure wrote to the log file.
    ErrorLogger::initFileLogging();
    StubHttpServer api;
    ClusterCardController card;
    card.setServerRunning(true);
    // A short timeout keeps the "never answers" case quick; its expected text quotes the same 400
    // ms.
    card.setRequestTimeoutMs(400);

    // The probe listens on a free port and closes when the block ends, leaving a port with no
    // listener for the "no server" case.
    quint16 closedPort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
        closedPort = probe.serverPort();
    }

    const struct {
        const char* name;
        int status;
        const char* body;
        bool hang;
        bool noServer;
        const char* text; // whole text, or its start when it ends in "…"
        bool logged;
    } cases[] = {
        {"status 500", 500, R"({"error":"Internal server error"})", false, false, "Erro 500 ao consultar API", false},
        {"status 404", 404, "{}", false, false, "Erro 404 ao consultar API", false},
        {"not JSON", 200, "{\"printerKey\":", false, false, "Falha na requisição: resposta JSON inválida: …", true},
        {"a JSON array", 200, "[1,2]", false, false, "Falha na requisição: resposta JSON inválida: não é um objeto", true},
        {"no server", 200, "{}", false, true, "Falha na requisição: …", true},
        {"never answers", 200, "{}", true, false, "Falha na requisição: tempo esgotado após 400 ms", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A good answer first, so that the failure has something to clear.
        api.hang = false;
        api.status = 200;
        api.body = R"({"printerKey":"k","self":{"nodeId":"me"},"state":{"role":"leader"},"peers":[{"nodeId":"p"}]})";
        // Pointed back at the stub each time, because the previous case may have left the card on
        // the closed port.
        card.setPort(api.port());
        fetch(card);
        ASSERT_TRUE(card.hasDocument());
        // The time of this good query, which no failure below may change.
        const QString queried = card.lastQuery();

        api.status = c.status;
        api.body = c.body;
        api.hang = c.hang;
        card.setPort(c.noServer ? closedPort : api.port());
        // Flushed and measured before the failing fetch, so only what that fetch logs is compared.
        ErrorLogger::flush();
        const qsizetype logBefore = testutil::readFile(ErrorLogger::currentFilePath()).size();
        fetch(card);
        const QString expected = QString::fromUtf8(c.text);
        // An expected text ending in "…" is a prefix: the ellipsis is chopped and the real text
        // must be longer than the expected string, so at least two characters of detail follow the
        // prefix.
        if (expected.endsWith(QStringLiteral("…"))) {
            EXPECT_TRUE(card.errorText().startsWith(expected.chopped(1)) && card.errorText().size() > expected.size())
                << card.errorText().toStdString();
        } else {
            EXPECT_EQ(card.errorText(), expected);
        }
        EXPECT_FALSE(card.hasDocument());
        EXPECT_FALSE(card.loading());
        EXPECT_TRUE(card.peers().isEmpty());
        EXPECT_EQ(card.printerKey(), "");
        // lastQuery changes only on success, while everything else from the good document is
        // cleared.
        EXPECT_EQ(card.lastQuery(), queried) << "the time of the last successful query stays";
        ErrorLogger::flush();
        const QString logged = QString::fromUtf8(testutil::readFile(ErrorLogger::currentFilePath()).mid(logBefore));
        // HTTP error statuses (500, 404) are shown but not logged; transport and JSON failures are
        // both shown and logged, tagged cluster_status.
        EXPECT_EQ(logged.contains(QStringLiteral("Erro ao buscar status do cluster")), c.logged) << logged.toStdString();
        if (c.logged) {
            EXPECT_TRUE(logged.contains(QStringLiteral("cluster_status"))) << logged.toStdString();
        }
        // Releases a held request, so the hung case does not carry its connection into the next
        // case.
        api.release();
    }
}

TEST(ClusterCardController, AStoppedServerIsNeverAsked)
{
    StubHttpServer api;
    ClusterCardController card;
    // The running flag is never set, so the card treats the server as stopped.
    card.setPort(api.port());
    card.componentComplete();
    fetch(card);
    card.refresh();
    // Gives any queued request time to reach the stub before checking that none did.
    screens::settle(200);
    EXPECT_TRUE(api.requests.isEmpty());
    EXPECT_EQ(card.errorText(), "Inicie o servidor API para visualizar o status do cluster.");
    EXPECT_FALSE(card.hasDocument());
    EXPECT_FALSE(card.loading());

    // Created with a running server: it asks once, at once.
    ClusterCardController running;
    // Running and port are set before componentComplete, which then starts a query at once:
    // loading is already true before the event loop has run.
    running.setServerRunning(true);
    running.setPort(api.port());
    running.componentComplete();
    EXPECT_TRUE(running.loading());
    WAIT_UNTIL(!running.loading(), 5000);
    // Creation asks once, no second query follows.
    EXPECT_EQ(api.requests.size(), 1);
    EXPECT_TRUE(running.hasDocument());
}

// One query at a time; a card that goes away before the answer arrives is left alone.
TEST(ClusterCardController, OneQueryAtATimeAndNothingAfterTheCardIsGone)
{
    StubHttpServer api;
    // Every request is held, so the first query stays pending.
    api.hang = true;
    auto card = std::make_unique<ClusterCardController>();
    card->setServerRunning(true);
    card->setPort(api.port());
    card->refresh();
    EXPECT_TRUE(card->loading());
    // Two more refreshes while one query is pending.
    card->refresh();
    card->refresh();
    // Waits for the first request to arrive, then settles to prove the extra refreshes sent none.
    WAIT_UNTIL((api.requests.size()) == (1), 5000);
    screens::settle(200);
    EXPECT_EQ(api.requests.size(), 1);

    // The answer comes after the card was destroyed (AddressSanitizer would see a write to it).
    card.reset();
    api.release();
    screens::settle(300);

    // A new card on the same server works as before.
    api.hang = false;
    ClusterCardController again;
    again.setServerRunning(true);
    again.setPort(api.port());
    fetch(again);
    EXPECT_TRUE(again.hasDocument());
}

namespace {

// A window with the real card on the page background, created with what its host would hand it.
struct CardWindow {
    // Declared before root, so root is destroyed first and the component outlives the object it
    // created.
    std::unique_ptr<QQmlComponent> component;
    std::unique_ptr<QObject> root;
    // Non-owning views: the window is root cast, the controller read from the card; either stays
    // null if not found.
    QQuickWindow* window = nullptr;
    ClusterCardController* controller = nullptr;
};

// The card is created with running and port as initial properties, set before the card completes,
// so a running card asks at once as its controller does on componentComplete.
CardWindow openCard(QQmlEngine* engine, bool running, int port)
{
    CardWindow w;
    w.component = std::make_unique<QQmlComponent>(engine);
    w.component->setData(R"(
import QtQuick
import QtQuick.Controls.Basic
import Brevindo
ApplicationWindow {
    property bool running
    property int apiPort
    width: 1280
    height: 800
    minimumWidth: Theme.layout.minWindowWidth
    minimumHeight: Theme.layout.minWindowHeight
    visible: true
    color: Theme.colors.slate50
    font.family: Theme.fontFamily
    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: card.height + 2 * Theme.layout.paddingXXL
        clip: true
        ClusterCard {
            id: card
            x: (flick.width - width) / 2
            y: Theme.layout.paddingXXL
            width: Math.min(Theme.layout.contentMaxWidth, flick.width - 2 * Theme.layout.pageMargin)
            serverRunning: running
            port: apiPort
        }
    }
}
)",
                         QUrl(QStringLiteral("qrc:/cluster-card-host.qml")));
    // EXPECT rather than ASSERT because this helper returns a value; callers assert that window
    // and controller are non-null.
    EXPECT_TRUE(w.component->isReady()) << w.component->errorString().toStdString();
    w.root.reset(w.component->createWithInitialProperties({{"running", running}, {"apiPort", port}}));
    // Null when creation failed or the root is not a QQuickWindow, in which case nothing is shown
    // or looked up.
    w.window = qobject_cast<QQuickWindow*>(w.root.get());
    if (w.window) {
        w.window->show();
        (void)QTest::qWaitForWindowExposed(w.window);
        // The controller is read from the item named clusterCard through its controller property.
        if (QQuickItem* card = screens::item(w.window, QStringLiteral("clusterCard")))
            w.controller = card->property("controller").value<ClusterCardController*>();
    }
    return w;
}

void expectCleanAtBothSizes(QQuickWindow* win, const QString& name)
{
    // Checks the window at both sizes, then returns it to the desktop size so later checks start
    // there.
    const QStringList faults = screens::checkAtBothSizes(win, name);
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ":\n" << faults.join(QLatin1Char('\n')).toStdString();
    screens::resize(win, screens::kDesktop);
}

bool shown(QQuickWindow* win, const char* name)
{
    // True only for a visible item of that name, not for one that exists but is hidden.
    return screens::visibleItem(win, QString::fromLatin1(name)) != nullptr;
}

} // namespace

TEST(ClusterCardScreen, EveryStateOnTheRealCard)
{
    resetServices();
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(sharedPrinter()));
    Frame f;
    ASSERT_NE(f.w.window, nullptr);
    WAIT_UNTIL(f.home.serverRunning(), 15000);
    const int port = f.home.port();
    sayHello(port, helloOf(QStringLiteral("estacao-expedicao-b"), 7, true, 12, QStringLiteral("127.0.0.2"), QStringLiteral("estacao-b")));
    sayHello(port, helloOf(QStringLiteral("estacao-expedicao-c"), 3, false, 40, QStringLiteral("127.0.0.3"), QStringLiteral("estacao-c")));
    // The card windows are created on the frame window's engine.
    QQmlEngine* engine = f.w.engine.get();

    // The home screen's own server with two peers.
    {
        CardWindow w = openCard(engine, true, port);
        ASSERT_NE(w.window, nullptr);
        ASSERT_NE(w.controller, nullptr);
        // No fetch is called here: the card asks by itself on creation, so the test waits for its
        // two rows.
        WAIT_UNTIL(screens::visibleItems(w.window, QStringLiteral("clusterPeerRow")).size() == 2, 10000);
        const QJsonObject doc = statusOf(port);
        EXPECT_FALSE(shown(w.window, "clusterServerHint"));
        EXPECT_FALSE(shown(w.window, "clusterError"));
        EXPECT_FALSE(shown(w.window, "clusterNoPeers"));
        EXPECT_EQ(screens::text(w.window, QStringLiteral("clusterPrinterKey")), kPrinter);
        EXPECT_EQ(screens::text(w.window, QStringLiteral("clusterRoleChipText")), doc["state"]["role"].toString());
        EXPECT_EQ(screens::text(w.window, QStringLiteral("clusterSelfNodeId")), doc["self"]["nodeId"].toString());
        const QList<QQuickItem*> rows = screens::visibleItems(w.window, QStringLiteral("clusterPeerRow"));
        EXPECT_EQ(rows[0]->property("nodeId").toString(), "estacao-expedicao-b");
        EXPECT_EQ(rows[1]->property("nodeId").toString(), "estacao-expedicao-c");
        // The printer chips show the raw words hasPrinter and noPrinter.
        EXPECT_EQ(screens::child(rows[0], QStringLiteral("clusterPeerPrinterChipText"))->property("text").toString(), "hasPrinter");
        EXPECT_EQ(screens::child(rows[1], QStringLiteral("clusterPeerPrinterChipText"))->property("text").toString(), "noPrinter");
        EXPECT_TRUE(screens::child(rows[0], QStringLiteral("clusterPeerDetail"))->property("text").toString().startsWith("IP: 127.0.0.2  ·  Host: estacao-b"));
        EXPECT_TRUE(screens::text(w.window, QStringLiteral("clusterLastQuery")).startsWith("Última consulta: "));
        expectCleanAtBothSizes(w.window, QStringLiteral("cluster-card-peers"));

        // "Recarregar" asks again and shows a third peer that said hello meanwhile.
        sayHello(port, helloOf(QStringLiteral("estacao-expedicao-d"), 1, true, 80, QStringLiteral("127.0.0.4"), QStringLiteral("estacao-d")));
        ASSERT_TRUE(screens::click(w.window, QStringLiteral("clusterRefreshButton")));
        WAIT_UNTIL(screens::visibleItems(w.window, QStringLiteral("clusterPeerRow")).size() == 3, 10000);
    }

    // A leader among the peers: the amber icon and the "leader" chip on its row only.
    StubHttpServer api;
    api.body = R"({"printerKey":"10.0.0.9:9100","self":{"nodeId":"estacao-a","priority":4,"hasPrinter":true,"latencyMs":2},
        "state":{"role":"follower","leaderId":"estacao-b"},
        "peers":[{"nodeId":"estacao-b","priority":9,"hasPrinter":true,"latencyMs":5,"lastSeen":"2026-12-14T10:15:30.123",
                  "extras":{"ip":"10.0.0.2","hostname":"caixa-b","os":"windows"}},
                 {"nodeId":"estacao-c","priority":1,"hasPrinter":false,"latencyMs":70,"lastSeen":"2026-12-14T10:15:29.001",
                  "extras":{"ip":"10.0.0.3","hostname":"caixa-c","os":"windows"}}]})";
    {
        CardWindow w = openCard(engine, true, api.port());
        WAIT_UNTIL(screens::visibleItems(w.window, QStringLiteral("clusterPeerRow")).size() == 2, 10000);
        const QList<QQuickItem*> rows = screens::visibleItems(w.window, QStringLiteral("clusterPeerRow"));
        // Only estacao-b matches leaderId, so the leader chip and the amber icon are on its row
        // alone.
        EXPECT_NE(screens::child(rows[0], QStringLiteral("clusterPeerLeaderChip")), nullptr);
        EXPECT_EQ(screens::child(rows[1], QStringLiteral("clusterPeerLeaderChip")), nullptr);
        EXPECT_EQ(screens::child(rows[0], QStringLiteral("clusterPeerIcon"))->property("color").value<QColor>(), QColor("#B45309"));
        EXPECT_EQ(screens::child(rows[1], QStringLiteral("clusterPeerIcon"))->property("color").value<QColor>(), QColor("#334155"));
        EXPECT_EQ(screens::text(w.window, QStringLiteral("clusterLeader")), "estacao-b");
        EXPECT_EQ(screens::text(w.window, QStringLiteral("clusterRoleChipText")), "follower");
        expectCleanAtBothSizes(w.window, QStringLiteral("cluster-card-follower"));
    }

    // Nobody else yet.
    api.body = R"({"printerKey":"unknown-printer","self":{"nodeId":"estacao-a","priority":0,"hasPrinter":false,"latencyMs":0},
        "state":{"role":"leader","leaderId":"estacao-a"},"peers":[]})";
    {
        CardWindow w = openCard(engine, true, api.port());
        WAIT_UNTIL(shown(w.window, "clusterNoPeers"), 10000);
        EXPECT_EQ(screens::text(w.window, QStringLiteral("clusterNoPeers")), "Nenhum peer registrado ainda.");
        EXPECT_TRUE(screens::visibleItems(w.window, QStringLiteral("clusterPeerRow")).isEmpty());
        expectCleanAtBothSizes(w.window, QStringLiteral("cluster-card-alone"));
    }

    // Waiting for the answer: the spinner, and "Recarregar" unavailable.
    api.hang = true;
    {
        CardWindow w = openCard(engine, true, api.port());
        WAIT_UNTIL(shown(w.window, "clusterLoading"), 5000);
        EXPECT_FALSE(screens::visibleItem(w.window, QStringLiteral("clusterRefreshButton"))->isEnabled());
        EXPECT_FALSE(shown(w.window, "clusterDocument"));
        expectCleanAtBothSizes(w.window, QStringLiteral("cluster-card-loading"));
        api.release();
        WAIT_UNTIL(!shown(w.window, "clusterLoading"), 5000);
        // After the answer the spinner goes and "Recarregar" is enabled again.
        EXPECT_TRUE(screens::visibleItem(w.window, QStringLiteral("clusterRefreshButton"))->isEnabled());
    }
    // Later windows get answers again.
    api.hang = false;

    // The server answers 500.
    api.status = 500;
    api.body = R"({"error":"Internal server error"})";
    {
        CardWindow w = openCard(engine, true, api.port());
        WAIT_UNTIL(shown(w.window, "clusterError"), 5000);
        EXPECT_EQ(screens::text(w.window, QStringLiteral("clusterError")), "Erro 500 ao consultar API");
        EXPECT_FALSE(shown(w.window, "clusterDocument"));
        expectCleanAtBothSizes(w.window, QStringLiteral("cluster-card-error"));
    }

    // The server is stopped: the orange hint, and no request, not even on "Recarregar".
    const qsizetype asked = api.requests.size();
    {
        // Opened with running false, so neither creation nor the click below may send a request.
        CardWindow w = openCard(engine, false, api.port());
        screens::settle(300);
        EXPECT_TRUE(shown(w.window, "clusterServerHint"));
        EXPECT_EQ(screens::text(w.window, QStringLiteral("clusterServerHint")), "Inicie o servidor API para visualizar o status do cluster.");
        EXPECT_FALSE(shown(w.window, "clusterError")) << "the hint is shown once";
        EXPECT_FALSE(shown(w.window, "clusterDocument"));
        ASSERT_TRUE(screens::click(w.window, QStringLiteral("clusterRefreshButton")));
        screens::settle(300);
        EXPECT_TRUE(shown(w.window, "clusterServerHint"));
        expectCleanAtBothSizes(w.window, QStringLiteral("cluster-card-stopped"));
    }
    // No request reached the stub across the stopped window.
    EXPECT_EQ(api.requests.size(), asked);
    // The cluster node is replaced so this test's peers are not left in the singleton.
    ClusterNode::resetInstance();
}
