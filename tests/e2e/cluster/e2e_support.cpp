/*
 * Test helpers that run each cluster node in its own network and host-name namespace, joined to
 * one bridge. BridgeTest::SetUp checks for root and a private namespace, then makes the bridge;
 * only after that can addNode create a node, because the node's veth is attached to the bridge.
 * Each Node runs brevindo through nsenter into its holder's namespaces, with APPDATA set to its
 * own temporary folder. The status helpers read /cluster/status over HTTP. waitFor polls these
 * checks through clustertest::pump. TearDown undoes the setup in reverse: agents, veths and
 * holders first, then the bridge, then the simulators.
 */
#include "e2e/cluster/e2e_support.h"

#include "integration/cluster_api/cluster_test_support.h"
#include "integration/printing/printer_simulator.h"
#include "support/agent_process.h"
#include "support/test_util.h"

#include <QElapsedTimer>
#include <QStandardPaths>

#include <unistd.h>

namespace e2e {

Result runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.setProcessEnvironment(env);
    p.start(program, args);
    // On timeout the tool is killed and reported as code -1, with whatever output it had written.
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return {-1, QString::fromUtf8(p.readAll())};
    }
    // A crashed tool also yields -1, so callers that compare the code with 0 treat a crash, a
    // timeout and a failure alike.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAll())};
}

Result ip(const QStringList& args)
{
    return runTool(QStringLiteral("ip"), args);
}

void stopProcess(QProcess& p, int graceMs)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(graceMs)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

// The predicate is checked once more after the deadline, so a condition that became true during
// the last pump still counts.
bool waitFor(const std::function<bool()>& pred, int timeoutMs, int stepMs)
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

QProcessEnvironment Node::env() const
{
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Each node gets its own APPDATA, so every node has a separate settings store and separate log
    // files.
    e.insert(QStringLiteral("APPDATA"), appData.path());
    // The offscreen platform lets the windowed program start without a display.
    e.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return e;
}

QStringList Node::inside(const QStringList& args) const
{
    // -n enters the network namespace and -u enters the host-name namespace. For example, holder
    // pid 4242 and args {"ip","a"} give {"-t","4242","-n","-u","--","ip","a"}.
    return QStringList{QStringLiteral("-t"), pid(), QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("--")} + args;
}

Result Node::brevindo(const QStringList& args) const
{
    return runTool(QStringLiteral("nsenter"), inside(QStringList{testutil::binDir() + QStringLiteral("/brevindo")} + args), env());
}

bool Node::startAgent(const QStringList& extraArgs)
{
    agent.setProcessChannelMode(QProcess::MergedChannels);
    agent.setProcessEnvironment(env());
    agent.start(QStringLiteral("nsenter"), inside(QStringList{testutil::binDir() + QStringLiteral("/brevindo")} + extraArgs));
    // This reports only that the process started; callers wait for health separately with
    // waitHealthy.
    return agent.waitForStarted(10000);
}

QString Node::output()
{
    // readAll drains the channel, so each call appends to agentOutput. Every call then returns the
    // agent's whole output since it started.
    agentOutput += agent.readAll();
    return QString::fromUtf8(agentOutput);
}

std::optional<ojson> Node::status(quint16 port) const
{
    // Any non-200 answer gives nullopt. A malformed body parses to a discarded value instead of
    // throwing.
    const auto r = testutil::httpRequest(ip, port, "GET", "/cluster/status", {}, {}, 3000);
    if (r.status != 200)
        return std::nullopt;
    return ojson::parse(r.body.toStdString(), nullptr, false);
}

testutil::HttpResult Node::postBatch(const ojson& body, quint16 port) const
{
    return testutil::httpRequest(ip, port, "POST", "/print/multiple/label-to-printer-code", {{"Content-Type", "application/json"}},
                                 QByteArray::fromStdString(body.dump()), 60000);
}

QStringList Node::savedAddresses() const
{
    // The store is a file: read it from here with the node's support folder.
    const auto r = testutil::runBrevindo({QStringLiteral("printers"), QStringLiteral("list"), QStringLiteral("--json")}, appData.path());
    QStringList addresses;
    const ojson list = ojson::parse(r.out.toStdString(), nullptr, false);
    // Output that is not JSON, or has an unexpected shape, gives an empty list; entries without an
    // address are skipped.
    if (list.is_object() && list.contains("savedPrinters") && list["savedPrinters"].is_array())
        for (const ojson& p : list["savedPrinters"])
            if (p.is_object() && p.contains("address"))
                addresses << QString::fromStdString(p["address"].get<std::string>());
    return addresses;
}

bool Node::waitHealthy(quint16 port, int timeoutMs) const
{
    // Each probe waits at most 1000 ms, so a silent API cannot stall a round longer than that.
    return waitFor([&] { return testutil::httpRequest(ip, port, "GET", "/health", {}, {}, 1000).status == 200; }, timeoutMs);
}

void Node::addPrinters(const std::vector<std::pair<const PrinterSimulator*, QString>>& printers, const PrinterSimulator& defaultPrinter) const
{
    // Every simulator is saved at the bridge's address and its own port. The ASSERTs return only
    // from this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE.
    for (const auto& [sim, name] : printers) {
        const Result added = brevindo({QStringLiteral("printers"), QStringLiteral("add-network"), kBridgeIp, QString::number(sim->port()),
                                       QStringLiteral("--name"), name, QStringLiteral("--brand"), QStringLiteral("Zebra"), QStringLiteral("--model"),
                                       QStringLiteral("ZT230")});
        ASSERT_EQ(added.code, 0) << hostName.toStdString() << ": " << added.output.toStdString();
    }
    const Result chosen = brevindo({QStringLiteral("printers"), QStringLiteral("set-default"), bridgeAddress(defaultPrinter)});
    ASSERT_EQ(chosen.code, 0) << hostName.toStdString() << ": " << chosen.output.toStdString();
}

QString bridgeAddress(const PrinterSimulator& sim)
{
    return kBridgeIp + QLatin1Char(':') + QString::number(sim.port());
}

QStringList peerIds(const std::optional<ojson>& status)
{
    QStringList ids;
    if (status && status->contains("peers") && (*status)["peers"].is_array())
        for (const ojson& p : (*status)["peers"])
            ids << QString::fromStdString(p["nodeId"].get<std::string>());
    return ids;
}

// The result is empty as soon as any status is missing or has no leaderId, or when two statuses
// differ. It is also empty when the named node's own status does not report role "leader", and for
// an empty list. For example, if port 10000 names host-bvnode2 while the others name host-bvnode1,
// the result is empty.
QString agreedLeader(const std::vector<std::pair<const Node*, quint16>>& apis)
{
    QString leader;
    for (const auto& [n, port] : apis) {
        const auto s = n->status(port);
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

QString agreedLeader(const std::vector<Node*>& nodes)
{
    std::vector<std::pair<const Node*, quint16>> apis;
    for (const Node* n : nodes)
        apis.emplace_back(n, kApiPort);
    return agreedLeader(apis);
}

ojson batchOf(const QList<QByteArray>& pages)
{
    ojson images = ojson::array();
    for (const QByteArray& page : pages)
        images.push_back("data:image/webp;base64," + page.toBase64().toStdString());
    return ojson{{"images", images}, {"metadata", {{"pageSizeMm", {{"width", 50}, {"height", 30}}}}}};
}

void BridgeTest::SetUp()
{
    ASSERT_EQ(geteuid(), 0u) << "namespaces need root here: run the suite through scripts/run-tests.sh";
    for (const char* tool : {"ip", "nsenter", "unshare", "sleep"})
        ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromUtf8(tool), {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}).isEmpty()) << tool;
    // The bridge must not reach the machine's network: this only runs in a namespace of
    // our own, where the only other interface is the loopback.
    const Result links = ip({QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show")});
    // Each interface line must be the loopback or a "bv" name, which allows bridges and veths left
    // over by an earlier run.
    for (const QString& line : links.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        ASSERT_TRUE(line.contains(QStringLiteral(": lo:")) || line.contains(QStringLiteral(": bv")))
            << "not in a private network namespace: " << line.toStdString();

    // The result is ignored because the bridge normally does not exist yet.
    ip({QStringLiteral("link"), QStringLiteral("del"), kBridge}); // left over by an interrupted run
    ASSERT_EQ(ip({"link", "add", kBridge, "type", "bridge", "mcast_snooping", "0"}).code, 0);
    // This flag is set right after the bridge is created, so TearDown deletes it even when a later
    // ASSERT fails.
    m_bridgeMade = true;
    ASSERT_EQ(ip({"addr", "add", kBridgeIp + "/24", "dev", kBridge}).code, 0);
    ASSERT_EQ(ip({"link", "set", kBridge, "up", "multicast", "on"}).code, 0);
}

Node* BridgeTest::addNode(const QString& hostName, const QString& address)
{
    auto node = std::make_unique<Node>();
    // Indexes start at 1 and name the veth, so the first two nodes get bvv1 and bvv2.
    node->index = int(m_nodes.size()) + 1;
    node->ip = address;
    node->hostName = hostName;
    EXPECT_TRUE(node->appData.isValid());
    // Bounded, so that an interrupted run leaves nothing behind for long.
    node->holder.start(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("-u"), QStringLiteral("sleep"), QStringLiteral("900")});
    if (!node->holder.waitForStarted(5000))
        return nullptr;
    Node* n = node.get();
    // The node is stored before the checks that can fail, so TearDown still kills its holder.
    m_nodes.push_back(std::move(node));
    // unshare execs sleep once the namespaces exist; wait until that happened.
    if (!waitFor([&] { return runTool("readlink", {"/proc/" + n->pid() + "/exe"}).output.contains("sleep"); }, 5000, 20))
        return nullptr;
    const QString veth = QStringLiteral("bvv%1").arg(n->index);
    // A namespace dies asynchronously, so the veth of the previous test's node with this
    // index may still be there: take it away first.
    ip({QStringLiteral("link"), QStringLiteral("del"), veth});
    // The peer end is created directly inside the node's namespace, under the name eth0.
    if (ip({"link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", n->pid()}).code != 0)
        return nullptr;
    if (ip({"link", "set", veth, "master", kBridge, "up"}).code != 0)
        return nullptr;
    // The multicast route sends mDNS traffic out through eth0, the node's only link to the bridge.
    const Result inside = runTool(QStringLiteral("nsenter"),
                                  n->inside({QStringLiteral("sh"), QStringLiteral("-ec"),
                                             QStringLiteral("hostname %1; ip link set lo up; ip link set eth0 up multicast on; "
                                                            "ip addr add %2/24 dev eth0; ip route add 224.0.0.0/4 dev eth0")
                                                 .arg(n->hostName, n->ip)}));
    EXPECT_EQ(inside.code, 0) << inside.output.toStdString();
    // A failed configuration gives nullptr even though the node stays stored for TearDown.
    return inside.code == 0 ? n : nullptr;
}

PrinterSimulator* BridgeTest::addSimulator()
{
    auto sim = std::make_unique<PrinterSimulator>();
    if (!sim->start(QStringLiteral("accept"), 0, {QStringLiteral("--host"), kBridgeIp}))
        return nullptr;
    m_simulators.push_back(std::move(sim));
    return m_simulators.back().get();
}

std::vector<Node*> BridgeTest::running() const
{
    // Only nodes whose agent process is currently running are listed.
    std::vector<Node*> list;
    for (const auto& n : m_nodes)
        if (n->agent.state() == QProcess::Running)
            list.push_back(n.get());
    return list;
}

void BridgeTest::TearDown()
{
    for (auto& n : m_nodes) {
        // Agents are stopped before their veth and holder are removed.
        stopProcess(n->agent);
        // Deleting one end removes the pair now; the namespace's own teardown is
        // asynchronous and would leave the name taken for the next test.
        ip({QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("bvv%1").arg(n->index)});
        n->holder.kill();
        n->holder.waitForFinished(5000);
    }
    m_nodes.clear();
    if (m_bridgeMade)
        ip({QStringLiteral("link"), QStringLiteral("del"), kBridge});
    for (auto& sim : m_simulators)
        sim->stop();
    m_simulators.clear();
}

} // namespace e2e
