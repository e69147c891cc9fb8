#pragma once

// Several workstations on one machine: each a network and host-name namespace of its own,
// joined by a bridge on a private subnet, all inside the test's own network namespace
// (scripts/run-tests.sh). The bridge and the veths are made by the fixture and removed at
// the end; each node's namespace belongs to a holder process and disappears with it.

#include "support/http_client.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace printingtest {
class PrinterSimulator;
}

namespace e2e {

using printingtest::PrinterSimulator;

using ojson = nlohmann::ordered_json;

inline const QString kBridge = QStringLiteral("bvbr0");
inline const QString kBridgeIp = QStringLiteral("10.77.0.1");
constexpr quint16 kApiPort = 9999;

struct Result {
    int code = -1;
    QString output;
};

Result runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 60000);
Result ip(const QStringList& args);
// SIGTERM, then a kill after `graceMs`.
void stopProcess(QProcess& p, int graceMs = 15000);
// Spins the event loop until `pred` holds or `timeoutMs` passes.
bool waitFor(const std::function<bool()>& pred, int timeoutMs, int stepMs = 250);

// One workstation: the namespaces (held by a sleeping process), a veth into the bridge, its
// own support folder, and the agent when started.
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
    QProcessEnvironment env() const;
    // The nsenter arguments that run `args` inside this node.
    QStringList inside(const QStringList& args) const;
    // `brevindo args...` inside this node, to completion.
    Result brevindo(const QStringList& args) const;
    // `brevindo extraArgs...` inside this node, left running: "--background" for the
    // headless agent, nothing for the windowed program (offscreen).
    bool startAgent(const QStringList& extraArgs = {QStringLiteral("--background")});
    QString output();
    // GET /cluster/status of the API on `port`.
    std::optional<ojson> status(quint16 port = kApiPort) const;
    testutil::HttpResult postBatch(const ojson& body, quint16 port = kApiPort) const;
    // Addresses of the saved printers, read from the node's settings file.
    QStringList savedAddresses() const;
    // Whether the API on `port` answers "/health" within `timeoutMs`.
    bool waitHealthy(quint16 port = kApiPort, int timeoutMs = 60000) const;
    // The printers command saves each simulator (with its name, as a Zebra ZT230) and
    // makes `defaultPrinter` the default; a fatal test failure when one is refused.
    void addPrinters(const std::vector<std::pair<const PrinterSimulator*, QString>>& printers, const PrinterSimulator& defaultPrinter) const;
};

// A simulator on the bridge as the nodes save it: "10.77.0.1:PORT".
QString bridgeAddress(const PrinterSimulator& sim);
// The node ids a /cluster/status lists as peers; none for no status.
QStringList peerIds(const std::optional<ojson>& status);

// The leader every given status names, when they all name the same one and that node calls
// itself leader; empty otherwise.
QString agreedLeader(const std::vector<std::pair<const Node*, quint16>>& apis);
QString agreedLeader(const std::vector<Node*>& nodes);

// A batch of label pictures for "/print/multiple/label-to-printer-code" (50 × 30 mm).
ojson batchOf(const QList<QByteArray>& pages);

// The bridge with its address, checks that the test runs in a private namespace, and
// nodes made on demand; everything is removed in TearDown.
class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A node with its namespaces, its veth on the bridge at `ip` and the host name given.
    Node* addNode(const QString& hostName, const QString& ip);
    // A printer simulator accepting jobs on the bridge's address; stopped in TearDown,
    // after the nodes. Null when it did not start.
    PrinterSimulator* addSimulator();
    std::vector<Node*> running() const;

    std::vector<std::unique_ptr<Node>> m_nodes;
    std::vector<std::unique_ptr<PrinterSimulator>> m_simulators;
    bool m_bridgeMade = false;
};

} // namespace e2e
