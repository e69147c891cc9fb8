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

namespace {

constexpr quint16 kHomePort = 10000;

class WindowedAgentE2E : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        if (HasFatalFailure())
            return;
        m_headless = addNode(QStringLiteral("bvnode1"), QStringLiteral("10.77.0.11"));
        m_windowed = addNode(QStringLiteral("bvnode2"), QStringLiteral("10.77.0.12"));
        ASSERT_NE(m_headless, nullptr);
        ASSERT_NE(m_windowed, nullptr);
        m_shared = addSimulator();
        m_other = addSimulator();
        m_removable = addSimulator();
        for (const PrinterSimulator* sim : {m_shared, m_other, m_removable})
            ASSERT_NE(sim, nullptr);
    }
    static QString keyOf(const std::optional<ojson>& status)
    {
        return status ? QString::fromStdString((*status)["printerKey"].get<std::string>()) : QString();
    }

    Node* m_headless = nullptr;
    Node* m_windowed = nullptr;
    PrinterSimulator* m_shared = nullptr;
    PrinterSimulator* m_other = nullptr;
    PrinterSimulator* m_removable = nullptr;
};

} // namespace

TEST_F(WindowedAgentE2E, OneClusterNodePerProcessAndCommandLineChangesReachTheRunningNode)
{
    for (Node* n : {m_headless, m_windowed})
        ASSERT_NO_FATAL_FAILURE(n->addPrinters({{m_shared, QStringLiteral("Compartilhada")},
                                                {m_other, QStringLiteral("Outra")},
                                                {m_removable, QStringLiteral("Removível")}},
                                               *m_shared));
    ASSERT_TRUE(m_headless->startAgent());
    ASSERT_TRUE(m_windowed->startAgent({})); // the window, offscreen
    for (const auto& [n, port] : {std::pair{m_headless, kApiPort}, std::pair{m_windowed, kApiPort}, std::pair{m_windowed, kHomePort}})
        ASSERT_TRUE(n->waitHealthy(port, 90000))
            << n->hostName.toStdString() << ":" << port << "\n"
            << n->output().toStdString();

    // --- One leader, whichever of the windowed program's ports is asked.
    const std::vector<std::pair<const Node*, quint16>> apis{{m_headless, kApiPort}, {m_windowed, kApiPort}, {m_windowed, kHomePort}};
    QElapsedTimer timer;
    timer.start();
    const bool agreed = waitFor(
        [&] {
            for (const auto& [n, port] : apis)
                if (peerIds(n->status(port)).size() != 1)
                    return false;
            return agreedLeader(apis) == m_headless->nodeId();
        },
        60000);
    ASSERT_TRUE(agreed) << m_windowed->output().toStdString();
    std::cout << "[measure] windowed program and headless node agree after " << timer.elapsed() << " ms" << std::endl;
    EXPECT_EQ(peerIds(m_windowed->status(kApiPort)), QStringList{m_headless->nodeId()});
    EXPECT_EQ(peerIds(m_windowed->status(kHomePort)), QStringList{m_headless->nodeId()});
    EXPECT_EQ(peerIds(m_headless->status()), QStringList{m_windowed->nodeId()});

    // --- A batch posted to either port of the follower is refused there and printed by
    // nobody; the leader prints its own batch once.
    for (const quint16 port : {kApiPort, kHomePort}) {
        const auto r = m_windowed->postBatch(batchOf({labelImage(400, 240, port, "WEBP")}), port);
        ASSERT_EQ(r.status, 200) << port << " " << r.body.toStdString();
        EXPECT_EQ(ojson::parse(r.body.toStdString())["status"], "queued") << port << " " << r.body.toStdString();
    }
    const auto led = m_headless->postBatch(batchOf({labelImage(400, 240, 1, "WEBP"), labelImage(400, 240, 2, "WEBP")}));
    ASSERT_EQ(led.status, 200) << led.body.toStdString();
    ASSERT_TRUE(waitFor([&] { return m_shared->jobs().size() >= 2; }, 30000)) << m_shared->jobs().size();
    clustertest::pump(3000); // nothing more may arrive
    EXPECT_EQ(m_shared->jobs().size(), 2) << "only the leader's batch is printed";

    // --- `printers remove` beside the running windowed program reaches the peer.
    ASSERT_TRUE(m_headless->savedAddresses().contains(bridgeAddress(*m_removable)));
    const Result removed = m_windowed->brevindo({"printers", "remove", bridgeAddress(*m_removable)});
    ASSERT_EQ(removed.code, 0) << removed.output.toStdString();
    EXPECT_TRUE(waitFor([&] { return !m_headless->savedAddresses().contains(bridgeAddress(*m_removable)); }, 15000))
        << m_windowed->output().toStdString();
    EXPECT_TRUE(waitFor([&] { return m_headless->output().contains(QStringLiteral("Impressora removida via sincronização P2P: ") + bridgeAddress(*m_removable)); },
                        5000));
    EXPECT_TRUE(m_headless->savedAddresses().contains(bridgeAddress(*m_shared)));

    // --- `printers set-default` moves each running node to the other printer's cluster.
    const QString next = bridgeAddress(*m_other);
    Result chosen = m_windowed->brevindo({"printers", "set-default", next});
    ASSERT_EQ(chosen.code, 0) << chosen.output.toStdString();
    timer.restart();
    ASSERT_TRUE(waitFor([&] { return keyOf(m_windowed->status(kApiPort)) == next && keyOf(m_windowed->status(kHomePort)) == next; }, 5000, 100))
        << m_windowed->output().toStdString();
    std::cout << "[measure] windowed program's cluster moved after " << timer.elapsed() << " ms" << std::endl;

    chosen = m_headless->brevindo({"printers", "set-default", next});
    ASSERT_EQ(chosen.code, 0) << chosen.output.toStdString();
    timer.restart();
    // The peer hears the move from the node's hellos: it files the node under the new
    // printer's cluster, where both now agree on one leader.
    const bool moved = waitFor(
        [&] {
            return keyOf(m_headless->status()) == next && peerIds(m_windowed->status(kHomePort)).contains(m_headless->nodeId())
                   && peerIds(m_headless->status()).contains(m_windowed->nodeId());
        },
        5000, 100);
    const qint64 elapsed = timer.elapsed();
    ASSERT_TRUE(moved) << m_headless->output().toStdString();
    std::cout << "[measure] headless node's announcement moved after " << elapsed << " ms" << std::endl;
    // A reciprocal hello already files the node under the cluster its peer names, so the
    // peer's view alone does not show the move: the node's own hellos must name it, within 5 s.
    EXPECT_TRUE(waitFor([&] { return m_headless->output().contains(QStringLiteral("mDNS: cluster da impressora ") + next); }, 5000, 100))
        << m_headless->output().right(3000).toStdString();
    const ojson status = *m_headless->status();
    EXPECT_EQ(status["self"]["hasPrinter"], true) << status.dump();
    EXPECT_TRUE(waitFor([&] { return agreedLeader(apis) == m_headless->nodeId(); }, 15000));
}
