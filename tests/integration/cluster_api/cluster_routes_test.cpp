// The cluster routes of a real server over real sockets: hellos and their conversions,
// reciprocal hellos, the cluster status, printer-removal sync with its broadcast, the
// refusal of browser requests, and the mDNS side's hello sender.
#include "cluster_server_fixture.h"

#include "app/app_core.h"

#include "cluster/cluster_hello.h"
#include "cluster/peer_coordinator_sync.h"
#include "cluster/cluster_node.h"
#include "http/http_api_server.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "support/json_keys.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

using ojson = nlohmann::ordered_json;
using testutil::keysOf;
using clustertest::CaptureServer;
using clustertest::kDefaultAddress;
using clustertest::networkPrinter;
using clustertest::testRootOptions;
using clustertest::waitUntil;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");

// Adds helpers that read the running server's cluster state directly, so a test can compare what a
// route answered with what the cluster node actually stored; m_server and m_port come from the
// base fixture.
class ClusterRoutesTest : public clustertest::ClusterServerTest {
protected:
    // Fetches the status route over HTTP and parses the body as ordered JSON so tests can compare
    // key order; the checks are EXPECT rather than ASSERT, so a wrong status or content type is
    // reported and the body is still parsed.
    ojson status()
    {
        const auto r = testutil::httpRequestPumping(kHost, m_port, "GET", "/cluster/status");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        return ojson::parse(r.body.toStdString());
    }
    // Returns nullopt both when no coordinator exists for the printer key and when that
    // coordinator has no such node, so "not registered" can be asserted without dereferencing a
    // null coordinator.
    std::optional<NodeSnapshot> peer(const QString& key, const QString& nodeId) const
    {
        const Coordinator* c = m_server->clusterNode().coordinator(key);
        return c ? c->registry().peer(nodeId) : std::nullopt;
    }
    // Returns JSON null when the key or the node is unknown, which keeps that case apart from a
    // registered peer without information, stored as an empty object.
    ojson peerInfo(const QString& key, const QString& nodeId) const
    {
        const auto& all = m_server->clusterNode().peerInformation();
        const auto k = all.find(key);
        if (k == all.end())
            return nullptr;
        const auto n = k->second.find(nodeId);
        return n == k->second.end() ? ojson(nullptr) : n->second;
    }
};

// Node id this process announces: "host-" followed by the machine's host name, the same shape
// buildMdnsHello gives ("bv-node" becomes "host-bv-node"); since it depends on the real host name,
// orderings against other ids are computed rather than written out.
const QString localNode = QStringLiteral("host-") + QHostInfo::localHostName();

} // namespace

TEST_F(ClusterRoutesTest, EmptyHelloRegistersAnUnknownNodeUnderTheOwnDefaultPrinter)
{
    setDefault();
    startServer();
    const auto r = post("/cluster/hello", "");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, QByteArray(R"({"status":"ok","message":"Peer registrado","printerKey":"10.9.8.7:9100","nodeId":"unknown-node"})"));
    const auto p = peer(kDefaultAddress, QStringLiteral("unknown-node"));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->priority, 0);
    EXPECT_FALSE(p->hasPrinter);
    EXPECT_EQ(p->latencyMs, 0);
    EXPECT_EQ(peerInfo(kDefaultAddress, QStringLiteral("unknown-node")), ojson::object());
}

TEST_F(ClusterRoutesTest, HelloValuesAreConvertedWithTheirDefaults)
{
    startServer(); // no default printer: hellos without a key go to "unknown-printer"
    struct Case {
        const char* body;
        qint64 priority;
        bool hasPrinter;
        qint64 latency;
    };
    // Worked conversions: integers come from JSON integers or trimmed decimal text (" -7 " gives
    // -7, "12" gives 12, -4 stays -4), while 12.5, true, null, an array, "50ms", "0x10", a missing
    // value and a 20-digit value too big for qint64 all give 0; hasPrinter is true only for JSON
    // true or the text "true" in any case, so 1, "yes" and "true " with a trailing space give
    // false.
    const Case cases[] = {
        {R"({"nodeId":"n1","priority":"12","hasPrinter":"TrUe","latencyMs":"75"})", 12, true, 75},
        {R"({"nodeId":"n2","priority":12.5,"hasPrinter":1,"latencyMs":-4})", 0, false, -4},
        {R"({"nodeId":"n3","priority":" -7 ","hasPrinter":"yes","latencyMs":"50ms"})", -7, false, 0},
        {R"({"nodeId":"n4","priority":true,"hasPrinter":true,"latencyMs":null})", 0, true, 0},
        {R"({"nodeId":"n5","priority":99999999999999999999,"hasPrinter":"false","latencyMs":[1]})", 0, false, 0},
        {R"({"nodeId":"n6","priority":"0x10","hasPrinter":"true "})", 0, false, 0},
    };
    // Each case uses its own nodeId, so the lookup reads the peer this case registered and not one
    // left by an earlier case.
    for (const Case& c : cases) {
        const ojson body = ojson::parse(c.body);
        const auto r = hello(body);
        ASSERT_EQ(r.status, 200) << c.body << " " << r.body.toStdString();
        // The expected peer id is read back from the case's own JSON rather than repeated.
        const QString id = QString::fromStdString(body["nodeId"].get<std::string>());
        const auto p = peer(QStringLiteral("unknown-printer"), id);
        ASSERT_TRUE(p) << c.body;
        EXPECT_EQ(p->priority, c.priority) << c.body;
        EXPECT_EQ(p->hasPrinter, c.hasPrinter) << c.body;
        EXPECT_EQ(p->latencyMs, c.latency) << c.body;
        EXPECT_EQ(p->printerKey, QStringLiteral("unknown-printer"));
    }
}

TEST_F(ClusterRoutesTest, HelloFilesThePeerUnderItsKeyWithTopLevelFactsOverwrittenByExtras)
{
    setDefault();
    startServer();
    const auto r = hello(ojson::parse(R"({"nodeId":"host-b","printerKey":"192.168.0.50","priority":10,"hasPrinter":true,
        "latencyMs":50,"ip":"10.0.0.1","os":"linux","hostname":"b",
        "extras":{"ip":"10.0.0.2","appVersion":"v1.0.2","apiPort":10000,"custom":{"x":1}}})"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(ojson::parse(r.body.toStdString())["printerKey"], "192.168.0.50");
    // The hello itself creates the coordinator for a key this node had no cluster for, with this
    // node's own identity as its self entry.
    const Coordinator* other = m_server->clusterNode().coordinator(QStringLiteral("192.168.0.50"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->self().hasPrinter) << "this node's default printer is another one";
    EXPECT_EQ(other->self().nodeId, localNode);
    const ojson info = peerInfo(QStringLiteral("192.168.0.50"), QStringLiteral("host-b"));
    // Key order shows the top-level facts first (ip, hostname, os), then the keys only extras
    // bring; the ip slot holds the extras value.
    EXPECT_EQ(info.dump(), R"({"ip":"10.0.0.2","hostname":"b","os":"linux","appVersion":"v1.0.2","apiPort":10000,"custom":{"x":1}})");

    // A later hello replaces the information, except that a hello which does not tell the
    // API port (a reciprocal one) keeps the address and port the peer announced before.
    ASSERT_EQ(hello(ojson::parse(R"({"nodeId":"host-b","printerKey":"192.168.0.50",
        "extras":{"ip":"0.0.0.0","hostname":"b2","os":"windows","appVersion":"v1.0.3"}})")).status, 200);
    EXPECT_EQ(peerInfo(QStringLiteral("192.168.0.50"), QStringLiteral("host-b")).dump(),
              R"({"ip":"10.0.0.2","hostname":"b2","os":"windows","appVersion":"v1.0.3","apiPort":10000})");
    // Once apiPort is given, even as text, the information is replaced wholesale: only ip and
    // apiPort remain, and the port keeps its text form "10001".
    ASSERT_EQ(hello(ojson::parse(R"({"nodeId":"host-b","printerKey":"192.168.0.50","extras":{"ip":"10.0.0.3","apiPort":"10001"}})")).status, 200);
    EXPECT_EQ(peerInfo(QStringLiteral("192.168.0.50"), QStringLiteral("host-b")).dump(), R"({"ip":"10.0.0.3","apiPort":"10001"})");
    // Extras that are not an object are ignored, leaving an empty information object for the new
    // peer host-c.
    ASSERT_EQ(hello(ojson::parse(R"({"nodeId":"host-c","printerKey":"192.168.0.50","extras":"not an object"})")).status, 200);
    EXPECT_EQ(peerInfo(QStringLiteral("192.168.0.50"), QStringLiteral("host-c")), ojson::object());
    EXPECT_EQ(m_server->clusterNode().coordinator(kDefaultAddress), nullptr) << "no coordinator is made for clusters nobody asked about";
}

TEST_F(ClusterRoutesTest, MalformedHellosAnswer500AndKeepWhatWasRegistered)
{
    startServer();
    // Each case fails at a different point: a body that is not an object, truncated JSON, a nodeId
    // that is not text, a printerKey that is not text, and a senderIp that is not text; the
    // expected part is searched for in the message rather than matched whole.
    const struct {
        QByteArray body;
        const char* messagePart;
    } cases[] = {
        {"[1,2]", "JSON"},
        {"{\"nodeId\":", "parse error"},
        {R"({"nodeId":5})", "nodeId"},
        {R"({"printerKey":true})", "printerKey"},
        {R"({"nodeId":"late","senderIp":7,"senderPort":1234})", "senderIp"},
    };
    for (const auto& c : cases) {
        // Bodies are posted raw, since several are not valid JSON and could not go through
        // hello().
        const auto r = post("/cluster/hello", c.body);
        ASSERT_EQ(r.status, 500) << c.body.constData();
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const ojson body = ojson::parse(r.body.toStdString());
        // Error answers carry exactly the keys error and message, in that order.
        EXPECT_EQ(keysOf(body), (std::vector<std::string>{"error", "message"}));
        EXPECT_EQ(body["error"], "Falha ao registrar peer");
        EXPECT_NE(body["message"].get<std::string>().find(c.messagePart), std::string::npos) << body.dump();
    }
    EXPECT_TRUE(peer(QStringLiteral("unknown-printer"), QStringLiteral("late"))) << "registered before the bad senderIp was read";
    EXPECT_TRUE(appLog().contains("[ERROR][http_api] cluster_hello: erro ao registrar peer :: "));
}

TEST_F(ClusterRoutesTest, HelloWithAnAddressIsAnsweredOnceWithAReciprocalHello)
{
    setDefault();
    startServer();
    // The hello comes from 127.0.0.1, whatever address its body names: the answer goes there.
    CaptureServer peerApi(QHostAddress::LocalHost);
    ASSERT_EQ(hello({{"nodeId", "host-peer"}, {"printerKey", "10.1.1.1"}, {"senderIp", " 127.0.0.2 "}, {"senderPort", std::to_string(peerApi.port())}})
                  .status,
              200);
    // The reciprocal hello arrives after the 200 answer, so the test waits for the capture server
    // to see it.
    ASSERT_TRUE(waitUntil([&] { return peerApi.requests.size() == 1; }));
    const auto& request = peerApi.requests.first();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/cluster/hello");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    const ojson sent = request.json();
    // The reciprocal hello names senderIp and senderPort, but its extras carry no apiPort, so a
    // receiver keeps whatever address and port this node announced before, as the earlier test
    // shows.
    EXPECT_EQ(keysOf(sent), (std::vector<std::string>{"nodeId", "priority", "hasPrinter", "latencyMs", "printerKey", "senderIp", "senderPort", "extras"}));
    EXPECT_EQ(sent["nodeId"], localNode.toStdString());
    // Priority 10 and latency 50 are this node's own values, the same ones the status route
    // reports under self.
    EXPECT_EQ(sent["priority"], 10);
    EXPECT_EQ(sent["hasPrinter"], false) << "this node's default printer is not 10.1.1.1";
    EXPECT_EQ(sent["latencyMs"], 50);
    EXPECT_EQ(sent["printerKey"], "10.1.1.1");
    EXPECT_EQ(sent["senderIp"], "0.0.0.0");
    EXPECT_EQ(sent["senderPort"], m_port);
    EXPECT_EQ(sent["extras"].dump(), ojson({{"ip", "0.0.0.0"}, {"hostname", QHostInfo::localHostName().toStdString()}, {"os", "windows"},
                                            {"appVersion", "v1.0.2"}})
                                         .dump());

    // The answer carries an address that is never answered: the exchange ends there.
    CaptureServer onLoopback(QHostAddress::LocalHost);
    for (const ojson& body : {ojson{{"nodeId", "a"}, {"senderIp", "0.0.0.0"}, {"senderPort", peerApi.port()}},
                              ojson{{"nodeId", "b"}, {"senderIp", "127.0.0.1"}, {"senderPort", onLoopback.port()}},
                              ojson{{"nodeId", "c"}, {"senderIp", "127.0.0.2"}},
                              ojson{{"nodeId", "d"}, {"senderIp", "127.0.0.2"}, {"senderPort", 0}}, ojson{{"nodeId", "e"}, {"senderIp", ""}, {"senderPort", peerApi.port()}}})
        ASSERT_EQ(hello(body).status, 200);
    // Gives any stray reciprocal hello 500 ms to arrive before counting; peerApi must still hold
    // only the first request.
    clustertest::pump(500);
    EXPECT_EQ(peerApi.requests.size(), 1);
    EXPECT_TRUE(onLoopback.requests.isEmpty());
}

TEST_F(ClusterRoutesTest, UnreachableReciprocalHelloIsLoggedAndTheHelloStillSucceeds)
{
    startServer();
    // freePort yields a port nobody listens on, so the reciprocal hello's connection fails.
    const quint16 closed = clustertest::freePort();
    ASSERT_EQ(hello({{"nodeId", "x"}, {"senderIp", "127.0.0.2"}, {"senderPort", closed}}).status, 200);
    // The failure is logged only after the 200 answer has gone out, hence the wait on the error
    // log.
    EXPECT_TRUE(waitUntil([&] { return errorLog().contains("cluster_hello: erro ao enviar HELLO recíproco"); })) << errorLog().toStdString();
}

TEST_F(ClusterRoutesTest, StatusListsMembersInOrderWithPeerScoresAndExtras)
{
    setDefault();
    startServer();
    // host-zz is registered first and host-aa second, both under the default printer; "elsewhere"
    // goes to another key and stays out of this status.
    ASSERT_EQ(hello(ojson::parse(R"({"nodeId":"host-zz","priority":10,"hasPrinter":true,"latencyMs":50,
        "extras":{"ip":"10.0.0.5","apiPort":9999}})")).status, 200);
    ASSERT_EQ(hello(ojson::parse(R"({"nodeId":"host-aa","priority":10,"hasPrinter":false,"latencyMs":0})")).status, 200);
    ASSERT_EQ(hello(ojson::parse(R"({"nodeId":"elsewhere","printerKey":"other"})")).status, 200);

    const auto r = testutil::httpRequestPumping(kHost, m_port, "GET", "/cluster/status");
    ASSERT_EQ(r.status, 200);
    const ojson s = ojson::parse(r.body.toStdString());
    EXPECT_EQ(keysOf(s), (std::vector<std::string>{"printerKey", "self", "state", "leaderCandidate", "peers"}));
    EXPECT_EQ(s["printerKey"], kDefaultAddress.toStdString());
    EXPECT_EQ(s["self"].dump(), ojson({{"nodeId", localNode.toStdString()}, {"priority", 10}, {"hasPrinter", true}, {"latencyMs", 50}}).dump());
    EXPECT_EQ(keysOf(s["state"]), (std::vector<std::string>{"role", "leaderId", "leaseId", "lastHeartbeat"}));
    EXPECT_EQ(s["state"]["role"], "leader") << "a hello alone never changes the role before the next tick";
    EXPECT_EQ(s["state"]["leaderId"], localNode.toStdString());
    // leaseId is digits, a hyphen, then one to five digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d+-\d{1,5}$)")).match(QString::fromStdString(s["state"]["leaseId"].get<std::string>())).hasMatch());
    // lastHeartbeat is a date and time with milliseconds or microseconds and no time zone.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(\d{3})?$)"))
                    .match(QString::fromStdString(s["state"]["lastHeartbeat"].get<std::string>()))
                    .hasMatch())
        << s["state"].dump();
    // host-zz and the local node have equal scores (host-aa lacks the printer bonus): the
    // smaller identifier is the candidate.
    const QString expectedCandidate = QStringLiteral("host-zz") < localNode ? QStringLiteral("host-zz") : localNode;
    EXPECT_EQ(s["leaderCandidate"], expectedCandidate.toStdString());

    // Only host-zz and host-aa are listed, and host-zz comes first even though it sorts after
    // host-aa by name.
    ASSERT_EQ(s["peers"].size(), 2u) << "only the default printer's cluster";
    const ojson& zz = s["peers"][0];
    EXPECT_EQ(keysOf(zz), (std::vector<std::string>{"nodeId", "priority", "hasPrinter", "latencyMs", "lastSeen", "score", "extras"}));
    EXPECT_EQ(zz["nodeId"], "host-zz");
    // host-zz (priority 10, printer, 50 ms) expects 20/1.5, about 13.33, while host-aa (priority
    // 10, no printer, 0 ms) expects 10.0, which is checked on the raw body below.
    EXPECT_DOUBLE_EQ(zz["score"].get<double>(), 20.0 / 1.5);
    EXPECT_EQ(zz["extras"].dump(), R"({"ip":"10.0.0.5","apiPort":9999})");
    EXPECT_EQ(s["peers"][1]["nodeId"], "host-aa");
    EXPECT_EQ(s["peers"][1]["extras"], ojson::object());
    // The raw body is searched because parsing would hide whether 10 was written with a fraction.
    EXPECT_TRUE(r.body.contains(R"("score":10.0,)")) << "a score is a number with a fraction: " << r.body.toStdString();
}

TEST_F(ClusterRoutesTest, EveryServerOfTheProcessAnswersFromOneClusterNode)
{
    // The windowed program runs two servers: a peer's hello reaching one of them must count
    // for the other, or each would elect its own lone leader.
    setDefault();
    startServer();
    // A second server in the same process, on another free port, shares the first server's cluster
    // node, as the pointer comparison checks.
    HttpApiServer second;
    clustertest::run(second.start(clustertest::freePort()));
    ASSERT_EQ(&second.clusterNode(), &m_server->clusterNode());
    // Priority 100 with a printer and no latency outscores the local node, so it must become the
    // candidate seen from the second server.
    const ojson better{{"nodeId", "host-better"}, {"priority", 100}, {"hasPrinter", true}, {"latencyMs", 0},
                       {"extras", {{"ip", "127.0.0.2"}, {"apiPort", 9876}}}};
    ASSERT_EQ(hello(better).status, 200);
    // The status is read from the second server, although the hello went to the first.
    const auto r = testutil::httpRequestPumping(kHost, quint16(second.port()), "GET", "/cluster/status");
    ASSERT_EQ(r.status, 200);
    const ojson s = ojson::parse(r.body.toStdString());
    ASSERT_EQ(s["peers"].size(), 1u) << s.dump();
    EXPECT_EQ(s["peers"][0]["nodeId"], "host-better");
    EXPECT_EQ(s["peers"][0]["extras"]["apiPort"], 9876);
    EXPECT_EQ(s["leaderCandidate"], "host-better");
    clustertest::run(second.stop());
}

TEST_F(ClusterRoutesTest, StatusWithoutDefaultPrinterShowsALoneLeader)
{
    startServer();
    const ojson s = status();
    // Without a default printer the status reports the "unknown-printer" key, and the lone local
    // node is both leader and candidate, with an empty peer array.
    EXPECT_EQ(s["printerKey"], "unknown-printer");
    EXPECT_EQ(s["self"]["hasPrinter"], false);
    EXPECT_EQ(s["state"]["role"], "leader");
    EXPECT_EQ(s["leaderCandidate"], localNode.toStdString());
    EXPECT_EQ(s["peers"], ojson::array());
    // HEAD answers like GET, without a body.
    const auto head = testutil::httpRequestPumping(kHost, m_port, "HEAD", "/cluster/status");
    EXPECT_EQ(head.status, 200);
}

TEST_F(ClusterRoutesTest, PeerRoutesRefuseRequestsThatCarryAnOrigin)
{
    setDefault();
    ASSERT_TRUE(PrinterService::instance().savePrinter(networkPrinter(QStringLiteral("10.0.0.77:9100"), QStringLiteral("Saved"))));
    startServer();
    // Origin header used at the end to show that the read-only status route is served even when a
    // page sends it.
    const QList<QPair<QByteArray, QByteArray>> fromPage{{"Origin", "https://example.com"}};

    for (const QByteArray& path : {QByteArray("/cluster/hello"), QByteArray("/cluster/printer-removed")}) {
        // Both a real origin and the literal "null" are refused.
        for (const QByteArray& origin : {QByteArray("https://example.com"), QByteArray("null")}) {
            // The body would be a valid request for either route, so the 403 comes from the Origin
            // check alone.
            const auto r = post(path, R"({"nodeId":"web","address":"10.0.0.77:9100"})", {{"Origin", origin}});
            ASSERT_EQ(r.status, 403) << path.constData();
            EXPECT_EQ(r.header("Content-Type"), "application/json");
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << "the CORS headers stay";
            const ojson body = ojson::parse(r.body.toStdString());
            EXPECT_EQ(keysOf(body), (std::vector<std::string>{"error", "message"}));
            EXPECT_EQ(body["error"], "Acesso negado");
        }
    }
    EXPECT_EQ(m_server->clusterNode().coordinator(kDefaultAddress), nullptr) << "nothing was registered";
    EXPECT_EQ(PrinterService::instance().getAllSavedPrinters().size(), 1) << "nothing was removed";

    // Peers send no Origin and are served; read-only routes ignore the header.
    EXPECT_EQ(post("/cluster/hello", R"({"nodeId":"peer"})").status, 200);
    EXPECT_EQ(post("/cluster/printer-removed", R"({"address":"10.0.0.77:9100"})").status, 200);
    // The same removal sent without an Origin header deletes the saved printer.
    EXPECT_TRUE(PrinterService::instance().getAllSavedPrinters().isEmpty());
    EXPECT_EQ(testutil::httpRequestPumping(kHost, m_port, "GET", "/cluster/status", fromPage).status, 200);
}

TEST_F(ClusterRoutesTest, PrinterRemovedMessagesAreAnsweredAndAppliedWithoutEcho)
{
    setDefault();
    auto& printers = PrinterService::instance();
    ASSERT_TRUE(printers.savePrinter(networkPrinter(QStringLiteral("10.0.0.77:9100"), QStringLiteral("Saved"))));
    startServer();
    CaptureServer peerApi(QHostAddress::LocalHost);
    // The peer announces an apiPort, which makes it a broadcast target; the check after the table
    // shows that a removal received from a peer is not forwarded to it.
    ASSERT_EQ(hello({{"nodeId", "host-peer"}, {"extras", {{"ip", "127.0.0.2"}, {"apiPort", peerApi.port()}}}}).status, 200);

    // An empty body, no address, or an empty or null address give 400; an address that is not
    // text, or a body that is not JSON, gives 500; any text address gives 200, whether it is the
    // default printer, a saved printer or unknown.
    const struct {
        QByteArray body;
        int status;
        const char* answer;
    } cases[] = {
        {"", 400, R"({"error":"Missing printer address"})"},
        {R"({"type":"printer_removed"})", 400, R"({"error":"Missing printer address"})"},
        {R"({"address":""})", 400, R"({"error":"Missing printer address"})"},
        {R"({"address":null})", 400, R"({"error":"Missing printer address"})"},
        {R"({"address":42})", 500, R"({"error":"Internal server error"})"},
        {"not json", 500, R"({"error":"Internal server error"})"},
        {R"({"address":"10.9.8.7:9100"})", 200, R"({"status":"ok","message":"Printer removal processed","address":"10.9.8.7:9100"})"},
        {R"({"address":"10.0.0.77:9100","type":"printer_removed","timestamp":1})", 200,
         R"({"status":"ok","message":"Printer removal processed","address":"10.0.0.77:9100"})"},
        {R"({"address":"1.2.3.4"})", 200, R"({"status":"ok","message":"Printer removal processed","address":"1.2.3.4"})"},
    };
    for (const auto& c : cases) {
        const auto r = post("/cluster/printer-removed", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.constData();
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        // Whole bodies are compared, so the key order and spacing of each answer are fixed.
        EXPECT_EQ(r.body, QByteArray(c.answer)) << c.body.constData();
    }
    // Removing the default printer's address was answered with 200 but left the default in place.
    EXPECT_TRUE(printers.defaultPrinter()) << "the default printer stays";
    EXPECT_TRUE(printers.getAllSavedPrinters().isEmpty());
    // A fresh instance reads the stored printers again, showing the removal reached storage and
    // not only memory.
    PrinterService::resetInstance();
    PrinterService::instance().initialize();
    EXPECT_TRUE(PrinterService::instance().getAllSavedPrinters().isEmpty()) << "the removal was stored";

    // Waits 500 ms so that any forwarded notification would have reached peerApi.
    clustertest::pump(500);
    EXPECT_TRUE(peerApi.requests.isEmpty()) << "a removal heard from a peer is not passed on";
    const QString log = appLog();
    EXPECT_TRUE(log.contains("[INFO][p2p_sync] [P2P] Recebida notificação de remoção de impressora: 10.0.0.77:9100"));
    EXPECT_TRUE(log.contains("[INFO][p2p_sync] [P2P] Processando remoção de impressora recebida de peer: 10.0.0.77:9100"));
    EXPECT_TRUE(log.contains("[INFO][p2p_sync] Impressora removida via sincronização P2P: 10.0.0.77:9100"));
    EXPECT_FALSE(log.contains("Impressora removida via sincronização P2P: 1.2.3.4"));
    // The 500 cases are written to the error log.
    EXPECT_TRUE(errorLog().contains("Erro ao processar cluster/printer-removed"));
}

TEST_F(ClusterRoutesTest, LocalRemovalIsBroadcastToEveryPeerThatToldItsApiPort)
{
    setDefault();
    auto& printers = PrinterService::instance();
    ASSERT_TRUE(printers.savePrinter(networkPrinter(QStringLiteral("10.0.0.77:9100"), QStringLiteral("Saved"))));
    ASSERT_TRUE(printers.savePrinter(networkPrinter(QStringLiteral("10.0.0.78:9100"), QStringLiteral("Other"))));
    // The application core wires the printer service to the node's broadcast.
    AppCore core(testRootOptions());
    // init registers the broadcast callback, which is logged right after.
    core.init();
    EXPECT_TRUE(appLog().contains("[INFO][http_api] [P2P] Callback de broadcast registrado"));
    startServer();
    // The server started after the core answers from the core's cluster node, which is where the
    // hellos below are stored.
    EXPECT_EQ(&m_server->clusterNode(), &core.cluster());

    // No peers yet.
    ASSERT_TRUE(printers.removePrinterByAddress(QStringLiteral("10.0.0.78:9100")));
    EXPECT_TRUE(appLog().contains("[INFO][p2p_sync] [P2P] Nenhum peer conhecido para broadcast"));

    // Notifications go to the address each hello came from (127.0.0.1 here).
    CaptureServer a(QHostAddress::LocalHost);
    CaptureServer b(QHostAddress::LocalHost);
    CaptureServer refusing(QHostAddress::LocalHost);
    // This peer answers 503, so its notification is sent but counted as a failure.
    refusing.status = 503;
    // Reachable: an integer port, a text port, and a peer of another printer's cluster.
    ASSERT_EQ(hello({{"nodeId", "host-a"}, {"extras", {{"ip", "127.0.0.2"}, {"apiPort", a.port()}}}}).status, 200);
    // host-b sits under another printer's cluster and still receives the broadcast, so targets are
    // drawn from every cluster.
    ASSERT_EQ(hello({{"nodeId", "host-b"}, {"printerKey", "another-printer"}, {"extras", {{"ip", "127.0.0.2"}, {"apiPort", std::to_string(b.port())}}}}).status, 200);
    ASSERT_EQ(hello({{"nodeId", "host-r"}, {"extras", {{"ip", "127.0.0.2"}, {"apiPort", refusing.port()}}}}).status, 200);
    // Skipped: no port, port 0, a port that is not a number, no ip, an empty ip.
    ASSERT_EQ(hello({{"nodeId", "reciprocal-only"}, {"extras", {{"ip", "127.0.0.2"}}}}).status, 200);
    ASSERT_EQ(hello({{"nodeId", "zero"}, {"extras", {{"ip", "127.0.0.2"}, {"apiPort", 0}}}}).status, 200);
    ASSERT_EQ(hello({{"nodeId", "text"}, {"extras", {{"ip", "127.0.0.2"}, {"apiPort", "porta"}}}}).status, 200);
    ASSERT_EQ(hello({{"nodeId", "noip"}, {"extras", {{"apiPort", a.port()}}}}).status, 200);
    // The top-level empty ip lands in the information as "", which also gets the peer skipped.
    ASSERT_EQ(hello({{"nodeId", "emptyip"}, {"ip", ""}, {"extras", {{"apiPort", a.port()}}}}).status, 200);

    // Taken before the removal so the message timestamp can be checked against it as a lower
    // bound.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    ASSERT_TRUE(printers.removePrinterByAddress(QStringLiteral("10.0.0.77:9100")));
    // Waits until each of the three targets has one request, then pumps 300 ms more so that a
    // duplicate send to a would show.
    ASSERT_TRUE(waitUntil([&] { return a.requests.size() == 1 && b.requests.size() == 1 && refusing.requests.size() == 1; }));
    clustertest::pump(300);
    EXPECT_EQ(a.requests.size(), 1);
    // Only the two accepting peers' messages are inspected; the refusing peer is checked through
    // the warning log below.
    for (const CaptureServer* target : {&a, &b}) {
        const auto& r = target->requests.first();
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path, "/cluster/printer-removed");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const ojson message = r.json();
        EXPECT_EQ(keysOf(message), (std::vector<std::string>{"type", "address", "timestamp"}));
        EXPECT_EQ(message["type"], "printer_removed");
        EXPECT_EQ(message["address"], "10.0.0.77:9100");
        EXPECT_GE(message["timestamp"].get<qint64>(), before);
    }
    ASSERT_TRUE(waitUntil([&] { return appLog().contains("[WARN][p2p_sync] [P2P] Falha ao notificar host-r: status 503"); }));
    const QString log = appLog();
    EXPECT_TRUE(log.contains("[INFO][p2p_sync] [P2P] Notificando peers sobre remoção de impressora: 10.0.0.77:9100 "
                             "({\"type\":\"printer_removed\",\"address\":\"10.0.0.77:9100\",\"timestamp\":"));
    EXPECT_TRUE(log.contains("[INFO][p2p_sync] [P2P] Iniciando broadcast de remoção para peers: 10.0.0.77:9100"));
    // Three targets, host-a, host-b and host-r; the five skipped peers are not counted.
    EXPECT_TRUE(log.contains("[INFO][p2p_sync] [P2P] Enviando notificação para 3 peer(s)"));
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO][p2p_sync] [P2P] Notificação enviada com sucesso para host-a (127.0.0.1:%1)").arg(a.port())));
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO][p2p_sync] [P2P] Notificação enviada com sucesso para host-b (127.0.0.1:%1)").arg(b.port())));
}

TEST_F(ClusterRoutesTest, RemovalWithoutAnApplicationCoreHasNobodyToTell)
{
    {
        // The core, and the server started with it, live only inside this block; the server is
        // stopped and released there, before the core is destroyed at the closing brace.
        AppCore core(testRootOptions());
        core.init();
        startServer();
        clustertest::run(m_server->stop());
        m_server.reset();
    }
    // Once the core is gone, the singleton has no broadcast callback, so the notification only
    // logs a warning.
    PeerCoordinatorSync::instance().notifyPrinterRemoved(QStringLiteral("10.0.0.1"));
    EXPECT_TRUE(appLog().contains("[WARN][p2p_sync] [P2P] Broadcast callback não configurado"));
}

TEST_F(ClusterRoutesTest, MdnsSideHelloReachesTheServerAndReportsFailures)
{
    setDefault();
    startServer();
    HelloOrigin origin{QStringLiteral("bv-node"), QStringLiteral("127.0.0.2"), 9876, kDefaultAddress};
    // nodeId is "host-" plus the host name, and the address and port go both to
    // senderIp/senderPort and to extras ip/apiPort; priority 10, hasPrinter true and latency 50
    // come out the same in both messages built here.
    const ojson message = clusterhello::buildMdnsHello(origin);
    EXPECT_EQ(message.dump(), R"({"nodeId":"host-bv-node","priority":10,"hasPrinter":true,"latencyMs":50,"senderIp":"127.0.0.2",)"
                              R"("senderPort":9876,"printerKey":"10.9.8.7:9100","extras":{"ip":"127.0.0.2","hostname":"bv-node",)"
                              R"("os":"windows","appVersion":"v1.0.2","apiPort":9876}})");
    // Nothing unknown is announced.
    EXPECT_EQ(clusterhello::buildMdnsHello(HelloOrigin{QStringLiteral("h"), QStringLiteral("0.0.0.0"), 0, std::nullopt}).dump(),
              R"({"nodeId":"host-h","priority":10,"hasPrinter":true,"latencyMs":50,"extras":{"hostname":"h","os":"windows","appVersion":"v1.0.2"}})");

    // The server registers it and, since it names an address, answers with a reciprocal
    // hello (to a port where nobody listens here; that failure is only logged).
    auto sender = clusterhello::makeHelloSender([&] { return origin; });
    EXPECT_TRUE(clustertest::run(sender(kHost, m_port)));
    // The server filed the mDNS hello under the default printer's key named by the origin, with
    // hasPrinter true.
    const auto p = peer(kDefaultAddress, QStringLiteral("host-bv-node"));
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->hasPrinter);
    // The apiPort from extras is stored as the number 9876.
    EXPECT_EQ(peerInfo(kDefaultAddress, QStringLiteral("host-bv-node"))["apiPort"], 9876);

    // No answer at all: logged. An answer that is not 2xx: a failure without a log.
    const quint16 closed = clustertest::freePort();
    // A closed port fails the send and logs its host and port.
    EXPECT_FALSE(clustertest::run(sender(kHost, closed)));
    EXPECT_TRUE(errorLog().contains(QStringLiteral("Erro ao enviar hello para 127.0.0.1:%1").arg(closed)));
    CaptureServer silent;
    silent.hang = true;
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(clustertest::run(sender(silent.host(), silent.port())));
    // The lower bound of 700 ms shows the sender waited instead of failing at once.
    EXPECT_GE(timer.elapsed(), 700);
    EXPECT_LT(timer.elapsed(), 5000) << "a peer that never answers is given up after 800 ms";
    EXPECT_TRUE(errorLog().contains(QStringLiteral("Erro ao enviar hello para 127.0.0.2:%1").arg(silent.port())));
    CaptureServer notFound;
    notFound.status = 404;
    EXPECT_FALSE(clustertest::run(sender(notFound.host(), notFound.port())));
    // The 404 server did receive the hello, so the failure comes from its status alone, and no
    // error is logged for it.
    EXPECT_EQ(notFound.requests.size(), 1);
    EXPECT_FALSE(errorLog().contains(QStringLiteral("Erro ao enviar hello para 127.0.0.2:%1").arg(notFound.port())));
}
