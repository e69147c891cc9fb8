// Trust between real agents on a bridge (e2e_support.h): two agents sharing a cluster
// secret form a cluster; a third agent without it, and hand-made messages from an
// address on the bridge, can neither join them, make them followers nor remove their
// printers; the secret appears in no output and no log file.
#include "e2e/cluster/e2e_support.h"
#include "integration/cluster_api/cluster_test_support.h"
#include "integration/printing/printer_simulator.h"

#include "support/test_util.h"

#include <QDirIterator>

#include <gtest/gtest.h>

using namespace e2e;

namespace {

const QString kSecret = QStringLiteral("segredo-compartilhado-9c1d");

class ClusterTrustE2E : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        if (HasFatalFailure())
            return;
        // "host-bvaaa" sorts first: were its hellos accepted, it would lead the cluster.
        m_first = addNode(QStringLiteral("bvnode1"), QStringLiteral("10.77.0.11"));
        m_second = addNode(QStringLiteral("bvnode2"), QStringLiteral("10.77.0.12"));
        m_outsider = addNode(QStringLiteral("bvaaa"), QStringLiteral("10.77.0.13"));
        ASSERT_NE(m_first, nullptr);
        ASSERT_NE(m_second, nullptr);
        ASSERT_NE(m_outsider, nullptr);
        m_shared = addSimulator();
        m_removable = addSimulator();
        ASSERT_NE(m_shared, nullptr);
        ASSERT_NE(m_removable, nullptr);
    }

    Node* m_first = nullptr;
    Node* m_second = nullptr;
    Node* m_outsider = nullptr;
    PrinterSimulator* m_shared = nullptr;
    PrinterSimulator* m_removable = nullptr;
};

} // namespace

TEST_F(ClusterTrustE2E, OnlyNodesSharingTheSecretFormTheCluster)
{
    for (Node* n : {m_first, m_second, m_outsider})
        ASSERT_NO_FATAL_FAILURE(n->addPrinters({{m_shared, QStringLiteral("Etiquetas")}, {m_removable, QStringLiteral("Etiquetas")}}, *m_shared));
    for (Node* n : {m_first, m_second}) {
        const Result set = n->brevindo({"settings", "set", "cluster_secret", kSecret});
        ASSERT_EQ(set.code, 0) << set.output.toStdString();
    }
    for (Node* n : {m_first, m_second, m_outsider})
        ASSERT_TRUE(n->startAgent());
    for (Node* n : {m_first, m_second, m_outsider})
        ASSERT_TRUE(n->waitHealthy()) << n->output().toStdString();

    // The two nodes with the secret see each other and agree on bvnode1.
    const std::vector<Node*> members{m_first, m_second};
    ASSERT_TRUE(waitFor([&] { return peerIds(m_first->status()) == QStringList{m_second->nodeId()} && agreedLeader(members) == m_first->nodeId(); },
                        60000))
        << m_first->output().toStdString();

    // The outsider keeps saying hello to both (it hears them by mDNS); give it a few rounds.
    ASSERT_TRUE(waitFor([&] { return m_first->output().contains(QStringLiteral("mensagem do cluster sem assinatura (cliente 10.77.0.13)")); }, 30000))
        << m_first->output().toStdString();

    // A hand-made hello from this process (on the bridge, no secret): the highest priority
    // for their printer, as an attacker would send it.
    const ojson intruder{{"nodeId", "host-intruso"}, {"priority", 1000000}, {"hasPrinter", true},
                         {"latencyMs", 0},           {"printerKey", bridgeAddress(*m_shared).toStdString()}};
    for (Node* n : {m_first, m_second}) {
        const auto r = testutil::httpRequest(n->ip, kApiPort, "POST", "/cluster/hello", {{"Content-Type", "application/json"}},
                                             QByteArray::fromStdString(intruder.dump()), 5000);
        EXPECT_EQ(r.status, 403) << r.body.toStdString();
        const auto removed = testutil::httpRequest(n->ip, kApiPort, "POST", "/cluster/printer-removed", {{"Content-Type", "application/json"}},
                                                   QByteArray::fromStdString(ojson{{"address", bridgeAddress(*m_removable).toStdString()}}.dump()), 5000);
        EXPECT_EQ(removed.status, 403) << removed.body.toStdString();
    }
    // Several heartbeats later the cluster is unchanged.
    clustertest::pump(12000);
    EXPECT_EQ(agreedLeader(members), m_first->nodeId());
    for (Node* n : members) {
        const QStringList peers = peerIds(n->status());
        EXPECT_EQ(peers.size(), 1) << peers.join(',').toStdString();
        EXPECT_FALSE(peers.contains(m_outsider->nodeId()));
        EXPECT_FALSE(peers.contains(QStringLiteral("host-intruso")));
        EXPECT_TRUE(n->savedAddresses().contains(bridgeAddress(*m_removable))) << n->hostName.toStdString();
    }

    // A removal on a member reaches the other member, signed.
    ASSERT_EQ(m_first->brevindo({"printers", "remove", bridgeAddress(*m_removable)}).code, 0);
    EXPECT_TRUE(waitFor([&] { return !m_second->savedAddresses().contains(bridgeAddress(*m_removable)); }, 20000)) << m_second->output().toStdString();

    // The secret is in no output and no file but the settings store.
    for (Node* n : {m_first, m_second}) {
        stopProcess(n->agent);
        EXPECT_FALSE(n->output().contains(kSecret)) << n->hostName.toStdString();
        QDirIterator files(n->appData.path(), QDir::Files, QDirIterator::Subdirectories);
        int logs = 0;
        while (files.hasNext()) {
            const QString path = files.next();
            if (path.endsWith(QLatin1String(".db")) || path.contains(QLatin1String(".db-")))
                continue;
            logs += path.endsWith(QLatin1String(".log")) ? 1 : 0;
            EXPECT_FALSE(testutil::readFile(path).contains(kSecret.toUtf8())) << path.toStdString();
        }
        EXPECT_GT(logs, 0) << "the agent wrote its logs under " << n->appData.path().toStdString();
    }
}
