// The cluster card of a two-workstation network: two headless agents, each in its own
// network namespace on the bridge (e2e_support.h), sharing one printer played by a
// simulator. The real card (cluster_card_driver, offscreen) runs inside each workstation
// against that workstation's own API and must list the other one as its peer.
#include "e2e/cluster/e2e_support.h"
#include "integration/printing/printer_simulator.h"

#include "support/test_util.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace e2e;
using printingtest::PrinterSimulator;

namespace {

class ClusterCardE2E : public BridgeTest {
protected:
    void SetUp() override
    {
        BridgeTest::SetUp();
        if (HasFatalFailure())
            return;
        m_a = addNode(QStringLiteral("bvnode1"), QStringLiteral("10.77.0.11"));
        m_b = addNode(QStringLiteral("bvnode2"), QStringLiteral("10.77.0.12"));
        ASSERT_NE(m_a, nullptr);
        ASSERT_NE(m_b, nullptr);
        ASSERT_TRUE(m_printer.start(QStringLiteral("accept"), 0, {QStringLiteral("--host"), kBridgeIp}));
    }
    void TearDown() override
    {
        BridgeTest::TearDown();
        m_printer.stop();
    }
    QString printerAddress() const { return kBridgeIp + QLatin1Char(':') + QString::number(m_printer.port()); }

    // The card inside `node`, as JSON; the screenshot lands beside the screen tests' ones.
    ojson cardOf(const Node& node, const QString& shot) const
    {
        const QString dir = testutil::binDir() + QStringLiteral("/../screenshots");
        QDir().mkpath(dir);
        const QString driver = testutil::binDir() + QStringLiteral("/cluster_card_driver");
        const Result r = runTool(QStringLiteral("nsenter"),
                                 node.inside({driver, QString::number(kApiPort), QDir::cleanPath(dir + QLatin1Char('/') + shot + ".png")}),
                                 node.env(), 60000);
        EXPECT_EQ(r.code, 0) << r.output.toStdString();
        // The JSON is the last line; Qt may have said something before it.
        const QString last = r.output.trimmed().section(QLatin1Char('\n'), -1);
        const ojson card = ojson::parse(last.toStdString(), nullptr, false);
        EXPECT_TRUE(card.is_object()) << r.output.toStdString();
        return card.is_object() ? card : ojson::object();
    }
    static QStringList peerIds(const std::optional<ojson>& status)
    {
        QStringList ids;
        if (status && (*status)["peers"].is_array())
            for (const ojson& p : (*status)["peers"])
                ids << QString::fromStdString(p["nodeId"].get<std::string>());
        return ids;
    }

    Node* m_a = nullptr;
    Node* m_b = nullptr;
    PrinterSimulator m_printer;
};

} // namespace

TEST_F(ClusterCardE2E, EachWorkstationsCardListsTheOther)
{
    for (Node* n : {m_a, m_b}) {
        const Result added = n->brevindo({"printers", "add-network", kBridgeIp, QString::number(m_printer.port()), "--name", "Expedição",
                                          "--brand", "Zebra", "--model", "ZT230"});
        ASSERT_EQ(added.code, 0) << added.output.toStdString();
        const Result chosen = n->brevindo({"printers", "set-default", printerAddress()});
        ASSERT_EQ(chosen.code, 0) << chosen.output.toStdString();
        ASSERT_TRUE(n->startAgent());
    }
    for (Node* n : {m_a, m_b})
        ASSERT_TRUE(waitFor([&] { return testutil::httpRequest(n->ip, kApiPort, "GET", "/health", {}, {}, 1000).status == 200; }, 90000))
            << n->hostName.toStdString() << "\n" << n->output().toStdString();
    // The agents find each other over mDNS and hellos; the card is asked once they have.
    ASSERT_TRUE(waitFor(
        [&] {
            return peerIds(m_a->status()) == QStringList{m_b->nodeId()} && peerIds(m_b->status()) == QStringList{m_a->nodeId()}
                   && !agreedLeader(std::vector<Node*>{m_a, m_b}).isEmpty();
        },
        60000))
        << m_a->output().toStdString() << "\n" << m_b->output().toStdString();
    const QString leader = agreedLeader(std::vector<Node*>{m_a, m_b});

    for (const auto& [self, peer] : {std::pair{m_b, m_a}, std::pair{m_a, m_b}}) {
        SCOPED_TRACE(self->hostName.toStdString());
        const ojson card = cardOf(*self, QStringLiteral("cluster-card-two-nodes-") + self->hostName);
        EXPECT_EQ(card.value("error", "?"), "");
        EXPECT_EQ(card.value("printerKey", ""), printerAddress().toStdString());
        EXPECT_EQ(card.value("self", ""), self->nodeId().toStdString());
        EXPECT_EQ(card.value("leaderId", ""), leader.toStdString());
        EXPECT_EQ(card.value("role", ""), leader == self->nodeId() ? "leader" : "follower");
        EXPECT_EQ(card.value("secret", ""), "não configurado");
        ASSERT_TRUE(card.contains("peers") && card["peers"].is_array() && card["peers"].size() == 1) << card.dump();
        const ojson& row = card["peers"][0];
        EXPECT_EQ(row.value("nodeId", ""), peer->nodeId().toStdString());
        EXPECT_EQ(row.value("printer", ""), "hasPrinter");
        EXPECT_EQ(row.value("leader", false), leader == peer->nodeId());
        const QString detail = QString::fromStdString(row.value("detail", ""));
        EXPECT_TRUE(detail.startsWith(QStringLiteral("IP: %1  ·  Host: %2").arg(peer->ip, peer->hostName))) << detail.toStdString();
    }
}
