// The windowed program (its in-process background server on 9999 and the home screen's
// server on 10000) beside a headless agent, each in its own network namespace on a bridge
// (e2e_support.h), sharing printers played by simulators:
// - both of the windowed program's ports answer from one cluster node: the same leader
//   whichever port is asked, and a batch posted to either port of the follower prints
//   nothing (before, the port peers did not talk to had a lone leader of its own);
// - `brevindo printers remove` run beside the running windowed program reaches the peer;
// - `brevindo printers set-default` moves a running node to the other printer's cluster
//   (status, hellos, the peer's view) within 5 s.
#include "e2e/cluster/e2e_support.h"
#include "integration/cluster_api/cluster_test_support.h"
#include "integration/printing/printer_simulator.h"

#include "support/test_util.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <iostream>

using namespace e2e;
using clustertest::labelImage;
using printingtest::PrinterSimulator;

namespace {

constexpr quint16 kHomePort = 10000;

class WindowedAgentE2E : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        if (HasFatalFailure())
            return;
        headless_ = addNode(QStringLiteral("bvnode1"), QStringLiteral("10.77.0.11"));
        windowed_ = addNode(QStringLiteral("bvnode2"), QStringLiteral("10.77.0.12"));
        ASSERT_NE(headless_, nullptr);
        ASSERT_NE(windowed_, nullptr);
        for (PrinterSimulator* sim : {&shared_, &other_, &removable_})
            ASSERT_TRUE(sim->start(QStringLiteral("accept"), 0, {QStringLiteral("--host"), kBridgeIp}));
    }
    void TearDown() override
    {
        BridgeTest::TearDown();
        for (PrinterSimulator* sim : {&shared_, &other_, &removable_})
            sim->stop();
    }
    static QString addressOf(const PrinterSimulator& sim) { return kBridgeIp + QLatin1Char(':') + QString::number(sim.port()); }
    static QStringList peerIds(const std::optional<ojson>& status)
    {
        QStringList ids;
        if (status && (*status)["peers"].is_array())
            for (const ojson& p : (*status)["peers"])
                ids << QString::fromStdString(p["nodeId"].get<std::string>());
        return ids;
    }
    static QString keyOf(const std::optional<ojson>& status)
    {
        return status ? QString::fromStdString((*status)["printerKey"].get<std::string>()) : QString();
    }

    Node* headless_ = nullptr;
    Node* windowed_ = nullptr;
    PrinterSimulator shared_;
    PrinterSimulator other_;
    PrinterSimulator removable_;
};

} // namespace

TEST_F(WindowedAgentE2E, OneClusterNodePerProcessAndCommandLineChangesReachTheRunningNode)
{
    for (Node* n : {headless_, windowed_}) {
        for (const auto& [sim, name] : {std::pair{&shared_, "Compartilhada"}, std::pair{&other_, "Outra"}, std::pair{&removable_, "Removível"}}) {
            const Result added = n->brevindo({"printers", "add-network", kBridgeIp, QString::number(sim->port()), "--name",
                                              QString::fromUtf8(name), "--brand", "Zebra", "--model", "ZT230"});
            ASSERT_EQ(added.code, 0) << added.output.toStdString();
        }
        const Result chosen = n->brevindo({"printers", "set-default", addressOf(shared_)});
        ASSERT_EQ(chosen.code, 0) << chosen.output.toStdString();
    }
    ASSERT_TRUE(headless_->startAgent());
    ASSERT_TRUE(windowed_->startAgent({})); // the window, offscreen
    for (const auto& [n, port] : {std::pair{headless_, kApiPort}, std::pair{windowed_, kApiPort}, std::pair{windowed_, kHomePort}})
        ASSERT_TRUE(waitFor([&] { return testutil::httpRequest(n->ip, port, "GET", "/health", {}, {}, 1000).status == 200; }, 90000))
            << n->hostName.toStdString() << ":" << port << "\n"
            << n->output().toStdString();

    // --- One leader, whichever of the windowed program's ports is asked.
    const std::vector<std::pair<const Node*, quint16>> apis{{headless_, kApiPort}, {windowed_, kApiPort}, {windowed_, kHomePort}};
    QElapsedTimer timer;
    timer.start();
    const bool agreed = waitFor(
        [&] {
            for (const auto& [n, port] : apis)
                if (peerIds(n->status(port)).size() != 1)
                    return false;
            return agreedLeader(apis) == headless_->nodeId();
        },
        60000);
    ASSERT_TRUE(agreed) << windowed_->output().toStdString();
    std::cout << "[measure] windowed program and headless node agree after " << timer.elapsed() << " ms" << std::endl;
    EXPECT_EQ(peerIds(windowed_->status(kApiPort)), QStringList{headless_->nodeId()});
    EXPECT_EQ(peerIds(windowed_->status(kHomePort)), QStringList{headless_->nodeId()});
    EXPECT_EQ(peerIds(headless_->status()), QStringList{windowed_->nodeId()});

    // --- A batch posted to either port of the follower is refused there and printed by
    // nobody; the leader prints its own batch once.
    for (const quint16 port : {kApiPort, kHomePort}) {
        const auto r = windowed_->postBatch(batchOf({labelImage(400, 240, port, "WEBP")}), port);
        ASSERT_EQ(r.status, 200) << port << " " << r.body.toStdString();
        EXPECT_EQ(ojson::parse(r.body.toStdString())["status"], "queued") << port << " " << r.body.toStdString();
    }
    const auto led = headless_->postBatch(batchOf({labelImage(400, 240, 1, "WEBP"), labelImage(400, 240, 2, "WEBP")}));
    ASSERT_EQ(led.status, 200) << led.body.toStdString();
    ASSERT_TRUE(waitFor([&] { return shared_.jobs().size() >= 2; }, 30000)) << shared_.jobs().size();
    clustertest::pump(3000); // nothing more may arrive
    EXPECT_EQ(shared_.jobs().size(), 2) << "only the leader's batch is printed";

    // --- `printers remove` beside the running windowed program reaches the peer.
    ASSERT_TRUE(headless_->savedAddresses().contains(addressOf(removable_)));
    const Result removed = windowed_->brevindo({"printers", "remove", addressOf(removable_)});
    ASSERT_EQ(removed.code, 0) << removed.output.toStdString();
    EXPECT_TRUE(waitFor([&] { return !headless_->savedAddresses().contains(addressOf(removable_)); }, 15000))
        << windowed_->output().toStdString();
    EXPECT_TRUE(waitFor([&] { return headless_->output().contains(QStringLiteral("Impressora removida via sincronização P2P: ") + addressOf(removable_)); },
                        5000));
    EXPECT_TRUE(headless_->savedAddresses().contains(addressOf(shared_)));

    // --- `printers set-default` moves each running node to the other printer's cluster.
    const QString next = addressOf(other_);
    Result chosen = windowed_->brevindo({"printers", "set-default", next});
    ASSERT_EQ(chosen.code, 0) << chosen.output.toStdString();
    timer.restart();
    ASSERT_TRUE(waitFor([&] { return keyOf(windowed_->status(kApiPort)) == next && keyOf(windowed_->status(kHomePort)) == next; }, 5000, 100))
        << windowed_->output().toStdString();
    std::cout << "[measure] windowed program's cluster moved after " << timer.elapsed() << " ms" << std::endl;

    chosen = headless_->brevindo({"printers", "set-default", next});
    ASSERT_EQ(chosen.code, 0) << chosen.output.toStdString();
    timer.restart();
    // The peer hears the move from the node's hellos: it files the node under the new
    // printer's cluster, where both now agree on one leader.
    const bool moved = waitFor(
        [&] {
            return keyOf(headless_->status()) == next && peerIds(windowed_->status(kHomePort)).contains(headless_->nodeId())
                   && peerIds(headless_->status()).contains(windowed_->nodeId());
        },
        5000, 100);
    const qint64 elapsed = timer.elapsed();
    ASSERT_TRUE(moved) << headless_->output().toStdString();
    std::cout << "[measure] headless node's announcement moved after " << elapsed << " ms" << std::endl;
    // A reciprocal hello already files the node under the cluster its peer names, so the
    // peer's view alone does not show the move: the node's own hellos must name it, within 5 s.
    EXPECT_TRUE(waitFor([&] { return headless_->output().contains(QStringLiteral("mDNS: cluster da impressora ") + next); }, 5000, 100))
        << headless_->output().right(3000).toStdString();
    const ojson status = *headless_->status();
    EXPECT_EQ(status["self"]["hasPrinter"], true) << status.dump();
    EXPECT_TRUE(waitFor([&] { return agreedLeader(apis) == headless_->nodeId(); }, 15000));
}
