// Trust between cluster nodes, against a real server over real sockets: the reciprocal
// hello goes back to the address the hello came from, coordinators stay bounded under a
// flood of printer keys, and with a cluster secret set only signed, recent hellos and
// printer removals are accepted while every message this node sends is signed.
#include "cluster_server_fixture.h"

#include "app/app_core.h"
#include "cluster/cluster_node.h"
#include "cluster/cluster_trust.h"
#include "cluster/manual_cluster_clock.h"
#include "http/http_api_server.h"
#include "logging/app_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "support/test_util.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <chrono>

using ojson = nlohmann::ordered_json;
using clustertest::CaptureServer;
using clustertest::Headers;
using clustertest::kDefaultAddress;
using clustertest::networkPrinter;
using clustertest::testRootOptions;
using clustertest::waitUntil;
using namespace std::chrono_literals;

namespace {

// Serves as the cluster secret in the settings and as the signing key; the tests also check that
// it never shows up in a response or in the log.
const QByteArray kSecret = "segredo-do-cluster-7f3a";

// The signature covers method, path, timestamp and body, so changing any of them makes it fail;
// the signature header is the second entry, which the wrong-signature case relies on.
Headers signedHeaders(const QByteArray& secret, qint64 timestampMs, const QByteArray& body,
                      const QByteArray& path = "/cluster/hello")
{
    return {{clustertrust::timestampHeader, QByteArray::number(timestampMs)},
            {clustertrust::signatureHeader, clustertrust::signature(secret, "POST", path, timestampMs, body)}};
}

// Clearing the remembered signatures keeps a message accepted in an earlier test from being
// refused as a repeat here; the default printer makes kDefaultAddress this node's own cluster.
class ClusterTrustTest : public clustertest::ClusterServerTest {
protected:
    void SetUp() override
    {
        ClusterServerTest::SetUp();
        clustertrust::forgetSignatures();
        setDefault();
    }

    // Outlives the node's coordinators, which TearDown drops.
    ManualClusterClock m_clock;
};

} // namespace

TEST_F(ClusterTrustTest, ReciprocalHelloGoesToTheAddressTheHelloCameFromWhateverTheBodySays)
{
    startServer();
    // Two stand-ins on one port: the hello's real source (this test, 127.0.0.1) and the
    // address its body names.
    CaptureServer source(QHostAddress::LocalHost);
    // The same port on another loopback address, so a reply sent to the body's senderIp and
    // senderPort would land here.
    CaptureServer named(QHostAddress(QStringLiteral("127.0.0.2")), source.port());
    ASSERT_EQ(named.port(), source.port());
    // Each claim carries its own nodeId, so each hello is from a new peer and draws its own
    // reciprocal hello.
    for (const char* claimed : {"127.0.0.2", "10.1.2.3", "example.invalid"})
        ASSERT_EQ(hello({{"nodeId", std::string("host-") + claimed}, {"senderIp", claimed}, {"senderPort", source.port()}}).status, 200);
    ASSERT_TRUE(waitUntil([&] { return source.requests.size() == 3; })) << source.requests.size();
    // Waiting a little longer after the third request catches any late or extra request, to either
    // server.
    clustertest::pump(300);
    EXPECT_EQ(source.requests.size(), 3);
    EXPECT_TRUE(named.requests.isEmpty()) << "the body's address must never receive the reciprocal hello";
    for (const auto& r : source.requests)
        EXPECT_EQ(r.path, "/cluster/hello");
}

TEST_F(ClusterTrustTest, RemovalNotificationsGoToTheAddressEachPeerSpokeFrom)
{
    // The core is initialised in the tests that remove a printer and expect peers to be told of
    // it.
    AppCore core(testRootOptions());
    core.init();
    startServer();
    ASSERT_TRUE(PrinterService::instance().savePrinter(networkPrinter(QStringLiteral("10.0.0.77:9100"))));
    CaptureServer source(QHostAddress::LocalHost);
    CaptureServer named(QHostAddress(QStringLiteral("127.0.0.2")), source.port());
    ASSERT_EQ(hello({{"nodeId", "host-a"}, {"extras", {{"ip", "127.0.0.2"}, {"apiPort", source.port()}}}}).status, 200);
    // The status still shows what the peer said about itself.
    EXPECT_EQ(m_server->clusterNode().peerInformation().at(kDefaultAddress).at(QStringLiteral("host-a"))["ip"], "127.0.0.2");
    ASSERT_TRUE(PrinterService::instance().removePrinterByAddress(QStringLiteral("10.0.0.77:9100")));
    ASSERT_TRUE(waitUntil([&] { return source.requests.size() == 1; }));
    clustertest::pump(300);
    EXPECT_EQ(source.requests.first().path, "/cluster/printer-removed");
    EXPECT_TRUE(named.requests.isEmpty());
}

TEST_F(ClusterTrustTest, FourThousandPrinterKeysKeepCoordinatorsBoundedAndIdleOnesAreDropped)
{
    ClusterNode& node = ClusterNode::instance();
    node.setClock(m_clock);
    startServer();
    ASSERT_EQ(&m_server->clusterNode(), &node);

    int accepted = 0;
    int refused = 0;
    for (int i = 0; i < 4000; ++i) {
        const auto r = hello({{"nodeId", "host-flood"}, {"printerKey", "10.66." + std::to_string(i / 256) + "." + std::to_string(i % 256)}});
        if (r.status == 200)
            ++accepted;
        else if (r.status == 503)
            ++refused;
        else
            ADD_FAILURE() << "hello " << i << ": " << r.status << " " << r.body.toStdString();
        // Checked after every hello, so the count cannot exceed the bound plus one even for a
        // moment.
        ASSERT_LE(node.coordinatorCount(), std::size_t(clustertrust::defaultMaxCoordinators + 1)) << "after hello " << i;
    }
    // Exactly the first defaultMaxCoordinators keys open a cluster; every later key is refused
    // with 503.
    EXPECT_EQ(accepted, clustertrust::defaultMaxCoordinators);
    EXPECT_EQ(refused, 4000 - clustertrust::defaultMaxCoordinators);
    EXPECT_LE(node.peerInformation().size(), std::size_t(clustertrust::defaultMaxCoordinators + 1));
    // A new node with a new key is refused too, and the refusal tells the client when to try
    // again.
    const auto busy = hello({{"nodeId", "host-late"}, {"printerKey", "10.67.0.1"}});
    EXPECT_EQ(busy.status, 503);
    EXPECT_FALSE(busy.header("Retry-After").isEmpty());

    // The own printer's cluster is never refused, however full the node is.
    ASSERT_EQ(hello({{"nodeId", "host-peer"}, {"printerKey", kDefaultAddress.toStdString()}}).status, 200);
    ASSERT_NE(node.coordinator(kDefaultAddress), nullptr);

    // Past the peers' time-out, clusters with no peer left and no local printer go; the
    // default printer's stays.
    m_clock.advance(PeerRegistry::peerTimeout + 5s);
    EXPECT_EQ(node.coordinatorCount(), 1u);
    EXPECT_NE(node.coordinator(kDefaultAddress), nullptr);
    EXPECT_EQ(node.coordinator(QStringLiteral("10.66.0.0")), nullptr);
    EXPECT_EQ(node.peerInformation().count(QStringLiteral("10.66.0.0")), 0u);
    // The freed room lets the hello that was refused before open its cluster.
    EXPECT_EQ(hello({{"nodeId", "host-late"}, {"printerKey", "10.67.0.1"}}).status, 200);
    EXPECT_TRUE(appLog().contains("Limite de clusters atingido")) << appLog().toStdString();
}

TEST_F(ClusterTrustTest, TheBoundComesFromTheSettings)
{
    // Set before the server starts, so the node it builds uses a bound of 3.
    ASSERT_TRUE(SettingsStore::instance().setInt(clustertrust::maxCoordinatorsSetting, 3));
    startServer();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(hello({{"nodeId", "host-p"}, {"printerKey", "k" + std::to_string(i)}}).status, 200) << i;
    EXPECT_EQ(hello({{"nodeId", "host-p"}, {"printerKey", "k3"}}).status, 503);
    // k1 already has a cluster, so its hello goes through even though the bound is reached.
    EXPECT_EQ(hello({{"nodeId", "host-p"}, {"printerKey", "k1"}}).status, 200) << "a known cluster keeps its hellos";
}

TEST_F(ClusterTrustTest, WithASecretOnlySignedRecentMessagesAreAccepted)
{
    ASSERT_TRUE(SettingsStore::instance().setString(clustertrust::secretSetting, QString::fromLatin1(kSecret)));
    ASSERT_TRUE(PrinterService::instance().savePrinter(networkPrinter(QStringLiteral("10.0.0.77:9100"))));
    startServer();
    // The body claims a huge priority and a printer, aimed at this node's own cluster.
    const QByteArray body = QByteArray::fromStdString(
        ojson{{"nodeId", "host-intruder"}, {"priority", 1000000}, {"hasPrinter", true}, {"printerKey", kDefaultAddress.toStdString()}}.dump());
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Headers wrongSignature = signedHeaders(kSecret, now, body);
    // Character 10 of the signature becomes 'b' if it was 'a' and 'a' otherwise, so it always
    // differs from the valid one.
    wrongSignature[1].second[10] = wrongSignature[1].second[10] == 'a' ? 'b' : 'a';
    const struct {
        const char* name;
        Headers headers;
        QByteArray sentBody;
    } refusedCases[] = {
        {"no signature", {}, body},
        {"timestamp only", {{clustertrust::timestampHeader, QByteArray::number(now)}}, body},
        {"another secret", signedHeaders("outro-segredo", now, body), body},
        {"one character changed", wrongSignature, body},
        {"body changed after signing", signedHeaders(kSecret, now, body), body + " "},
        {"31 s old", signedHeaders(kSecret, now - 31'000, body), body},
        {"31 s ahead", signedHeaders(kSecret, now + 31'000, body), body},
        {"timestamp not a number", {{clustertrust::timestampHeader, "agora"}, {clustertrust::signatureHeader, "sha256=00"}}, body},
        // The route is signed too: a message signed for the removal route is no hello.
        {"signed for another route", signedHeaders(kSecret, now, body, "/cluster/printer-removed"), body},
    };
    for (const auto& c : refusedCases) {
        const auto r = post("/cluster/hello", c.sentBody, c.headers);
        // Every case must be refused, and the refusal must not echo the secret.
        EXPECT_EQ(r.status, 403) << c.name;
        EXPECT_FALSE(r.body.contains(kSecret)) << c.name;
    }
    const Coordinator* own = m_server->clusterNode().coordinator(kDefaultAddress);
    // The own cluster may not exist at all; either way, no peer may have been added.
    EXPECT_TRUE(own == nullptr || own->registry().peers().empty()) << "no refused hello was registered";

    const auto removed = post("/cluster/printer-removed", R"({"address":"10.0.0.77:9100"})");
    EXPECT_EQ(removed.status, 403);
    // Reloading reads the stored printers, so the count reflects what was persisted, not a cached
    // list.
    PrinterService::instance().reloadFromStore();
    EXPECT_EQ(PrinterService::instance().getAllSavedPrinters().size(), 1) << "an unsigned removal removes nothing";

    // 29 s old, still inside the window, so this one is accepted and registers one peer.
    const Headers recent = signedHeaders(kSecret, now - 29'000, body);
    EXPECT_EQ(post("/cluster/hello", body, recent).status, 200);
    ASSERT_NE(m_server->clusterNode().coordinator(kDefaultAddress), nullptr);
    EXPECT_EQ(m_server->clusterNode().coordinator(kDefaultAddress)->registry().peers().size(), 1u);
    // A signed message is taken once: sent again within its 30 s, from anywhere, it is refused.
    const auto replayed = post("/cluster/hello", body, recent);
    EXPECT_EQ(replayed.status, 403);
    // The refusal names the repeat, which tells it apart from a bad signature.
    EXPECT_TRUE(replayed.body.contains("repetida")) << replayed.body.toStdString();
    const QByteArray removal = R"({"type":"printer_removed","address":"10.0.0.77:9100","timestamp":1})";
    const qint64 removalTime = QDateTime::currentMSecsSinceEpoch();
    // The same signed removal posted to the hello route is refused, because the route is part of
    // the signature.
    EXPECT_EQ(post("/cluster/hello", removal, signedHeaders(kSecret, removalTime, removal, "/cluster/printer-removed")).status, 403)
        << "a signed removal is not a hello";
    // On its own route the removal is accepted and deletes the one saved printer.
    EXPECT_EQ(post("/cluster/printer-removed", removal, signedHeaders(kSecret, removalTime, removal, "/cluster/printer-removed")).status, 200);
    PrinterService::instance().reloadFromStore();
    EXPECT_TRUE(PrinterService::instance().getAllSavedPrinters().isEmpty());

    const QString log = appLog();
    // The log records the signature refusals but never the secret itself.
    EXPECT_TRUE(log.contains("assinatura do cluster")) << log.toStdString();
    EXPECT_FALSE(log.contains(QString::fromLatin1(kSecret)));
}

TEST_F(ClusterTrustTest, WithASecretEveryMessageThisNodeSendsIsSigned)
{
    AppCore core(testRootOptions());
    core.init();
    ASSERT_TRUE(SettingsStore::instance().setString(clustertrust::secretSetting, QString::fromLatin1(kSecret)));
    ASSERT_TRUE(PrinterService::instance().savePrinter(networkPrinter(QStringLiteral("10.0.0.77:9100"))));
    startServer();
    CaptureServer peer(QHostAddress::LocalHost);
    const QByteArray body = QByteArray::fromStdString(
        ojson{{"nodeId", "host-peer"}, {"senderIp", "10.1.2.3"}, {"senderPort", peer.port()}, {"extras", {{"ip", "10.1.2.3"}, {"apiPort", peer.port()}}}}.dump());
    ASSERT_EQ(post("/cluster/hello", body, signedHeaders(kSecret, QDateTime::currentMSecsSinceEpoch(), body)).status, 200);
    // The first request is the reciprocal hello and the second the removal notice, as the path
    // checks below expect.
    ASSERT_TRUE(waitUntil([&] { return peer.requests.size() == 1; }));
    ASSERT_TRUE(PrinterService::instance().removePrinterByAddress(QStringLiteral("10.0.0.77:9100")));
    ASSERT_TRUE(waitUntil([&] { return peer.requests.size() == 2; }));
    // Taken after both requests arrived, so both timestamps lie inside the window when verified.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const auto& r : peer.requests) {
        const QByteArray ts = r.header(clustertrust::timestampHeader);
        const QByteArray sig = r.header(clustertrust::signatureHeader);
        // Verifying with the same secret over the received path and body shows the outgoing
        // signature covers what went on the wire.
        EXPECT_EQ(clustertrust::verify(kSecret, "POST", r.path, QString::fromLatin1(ts), QString::fromLatin1(sig), r.body, now),
                  clustertrust::Verdict::accepted)
            << r.path.toStdString();
    }
    EXPECT_EQ(peer.requests[0].path, "/cluster/hello");
    EXPECT_EQ(peer.requests[1].path, "/cluster/printer-removed");
}

TEST_F(ClusterTrustTest, WithoutASecretNothingIsSignedOrChecked)
{
    startServer();
    CaptureServer peer(QHostAddress::LocalHost);
    ASSERT_EQ(hello({{"nodeId", "host-peer"}, {"senderIp", "10.1.2.3"}, {"senderPort", peer.port()}}).status, 200);
    ASSERT_TRUE(waitUntil([&] { return peer.requests.size() == 1; }));
    // Without a secret, outgoing messages carry neither header.
    EXPECT_TRUE(peer.requests.first().header(clustertrust::signatureHeader).isEmpty());
    EXPECT_TRUE(peer.requests.first().header(clustertrust::timestampHeader).isEmpty());
}

TEST_F(ClusterTrustTest, PeersThatStopSayingHelloAreForgottenWithAllTheySaidAndTheirNumberIsBounded)
{
    AppCore core(testRootOptions());
    core.init();
    ClusterNode& node = ClusterNode::instance();
    node.setClock(m_clock);
    startServer();
    ASSERT_EQ(&m_server->clusterNode(), &node);
    ASSERT_TRUE(PrinterService::instance().savePrinter(networkPrinter(QStringLiteral("10.0.0.77:9100"))));
    CaptureServer ghosts(QHostAddress::LocalHost);
    CaptureServer live(QHostAddress(QStringLiteral("127.0.0.1")));

    // Extras are bounded in size and in keys.
    const std::string big(ClusterNode::maxPeerInfoBytes, 'x');
    EXPECT_EQ(hello({{"nodeId", "host-big"}, {"extras", {{"note", big}}}}).status, 413);
    ojson manyKeys = ojson::object();
    // Keys k0 to kmax make maxPeerInfoKeys + 1 keys, one over the bound.
    for (int k = 0; k <= ClusterNode::maxPeerInfoKeys; ++k)
        manyKeys["k" + std::to_string(k)] = k;
    EXPECT_EQ(hello({{"nodeId", "host-many"}, {"extras", manyKeys}}).status, 413);

    // Ids invented by the hundred: the oldest give way past the bound.
    const std::string note(1000, 'n');
    // Each ghost is seen 1 ms after the one before, so "oldest" is well defined when the bound
    // evicts.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(hello({{"nodeId", "ghost-" + std::to_string(i)},
                         {"extras", {{"ip", "127.0.0.1"}, {"apiPort", ghosts.port()}, {"note", note}}}})
                      .status,
                  200)
            << i;
        m_clock.advance(1ms);
    }
    const Coordinator* own = node.coordinator(kDefaultAddress);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->registry().peers().size(), ClusterNode::maxPeersPerKey);
    EXPECT_EQ(node.peerInformation().at(kDefaultAddress).size(), ClusterNode::maxPeersPerKey);
    // Eviction follows last-seen order: ghost-0 is the first out and ghost-199 is kept.
    EXPECT_FALSE(own->registry().peer(QStringLiteral("ghost-0")).has_value()) << "the oldest went first";
    EXPECT_TRUE(own->registry().peer(QStringLiteral("ghost-199")).has_value());

    // Past their time-out they are gone with their extras and addresses; one peer that keeps
    // saying hello stays and is the only one told of a removal.
    m_clock.advance(PeerRegistry::peerTimeout - 1s);
    ASSERT_EQ(hello({{"nodeId", "host-live"}, {"extras", {{"ip", "127.0.0.1"}, {"apiPort", live.port()}}}}).status, 200);
    m_clock.advance(5s);
    const auto& info = node.peerInformation();
    ASSERT_EQ(info.count(kDefaultAddress), 1u);
    EXPECT_EQ(info.at(kDefaultAddress).size(), 1u);
    EXPECT_EQ(info.at(kDefaultAddress).count(QStringLiteral("host-live")), 1u);
    // The status route reports the same single peer.
    const auto status = nlohmann::json::parse(testutil::httpRequestPumping(clustertest::kServerHost, m_port, "GET", "/cluster/status", {}, {}).body.toStdString());
    EXPECT_EQ(status["peers"].size(), 1u);
    ASSERT_TRUE(PrinterService::instance().removePrinterByAddress(QStringLiteral("10.0.0.77:9100")));
    ASSERT_TRUE(waitUntil([&] { return live.requests.size() == 1; }));
    clustertest::pump(300);
    // Any request to the ghosts' port would mean a timed-out peer was still told of the removal.
    EXPECT_TRUE(ghosts.requests.isEmpty()) << ghosts.requests.size() << " ghost peers were notified";
}

TEST_F(ClusterTrustTest, AnUnsignedHelloDoesNotMoveALivePeerToAnotherAddress)
{
    ClusterNode& node = ClusterNode::instance();
    node.setClock(m_clock);
    NodeSnapshot peer;
    peer.nodeId = QStringLiteral("host-a");
    peer.printerKey = kDefaultAddress;
    peer.lastSeen = m_clock.now();
    node.registerHello(peer, ojson{{"ip", "10.0.0.5"}, {"apiPort", 8080}}, QStringLiteral("10.0.0.5"));
    struct {
        const char* name;
        const char* source;
        bool signedMessage;
        // Whether a hello from `source` is allowed for host-a.
        bool may;
    } cases[] = {
        {"the same address", "10.0.0.5", false, true},
        {"another address", "10.0.0.66", false, false},
        {"another address, signed", "10.0.0.66", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(node.helloMayComeFrom(kDefaultAddress, QStringLiteral("host-a"), QString::fromLatin1(c.source), c.signedMessage), c.may)
            << c.name;
    EXPECT_TRUE(node.helloMayComeFrom(kDefaultAddress, QStringLiteral("host-b"), QStringLiteral("10.0.0.66"), false))
        << "a node not known yet may speak from anywhere";
    // Once the peer timed out, its id is free again.
    m_clock.advance(PeerRegistry::peerTimeout + 5s);
    // Registered at the start, host-a is now past its time-out, so any address is allowed again.
    EXPECT_TRUE(node.helloMayComeFrom(kDefaultAddress, QStringLiteral("host-a"), QStringLiteral("10.0.0.66"), false));

    // Over the route: the live peer's hellos from this test's address are refused with 409
    // when its recorded address is another one.
    startServer();
    // The earlier registration timed out, so host-a is registered again with a fresh last-seen
    // time before the route is tried.
    peer.lastSeen = m_clock.now();
    node.registerHello(peer, ojson{{"ip", "10.0.0.5"}, {"apiPort", 8080}}, QStringLiteral("10.0.0.5"));
    const auto moved = hello({{"nodeId", "host-a"}});
    EXPECT_EQ(moved.status, 409) << moved.body.toStdString();
    EXPECT_EQ(hello({{"nodeId", "host-c"}}).status, 200);
}
