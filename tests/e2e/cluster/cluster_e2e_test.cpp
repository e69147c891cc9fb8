// Three real agents (`brevindo --background`), each in its own network namespace with its own
// host name and support folder, joined by a bridge on a private subnet, sharing one printer
// simulator: they find each other by mDNS, agree on one leader, the leader prints every page
// of a batch once and in order while a follower prints nothing, another node takes over
// when the leader stops, and a printer removed on a node disappears from its peers.
//
// Everything lives inside the test's own network namespace (scripts/run-tests.sh): the
// bridge 10.77.0.1/24 and the veths are made here and removed at the end; each node's
// namespace belongs to a holder process and disappears with it.
#include "integration/cluster_api/cluster_test_support.h"
#include "integration/printing/printer_simulator.h"

#include "cluster/cluster_hello.h"
#include "conversion/api_service.h"
#include "http/http_api_server.h"
#include "mdns/mdns_coordinator_service.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <array>
#include <iostream>
#include <memory>

using ojson = nlohmann::ordered_json;
using clustertest::labelImage;
using printingtest::PrinterSimulator;

namespace {

const QString kBridge = QStringLiteral("bvbr0");
const QString kBridgeIp = QStringLiteral("10.77.0.1");
constexpr quint16 kApiPort = 9999;
constexpr int kNodes = 3;

struct Result {
    int code = -1;
    QString output;
};

Result runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 60000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return {-1, QString::fromUtf8(p.readAll())};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

Result ip(const QStringList& args)
{
    return runTool(QStringLiteral("ip"), args);
}

void stopProcess(QProcess& p, int graceMs = 15000)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(graceMs)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// One workstation: a network and host-name namespace held by a sleeping process, a veth
// into the bridge, its own support folder, and the agent when started.
struct Node {
    int index = 0;
    QString ip;
    QString hostName;
    QTemporaryDir appData;
    QProcess holder;
    QProcess agent;
    QByteArray agentOutput;

    QString nodeId() const { return QStringLiteral("host-") + hostName; }
    QString pid() const { return QString::number(holder.processId()); }
    QProcessEnvironment env() const
    {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert(QStringLiteral("APPDATA"), appData.path());
        e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return e;
    }
    // The program and arguments to run `args` inside this node.
    QStringList inside(const QStringList& args) const
    {
        return QStringList{QStringLiteral("-t"), pid(), QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("--")} + args;
    }
    Result brevindo(const QStringList& args) const
    {
        return runTool(QStringLiteral("nsenter"), inside(QStringList{testutil::binDir() + QStringLiteral("/brevindo")} + args), env());
    }
    bool startAgent()
    {
        agent.setProcessChannelMode(QProcess::MergedChannels);
        agent.setProcessEnvironment(env());
        agent.start(QStringLiteral("nsenter"), inside({testutil::binDir() + QStringLiteral("/brevindo"), QStringLiteral("--background")}));
        return agent.waitForStarted(10000);
    }
    QString output()
    {
        agentOutput += agent.readAll();
        return QString::fromUtf8(agentOutput);
    }
    std::optional<ojson> status() const
    {
        const auto r = testutil::httpRequest(ip, kApiPort, "GET", "/cluster/status", {}, {}, 3000);
        if (r.status != 200)
            return std::nullopt;
        return ojson::parse(r.body.toStdString(), nullptr, false);
    }
    testutil::HttpResult postBatch(const ojson& body) const
    {
        return testutil::httpRequest(ip, kApiPort, "POST", "/print/multiple/label-to-printer-code", {{"Content-Type", "application/json"}},
                                     QByteArray::fromStdString(body.dump()), 60000);
    }
    QStringList savedAddresses() const
    {
        // The store is a file: read it from here with the node's support folder.
        const auto r = testutil::runBrevindo({QStringLiteral("printers"), QStringLiteral("list"), QStringLiteral("--json")}, appData.path());
        QStringList addresses;
        const ojson list = ojson::parse(r.out.toStdString(), nullptr, false);
        if (list.is_object() && list.contains("savedPrinters") && list["savedPrinters"].is_array())
            for (const ojson& p : list["savedPrinters"])
                if (p.is_object() && p.contains("address"))
                    addresses << QString::fromStdString(p["address"].get<std::string>());
        return addresses;
    }
};

bool waitFor(const std::function<bool()>& pred, int timeoutMs, int stepMs = 250)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > timeoutMs)
            return pred();
        clustertest::pump(stepMs);
    }
    return true;
}

// The leader every given node names, when they all name the same one and that node calls
// itself leader; empty otherwise.
QString agreedLeader(const std::vector<Node*>& nodes)
{
    QString leader;
    for (const Node* n : nodes) {
        const auto s = n->status();
        if (!s || !(*s)["state"]["leaderId"].is_string())
            return {};
        const QString id = QString::fromStdString((*s)["state"]["leaderId"].get<std::string>());
        if (!leader.isEmpty() && id != leader)
            return {};
        leader = id;
        if (id == n->nodeId() && (*s)["state"]["role"] != "leader")
            return {};
    }
    return leader;
}

class ClusterE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "namespaces need root here: run the suite through scripts/run-tests.sh";
        for (const char* tool : {"ip", "nsenter", "unshare", "sleep"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromUtf8(tool), {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}).isEmpty()) << tool;
        // The bridge must not reach the machine's network: this only runs in a namespace of
        // our own, where the only other interface is the loopback.
        const Result links = ip({QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show")});
        for (const QString& line : links.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            ASSERT_TRUE(line.contains(QStringLiteral(": lo:")) || line.contains(QStringLiteral(": bv")))
                << "not in a private network namespace: " << line.toStdString();

        ip({QStringLiteral("link"), QStringLiteral("del"), kBridge}); // left over by an interrupted run
        ASSERT_EQ(ip({"link", "add", kBridge, "type", "bridge", "mcast_snooping", "0"}).code, 0);
        bridgeMade_ = true;
        ASSERT_EQ(ip({"addr", "add", kBridgeIp + "/24", "dev", kBridge}).code, 0);
        ASSERT_EQ(ip({"link", "set", kBridge, "up", "multicast", "on"}).code, 0);

        for (int i = 0; i < kNodes; ++i) {
            auto node = std::make_unique<Node>();
            node->index = i + 1;
            node->ip = QStringLiteral("10.77.0.1%1").arg(i + 1);
            node->hostName = QStringLiteral("bvnode%1").arg(i + 1);
            ASSERT_TRUE(node->appData.isValid());
            // Bounded, so that an interrupted run leaves nothing behind for long.
            node->holder.start(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("sleep"), QStringLiteral("900")});
            ASSERT_TRUE(node->holder.waitForStarted(5000));
            // unshare execs sleep once the namespaces exist; wait until that happened.
            ASSERT_TRUE(waitFor([&] { return runTool("readlink", {"/proc/" + node->pid() + "/exe"}).output.contains("sleep"); }, 5000, 20));
            const QString veth = QStringLiteral("bvv%1").arg(i + 1);
            ASSERT_EQ(ip({"link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", node->pid()}).code, 0);
            ASSERT_EQ(ip({"link", "set", veth, "master", kBridge, "up"}).code, 0);
            const Result inside = runTool(QStringLiteral("nsenter"),
                                          node->inside({QStringLiteral("sh"), QStringLiteral("-ec"),
                                                        QStringLiteral("hostname %1; ip link set lo up; ip link set eth0 up multicast on; "
                                                                       "ip addr add %2/24 dev eth0; ip route add 224.0.0.0/4 dev eth0")
                                                            .arg(node->hostName, node->ip)}));
            ASSERT_EQ(inside.code, 0) << inside.output.toStdString();
            nodes_.push_back(std::move(node));
        }

        ASSERT_TRUE(printer_.start(QStringLiteral("accept"), 0, {QStringLiteral("--host"), kBridgeIp}));
        ASSERT_TRUE(removable_.start(QStringLiteral("accept"), 0, {QStringLiteral("--host"), kBridgeIp}));
        printerAddress_ = kBridgeIp + QLatin1Char(':') + QString::number(printer_.port());
        removableAddress_ = kBridgeIp + QLatin1Char(':') + QString::number(removable_.port());
    }

    void TearDown() override
    {
        if (mdns_)
            clustertest::run(mdns_->stop());
        mdns_.reset();
        if (server_)
            clustertest::run(server_->stop());
        server_.reset();
        for (auto& n : nodes_) {
            stopProcess(n->agent);
            n->holder.kill(); // the node's namespaces and its veth go with it
            n->holder.waitForFinished(5000);
        }
        printer_.stop();
        removable_.stop();
        if (bridgeMade_)
            ip({QStringLiteral("link"), QStringLiteral("del"), kBridge});
    }

    std::vector<Node*> running() const
    {
        std::vector<Node*> list;
        for (const auto& n : nodes_)
            if (n->agent.state() == QProcess::Running)
                list.push_back(n.get());
        return list;
    }

    std::vector<std::unique_ptr<Node>> nodes_;
    PrinterSimulator printer_;
    PrinterSimulator removable_;
    QString printerAddress_;
    QString removableAddress_;
    bool bridgeMade_ = false;
    std::unique_ptr<HttpApiServer> server_;
    std::unique_ptr<MdnsCoordinatorService> mdns_;
};

ojson batchOf(const QList<QByteArray>& pages)
{
    ojson images = ojson::array();
    for (const QByteArray& page : pages)
        images.push_back("data:image/webp;base64," + page.toBase64().toStdString());
    return ojson{{"images", images}, {"metadata", {{"pageSizeMm", {{"width", 50}, {"height", 30}}}}}};
}

} // namespace

TEST_F(ClusterE2E, ThreeAgentsShareOnePrinter)
{
    // --- Set-up with the printers command, then the agents.
    for (auto& n : nodes_) {
        for (const auto& [address, port, name] : {std::tuple{printerAddress_, printer_.port(), QStringLiteral("Compartilhada")},
                                                  std::tuple{removableAddress_, removable_.port(), QStringLiteral("Removível")}}) {
            const Result added = n->brevindo({"printers", "add-network", kBridgeIp, QString::number(port), "--name", name, "--brand", "Zebra",
                                              "--model", "ZT230"});
            ASSERT_EQ(added.code, 0) << added.output.toStdString();
        }
        const Result chosen = n->brevindo({"printers", "set-default", printerAddress_});
        ASSERT_EQ(chosen.code, 0) << chosen.output.toStdString();
    }
    for (auto& n : nodes_)
        ASSERT_TRUE(n->startAgent());
    for (auto& n : nodes_)
        ASSERT_TRUE(waitFor([&] { return testutil::httpRequest(n->ip, kApiPort, "GET", "/health", {}, {}, 1000).status == 200; }, 60000))
            << n->output().toStdString();

    // --- Discovery and agreement: every node sees the two others and names the same leader.
    QElapsedTimer timer;
    timer.start();
    const std::vector<Node*> all = running();
    const bool agreed = waitFor(
        [&] {
            for (const Node* n : all) {
                const auto s = n->status();
                if (!s || (*s)["peers"].size() != 2)
                    return false;
            }
            return agreedLeader(all) == nodes_[0]->nodeId();
        },
        60000);
    ASSERT_TRUE(agreed) << nodes_[1]->output().toStdString();
    std::cout << "[measure] agreement on one leader after " << timer.elapsed() << " ms" << std::endl;
    for (const Node* n : all) {
        const ojson s = *n->status();
        EXPECT_EQ(s["printerKey"], printerAddress_.toStdString());
        EXPECT_EQ(s["self"]["nodeId"], n->nodeId().toStdString());
        EXPECT_EQ(s["self"]["hasPrinter"], true);
        EXPECT_EQ(s["leaderCandidate"], nodes_[0]->nodeId().toStdString());
        for (const ojson& peer : s["peers"]) {
            EXPECT_NE(peer["nodeId"], n->nodeId().toStdString()) << "a node never lists itself";
            EXPECT_EQ(peer["hasPrinter"], true);
        }
    }
    EXPECT_TRUE(nodes_[1]->output().contains(QStringLiteral("Peer descoberto via mDNS: 10.77.0.11 (bv-bvnode1, porta 9999)")))
        << nodes_[1]->output().toStdString();

    // --- A batch posted to the leader: each page once, in page order.
    ApiService api;
    QList<QByteArray> pages;
    for (int i = 0; i < 4; ++i)
        pages << labelImage(400, 240, i, "WEBP");
    const auto led = nodes_[0]->postBatch(batchOf(pages));
    ASSERT_EQ(led.status, 200) << led.body.toStdString();
    EXPECT_EQ(ojson::parse(led.body.toStdString())["pagesReceived"], 4);
    ASSERT_TRUE(waitFor([&] { return printer_.jobs().size() >= 4; }, 30000)) << printer_.jobs().size();
    clustertest::pump(3000); // nothing more may arrive
    QList<QByteArray> jobs = printer_.jobs();
    ASSERT_EQ(jobs.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(jobs[i], clustertest::run(api.convertImageToPrinterProtocol(pages[i], QStringLiteral("zpl"), 30.0, 50.0))) << "page " << i;

    // --- A batch posted to a follower: answered as queued, printed by nobody.
    const auto followed = nodes_[1]->postBatch(batchOf({labelImage(400, 240, 7, "WEBP")}));
    ASSERT_EQ(followed.status, 200) << followed.body.toStdString();
    EXPECT_EQ(ojson::parse(followed.body.toStdString())["status"], "queued");
    clustertest::pump(3000);
    EXPECT_EQ(printer_.jobs().size(), 4);

    // --- Removal sync: a fourth node (this process, on the bridge: a real server and mDNS
    // service, with a default printer of its own) removes a printer that everyone saved; the
    // agents that know it remove it too.
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
    {
        PrinterDevice own;
        own.name = QStringLiteral("Local");
        own.address = kBridgeIp + QStringLiteral(":9");
        own.model = QStringLiteral("ZT230");
        ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(own));
        PrinterDevice shared = own;
        shared.address = removableAddress_;
        ASSERT_TRUE(PrinterService::instance().savePrinter(shared));
    }
    server_ = std::make_unique<HttpApiServer>();
    clustertest::run(server_->start(kApiPort));
    mdns_ = std::make_unique<MdnsCoordinatorService>();
    MdnsCoordinatorService* service = mdns_.get();
    service->setHelloSender(clusterhello::makeHelloSender(
        [service] { return HelloOrigin{service->hostName(), service->ownIpv4(), service->apiPort(), service->printerKey()}; }));
    clustertest::run(mdns_->start(server_->port(), PrinterService::instance().defaultPrinter()->address));
    EXPECT_EQ(mdns_->ownIpv4(), kBridgeIp);
    const auto reachable = [&] {
        int count = 0;
        for (const auto& [key, peers] : server_->peerInformation())
            for (const auto& [id, info] : peers)
                if (info.contains("apiPort") && info.value("ip", "") != "")
                    ++count;
        return count;
    };
    ASSERT_TRUE(waitFor([&] { return reachable() == kNodes; }, 60000)) << reachable();
    for (const auto& n : nodes_)
        ASSERT_TRUE(n->savedAddresses().contains(removableAddress_));
    ASSERT_TRUE(PrinterService::instance().removePrinterByAddress(removableAddress_));
    for (const auto& n : nodes_) {
        EXPECT_TRUE(waitFor([&] { return !n->savedAddresses().contains(removableAddress_); }, 15000)) << n->hostName.toStdString();
        EXPECT_TRUE(n->savedAddresses().contains(printerAddress_)) << "the default printer stays";
    }
    EXPECT_TRUE(nodes_[2]->output().contains(QStringLiteral("Impressora removida via sincronização P2P: ") + removableAddress_));
    // The fourth node answers the agents' hellos with reciprocal ones that name the shared
    // printer, so they list it, but without the printer it never leads that cluster.
    EXPECT_EQ(agreedLeader(running()), nodes_[0]->nodeId());

    // --- The leader stops: the next node takes over within 20 s and prints the next batch.
    stopProcess(nodes_[0]->agent);
    ASSERT_EQ(nodes_[0]->agent.exitStatus(), QProcess::NormalExit);
    timer.restart();
    const std::vector<Node*> rest = running();
    ASSERT_EQ(rest.size(), 2u);
    const bool tookOver = waitFor([&] { return agreedLeader(rest) == nodes_[1]->nodeId(); }, 30000, 100);
    const qint64 takeover = timer.elapsed();
    ASSERT_TRUE(tookOver) << nodes_[1]->output().toStdString();
    std::cout << "[measure] takeover after the leader stopped: " << takeover << " ms" << std::endl;
    EXPECT_LE(takeover, 20000);
    for (const Node* n : rest) {
        const ojson s = *n->status();
        for (const ojson& peer : s["peers"])
            EXPECT_NE(peer["nodeId"], nodes_[0]->nodeId().toStdString()) << "the stopped leader was forgotten";
        EXPECT_EQ(s["state"]["leaderId"], nodes_[1]->nodeId().toStdString());
    }

    const QList<QByteArray> next{labelImage(400, 240, 8, "WEBP"), labelImage(400, 240, 9, "WEBP")};
    const auto after = nodes_[1]->postBatch(batchOf(next));
    ASSERT_EQ(after.status, 200) << after.body.toStdString();
    ASSERT_TRUE(waitFor([&] { return printer_.jobs().size() >= 6; }, 30000)) << printer_.jobs().size();
    clustertest::pump(2000);
    jobs = printer_.jobs();
    ASSERT_EQ(jobs.size(), 6);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(jobs[4 + i], clustertest::run(api.convertImageToPrinterProtocol(next[i], QStringLiteral("zpl"), 30.0, 50.0))) << "page " << i;
}
