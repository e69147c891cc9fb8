// Three real agents (`brevindo --background`), each in its own network namespace with its own
// host name and support folder, joined by a bridge on a private subnet (e2e_support.h),
// sharing one printer simulator: they find each other by mDNS, agree on one leader, the
// leader prints every page of a batch once and in order while a follower prints nothing,
// another node takes over when the leader stops, and a printer removed on a node disappears
// from its peers.
#include "integration/cluster_api/cluster_test_support.h"
#include "integration/printing/printer_simulator.h"

#include "app/app_core.h"
#include "cluster/cluster_hello.h"
#include "conversion/api_service.h"
#include "http/http_api_server.h"
#include "mdns/mdns_coordinator_service.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "e2e/cluster/e2e_support.h"
#include "support/agent_process.h"
#include "support/http_client.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <iostream>
#include <memory>

using clustertest::labelImage;

namespace {

using namespace e2e;
constexpr int kNodes = 3;

class ClusterE2E : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        if (HasFatalFailure())
            return;
        for (int i = 0; i < kNodes; ++i)
            ASSERT_NE(addNode(QStringLiteral("bvnode%1").arg(i + 1), QStringLiteral("10.77.0.1%1").arg(i + 1)), nullptr);
        m_printer = addSimulator();
        m_removable = addSimulator();
        ASSERT_NE(m_printer, nullptr);
        ASSERT_NE(m_removable, nullptr);
        m_printerAddress = bridgeAddress(*m_printer);
        m_removableAddress = bridgeAddress(*m_removable);
    }

    void TearDown() override
    {
        if (m_mdns)
            clustertest::run(m_mdns->stop());
        m_mdns.reset();
        if (m_server)
            clustertest::run(m_server->stop());
        m_server.reset();
        m_core.reset();
        BridgeTest::TearDown();
    }

    PrinterSimulator* m_printer = nullptr;
    PrinterSimulator* m_removable = nullptr;
    QString m_printerAddress;
    QString m_removableAddress;
    std::unique_ptr<AppCore> m_core;
    std::unique_ptr<HttpApiServer> m_server;
    std::unique_ptr<MdnsCoordinatorService> m_mdns;
};

} // namespace

TEST_F(ClusterE2E, ThreeAgentsShareOnePrinter)
{
    // --- Set-up with the printers command, then the agents.
    for (auto& n : m_nodes)
        ASSERT_NO_FATAL_FAILURE(
            n->addPrinters({{m_printer, QStringLiteral("Compartilhada")}, {m_removable, QStringLiteral("Removível")}}, *m_printer));
    for (auto& n : m_nodes)
        ASSERT_TRUE(n->startAgent());
    for (auto& n : m_nodes)
        ASSERT_TRUE(n->waitHealthy()) << n->output().toStdString();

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
            return agreedLeader(all) == m_nodes[0]->nodeId();
        },
        60000);
    ASSERT_TRUE(agreed) << m_nodes[1]->output().toStdString();
    std::cout << "[measure] agreement on one leader after " << timer.elapsed() << " ms" << std::endl;
    for (const Node* n : all) {
        const ojson s = *n->status();
        EXPECT_EQ(s["printerKey"], m_printerAddress.toStdString());
        EXPECT_EQ(s["self"]["nodeId"], n->nodeId().toStdString());
        EXPECT_EQ(s["self"]["hasPrinter"], true);
        EXPECT_EQ(s["leaderCandidate"], m_nodes[0]->nodeId().toStdString());
        for (const ojson& peer : s["peers"]) {
            EXPECT_NE(peer["nodeId"], n->nodeId().toStdString()) << "a node never lists itself";
            EXPECT_EQ(peer["hasPrinter"], true);
        }
    }
    // An agent's console reaches a pipe with the logs' short flush, so its lines can trail
    // what its API already shows by up to half a second.
    EXPECT_TRUE(waitFor([&] { return m_nodes[1]->output().contains(QStringLiteral("Peer descoberto via mDNS: 10.77.0.11 (bv-bvnode1, porta 9999)")); }, 5000))
        << m_nodes[1]->output().toStdString();

    // --- A batch posted to the leader: each page once, in page order.
    ApiService api;
    QList<QByteArray> pages;
    for (int i = 0; i < 4; ++i)
        pages << labelImage(400, 240, i, "WEBP");
    const auto led = m_nodes[0]->postBatch(batchOf(pages));
    ASSERT_EQ(led.status, 200) << led.body.toStdString();
    EXPECT_EQ(ojson::parse(led.body.toStdString())["pagesReceived"], 4);
    ASSERT_TRUE(waitFor([&] { return m_printer->jobs().size() >= 4; }, 30000)) << m_printer->jobs().size();
    clustertest::pump(3000); // nothing more may arrive
    QList<QByteArray> jobs = m_printer->jobs();
    ASSERT_EQ(jobs.size(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(jobs[i], clustertest::run(api.convertImageToPrinterProtocol(pages[i], QStringLiteral("zpl"), 30.0, 50.0))) << "page " << i;

    // --- A batch posted to a follower: answered as queued, printed by nobody.
    const auto followed = m_nodes[1]->postBatch(batchOf({labelImage(400, 240, 7, "WEBP")}));
    ASSERT_EQ(followed.status, 200) << followed.body.toStdString();
    EXPECT_EQ(ojson::parse(followed.body.toStdString())["status"], "queued");
    clustertest::pump(3000);
    EXPECT_EQ(m_printer->jobs().size(), 4);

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
        shared.address = m_removableAddress;
        ASSERT_TRUE(PrinterService::instance().savePrinter(shared));
    }
    {
        // This process's own application core wires the removal to the cluster's broadcast.
        AppCore::Options options;
        options.logging = false;
        options.resourceMonitor = false;
        options.processHooks = false;
        m_core = std::make_unique<AppCore>(options);
        m_core->init();
    }
    m_server = std::make_unique<HttpApiServer>();
    clustertest::run(m_server->start(kApiPort));
    m_mdns = std::make_unique<MdnsCoordinatorService>();
    MdnsCoordinatorService* service = m_mdns.get();
    service->setHelloSender(clusterhello::makeHelloSender(
        [service] { return HelloOrigin{service->hostName(), service->ownIpv4(), service->apiPort(), service->printerKey()}; }));
    clustertest::run(m_mdns->start(m_server->port(), PrinterService::instance().defaultPrinter()->address));
    EXPECT_EQ(m_mdns->ownIpv4(), kBridgeIp);
    const auto reachable = [&] {
        int count = 0;
        for (const auto& [key, peers] : m_server->clusterNode().peerInformation())
            for (const auto& [id, info] : peers)
                if (info.contains("apiPort") && info.value("ip", "") != "")
                    ++count;
        return count;
    };
    ASSERT_TRUE(waitFor([&] { return reachable() == kNodes; }, 60000)) << reachable();
    for (const auto& n : m_nodes)
        ASSERT_TRUE(n->savedAddresses().contains(m_removableAddress));
    ASSERT_TRUE(PrinterService::instance().removePrinterByAddress(m_removableAddress));
    for (const auto& n : m_nodes) {
        EXPECT_TRUE(waitFor([&] { return !n->savedAddresses().contains(m_removableAddress); }, 15000)) << n->hostName.toStdString();
        EXPECT_TRUE(n->savedAddresses().contains(m_printerAddress)) << "the default printer stays";
    }
    EXPECT_TRUE(waitFor([&] { return m_nodes[2]->output().contains(QStringLiteral("Impressora removida via sincronização P2P: ") + m_removableAddress); }, 5000));
    // The fourth node answers the agents' hellos with reciprocal ones that name the shared
    // printer, so they list it, but without the printer it never leads that cluster.
    EXPECT_EQ(agreedLeader(running()), m_nodes[0]->nodeId());

    // --- The leader stops: the next node takes over within 20 s and prints the next batch.
    stopProcess(m_nodes[0]->agent);
    ASSERT_EQ(m_nodes[0]->agent.exitStatus(), QProcess::NormalExit);
    timer.restart();
    const std::vector<Node*> rest = running();
    ASSERT_EQ(rest.size(), 2u);
    const bool tookOver = waitFor([&] { return agreedLeader(rest) == m_nodes[1]->nodeId(); }, 30000, 100);
    const qint64 takeover = timer.elapsed();
    ASSERT_TRUE(tookOver) << m_nodes[1]->output().toStdString();
    std::cout << "[measure] takeover after the leader stopped: " << takeover << " ms" << std::endl;
    EXPECT_LE(takeover, 20000);
    for (const Node* n : rest) {
        const ojson s = *n->status();
        for (const ojson& peer : s["peers"])
            EXPECT_NE(peer["nodeId"], m_nodes[0]->nodeId().toStdString()) << "the stopped leader was forgotten";
        EXPECT_EQ(s["state"]["leaderId"], m_nodes[1]->nodeId().toStdString());
    }

    const QList<QByteArray> next{labelImage(400, 240, 8, "WEBP"), labelImage(400, 240, 9, "WEBP")};
    const auto after = m_nodes[1]->postBatch(batchOf(next));
    ASSERT_EQ(after.status, 200) << after.body.toStdString();
    ASSERT_TRUE(waitFor([&] { return m_printer->jobs().size() >= 6; }, 30000)) << m_printer->jobs().size();
    clustertest::pump(2000);
    jobs = m_printer->jobs();
    ASSERT_EQ(jobs.size(), 6);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(jobs[4 + i], clustertest::run(api.convertImageToPrinterProtocol(next[i], QStringLiteral("zpl"), 30.0, 50.0))) << "page " << i;
}
