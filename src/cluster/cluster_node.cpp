#include "cluster/cluster_node.h"

#include "cluster/cluster_hello.h"
#include "cluster/cluster_trust.h"
#include "cluster/peer_coordinator_sync.h"
#include "cluster/peer_http_client.h"
#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "logging/timestamp.h"
#include "printers/printer_service.h"

#include <QList>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::ordered_json;

const QString kSyncCategory = QStringLiteral("p2p_sync");
const QString kPrinterRemovedPath = QStringLiteral("/cluster/printer-removed");
constexpr std::chrono::milliseconds kRemovalTimeout{1000};
// How often idle clusters are looked for; they go within this much after their time-out.
constexpr std::chrono::milliseconds kSweepPeriod{4000};
constexpr std::chrono::seconds kRefusalLogInterval{60};

std::unique_ptr<ClusterNode>& ownNode()
{
    static std::unique_ptr<ClusterNode> node;
    return node;
}

QPointer<ClusterNode>& installedNode()
{
    static QPointer<ClusterNode> node;
    return node;
}

struct RemovalTarget {
    QString ip;
    int port = 0;
    QString nodeId;
    QString printerKey;
};

// Port a peer said its API listens on: an integer, or its text form read as a decimal
// integer (0 when it is not one).
int announcedApiPort(const json& value)
{
    std::optional<qint64> port;
    if (value.is_number_unsigned())
        port = value.get<std::uint64_t>() <= 65535u ? qint64(value.get<std::uint64_t>()) : 0;
    else if (value.is_number_integer())
        port = value.get<qint64>();
    else if (value.is_string())
        port = ClusterNode::parseDecimal(QString::fromStdString(value.get<std::string>()));
    else
        port = ClusterNode::parseDecimal(QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace)));
    if (!port || *port > 65535)
        return 0;
    return int(*port);
}

// One notification to one peer; nobody waits for it.
QCoro::Task<> sendPrinterRemoved(RemovalTarget target, QString address)
{
    const QString where = QStringLiteral("%1 (%2:%3)").arg(target.nodeId, target.ip).arg(target.port);
    try {
        const QByteArray body = QByteArray::fromStdString(PeerCoordinatorSync::printerRemovedMessage(address).dump());
        const PeerHttpResult result = co_await postJsonToPeer(target.ip, target.port, kPrinterRemovedPath, body, kRemovalTimeout);
        if (result.error)
            ErrorLogger::logError(kSyncCategory, result.error, QStringLiteral("Erro ao enviar notificação P2P para ") + where);
        else if (result.isSuccess())
            AppLogger::i(QStringLiteral("[P2P] Notificação enviada com sucesso para ") + where, kSyncCategory);
        else
            AppLogger::w(QStringLiteral("[P2P] Falha ao notificar %1: status %2").arg(target.nodeId).arg(result.status), kSyncCategory);
    } catch (...) {
        ErrorLogger::logError(kSyncCategory, exceptionText(std::current_exception()),
                              QStringLiteral("Erro ao enviar notificação P2P para ") + where);
    }
}

// One queued job to the printer whose address is the cluster's key.
QCoro::Task<bool> printToClusterPrinter(QString printerKey, QByteArray bytes, QString journalId)
{
    PrinterService& printers = PrinterService::instance();
    const std::optional<PrinterDevice> printer = printers.findPrinterByAddress(printerKey);
    if (!printer) {
        AppLogger::e(QStringLiteral("[queue] Nenhuma impressora salva com o endereço ") + printerKey, std::nullopt,
                     QStringLiteral("peer_coordinator"));
        co_return false;
    }
    PrintJobContext context;
    context.source = QStringLiteral("cluster");
    context.journalId = std::move(journalId);
    co_return co_await printers.printData(std::move(bytes), printers.targetFor(*printer), nullptr, std::move(context));
}

} // namespace

std::optional<qint64> ClusterNode::parseDecimal(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    const qsizetype i = (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) ? 1 : 0;
    if (i == t.size())
        return std::nullopt;
    for (qsizetype j = i; j < t.size(); ++j)
        if (t[j] < QLatin1Char('0') || t[j] > QLatin1Char('9'))
            return std::nullopt;
    bool ok = false;
    const qint64 value = t.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

ClusterNode& ClusterNode::instance()
{
    if (ClusterNode* installed = installedNode().data())
        return *installed;
    auto& own = ownNode();
    if (!own)
        own = std::make_unique<ClusterNode>();
    return *own;
}

void ClusterNode::setInstance(ClusterNode* node)
{
    installedNode() = node;
}

void ClusterNode::resetInstance()
{
    ownNode().reset();
}

ClusterNode::ClusterNode(ClusterClock& clock, QObject* parent)
    : QObject(parent)
    , m_clock(&clock)
{
}

ClusterNode::~ClusterNode() = default;

void ClusterNode::setClock(ClusterClock& clock)
{
    m_clock = &clock;
    // The sweep restarts on the new clock with the next coordinator.
    m_sweepTimer.reset();
}

int ClusterNode::maxCoordinators()
{
    return clustertrust::configuredMaxCoordinators();
}

QString ClusterNode::defaultPrinterKey()
{
    const auto& printer = PrinterService::instance().defaultPrinter();
    return printer ? printer->address : unknownPrinterKey;
}

const Coordinator* ClusterNode::coordinator(const QString& printerKey) const
{
    const auto it = m_coordinators.find(printerKey);
    return it == m_coordinators.end() ? nullptr : it->second.get();
}

Coordinator& ClusterNode::_createCoordinator(const QString& printerKey, bool hasPrinter)
{
    NodeSnapshot self;
    self.nodeId = clusterhello::localNodeId();
    self.printerKey = printerKey;
    self.priority = clusterhello::localPriority;
    self.hasPrinter = hasPrinter;
    self.latencyMs = clusterhello::localLatencyMs;
    self.lastSeen = m_clock->now();
    // Jobs the leader queue prints go to this cluster's printer, whatever the default is by
    // the time they print.
    PrintFunction print = [printerKey](QByteArray bytes, QString journalId) {
        return printToClusterPrinter(printerKey, std::move(bytes), std::move(journalId));
    };
    auto created = std::make_unique<Coordinator>(std::move(print), std::move(self), *m_clock);
    created->start();
    Coordinator& ref = *created;
    m_coordinators.emplace(printerKey, std::move(created));
    _touch(printerKey);
    if (!m_sweepTimer)
        m_sweepTimer = m_clock->startPeriodic(kSweepPeriod, [this] {
            forgetGonePeers();
            dropIdleCoordinators();
        });
    emit changed();
    return ref;
}

void ClusterNode::_touch(const QString& printerKey)
{
    m_lastActive[printerKey] = m_clock->now();
}

bool ClusterNode::admitsPrinterKey(const QString& printerKey)
{
    if (m_coordinators.count(printerKey) || printerKey == defaultPrinterKey())
        return true;
    const auto others = [this] {
        const QString own = defaultPrinterKey();
        return std::size_t(std::count_if(m_coordinators.begin(), m_coordinators.end(), [&own](const auto& entry) { return entry.first != own; }));
    };
    const std::size_t max = std::size_t(maxCoordinators());
    if (others() < max)
        return true;
    dropIdleCoordinators();
    if (others() < max)
        return true;
    _logRefusal(printerKey);
    return false;
}

void ClusterNode::_logRefusal(const QString& printerKey)
{
    ++m_refusalsSinceLog;
    const ClusterTime now = m_clock->now();
    if (m_lastRefusalLog && now - *m_lastRefusalLog < kRefusalLogInterval)
        return;
    AppLogger::w(QStringLiteral("[cluster] Limite de clusters atingido (%1): hello recusado para %2 (%3 recusa(s) desde o último aviso)")
                     .arg(maxCoordinators())
                     .arg(printerKey.left(64))
                     .arg(m_refusalsSinceLog),
                 QStringLiteral("http_api"));
    m_lastRefusalLog = now;
    m_refusalsSinceLog = 0;
}

int ClusterNode::dropIdleCoordinators()
{
    const ClusterTime now = m_clock->now();
    const QString own = defaultPrinterKey();
    QStringList dropped;
    for (auto it = m_coordinators.begin(); it != m_coordinators.end();) {
        const QString& key = it->first;
        const Coordinator& c = *it->second;
        const auto active = m_lastActive.find(key);
        const bool quiet = active == m_lastActive.end() || now - active->second > PeerRegistry::peerTimeout;
        const bool noPeers = std::all_of(c.registry().peers().begin(), c.registry().peers().end(),
                                         [now](const NodeSnapshot& p) { return now - p.lastSeen > PeerRegistry::peerTimeout; });
        const bool idle = key != own && !c.self().hasPrinter && quiet && noPeers && c.queue().pendingCount() == 0 && !c.queue().isBusy();
        if (!idle) {
            ++it;
            continue;
        }
        dropped << key;
        m_lastActive.erase(key);
        m_peerInfo.erase(key);
        m_peerSources.erase(key);
        it = m_coordinators.erase(it);
    }
    if (!dropped.isEmpty()) {
        AppLogger::d(QStringLiteral("[cluster] %1 cluster(s) sem peers removido(s)").arg(dropped.size()), QStringLiteral("http_api"));
        emit changed();
    }
    return int(dropped.size());
}

Coordinator& ClusterNode::getOrCreateCoordinator(const QString& printerKey)
{
    if (const auto it = m_coordinators.find(printerKey); it != m_coordinators.end())
        return *it->second;
    const auto& printer = PrinterService::instance().defaultPrinter();
    return _createCoordinator(printerKey, printer && printer->address == printerKey);
}

Coordinator& ClusterNode::coordinatorForDefaultPrinter()
{
    const QString key = defaultPrinterKey();
    if (const auto it = m_coordinators.find(key); it != m_coordinators.end())
        return *it->second;
    return _createCoordinator(key, PrinterService::instance().defaultPrinter().has_value());
}

bool ClusterNode::_alive(const Coordinator& coordinator, const QString& nodeId) const
{
    const std::optional<NodeSnapshot> peer = coordinator.registry().peer(nodeId);
    return peer && m_clock->now() - peer->lastSeen <= PeerRegistry::peerTimeout;
}

void ClusterNode::_forgetPeer(const QString& printerKey, const QString& nodeId)
{
    if (const auto info = m_peerInfo.find(printerKey); info != m_peerInfo.end()) {
        info->second.erase(nodeId);
        if (info->second.empty())
            m_peerInfo.erase(info);
    }
    if (const auto sources = m_peerSources.find(printerKey); sources != m_peerSources.end()) {
        sources->second.erase(nodeId);
        if (sources->second.empty())
            m_peerSources.erase(sources);
    }
}

void ClusterNode::forgetGonePeers()
{
    std::vector<std::pair<QString, QString>> gone;
    auto collect = [&](const auto& byKey) {
        for (const auto& [printerKey, nodes] : byKey) {
            const Coordinator* c = coordinator(printerKey);
            for (const auto& entry : nodes)
                if (!c || !_alive(*c, entry.first))
                    gone.emplace_back(printerKey, entry.first);
        }
    };
    collect(m_peerInfo);
    collect(m_peerSources);
    for (const auto& [printerKey, nodeId] : gone)
        _forgetPeer(printerKey, nodeId);
}

bool ClusterNode::helloMayComeFrom(const QString& printerKey, const QString& nodeId, const QString& source, bool signedMessage) const
{
    if (signedMessage || source.isEmpty())
        return true;
    const Coordinator* c = coordinator(printerKey);
    if (!c || !_alive(*c, nodeId))
        return true;
    const auto sources = m_peerSources.find(printerKey);
    if (sources == m_peerSources.end())
        return true;
    const auto known = sources->second.find(nodeId);
    return known == sources->second.end() || known->second == source;
}

Coordinator& ClusterNode::coordinatorForPrinter(const QString& address)
{
    if (const auto it = m_coordinators.find(address); it != m_coordinators.end()) {
        // A cluster first heard of through a peer's hello: this node has the printer too.
        it->second->setHasPrinter(true);
        return *it->second;
    }
    return _createCoordinator(address, true);
}

Coordinator& ClusterNode::registerHello(const NodeSnapshot& snapshot, json info, const QString& source)
{
    Coordinator& coordinator = getOrCreateCoordinator(snapshot.printerKey);
    PeerRegistry& registry = coordinator.registry();
    if (!registry.peer(snapshot.nodeId) && registry.peers().size() >= maxPeersPerKey) {
        // Room for the newcomer: the peer heard from the longest ago goes, with all it said.
        const auto oldest = std::min_element(registry.peers().begin(), registry.peers().end(),
                                             [](const NodeSnapshot& a, const NodeSnapshot& b) { return a.lastSeen < b.lastSeen; });
        const QString dropped = oldest->nodeId;
        registry.remove(dropped);
        _forgetPeer(snapshot.printerKey, dropped);
    }
    coordinator.onHello(snapshot);
    _touch(snapshot.printerKey);
    if (!source.isEmpty())
        m_peerSources[snapshot.printerKey][snapshot.nodeId] = source;
    json& known = m_peerInfo[snapshot.printerKey][snapshot.nodeId];
    if (!info.contains("apiPort") && known.is_object() && known.contains("apiPort")) {
        if (known.contains("ip"))
            info["ip"] = known["ip"];
        info["apiPort"] = known["apiPort"];
    }
    known = std::move(info);
    emit changed();
    return coordinator;
}

void ClusterNode::defaultPrinterChanged()
{
    const auto& printer = PrinterService::instance().defaultPrinter();
    for (const auto& [key, coordinator] : m_coordinators)
        coordinator->setHasPrinter(printer && printer->address == key);
    emit changed();
}

json ClusterNode::status()
{
    forgetGonePeers();
    Coordinator& coordinator = coordinatorForDefaultPrinter();
    const NodeSnapshot& self = coordinator.self();
    const ClusterState& state = coordinator.state();
    const PeerRegistry& registry = coordinator.registry();

    json status;
    status["printerKey"] = self.printerKey.toStdString();
    json selfJson;
    selfJson["nodeId"] = self.nodeId.toStdString();
    selfJson["priority"] = self.priority;
    selfJson["hasPrinter"] = self.hasPrinter;
    selfJson["latencyMs"] = self.latencyMs;
    status["self"] = std::move(selfJson);
    json stateJson;
    stateJson["role"] = nodeRoleName(state.role).toStdString();
    stateJson["leaderId"] = state.leaderId ? json(state.leaderId->toStdString()) : json(nullptr);
    stateJson["leaseId"] = state.leaseId ? json(state.leaseId->toStdString()) : json(nullptr);
    stateJson["lastHeartbeat"] = isoTimestamp(state.lastHeartbeat).toStdString();
    status["state"] = std::move(stateJson);
    status["leaderCandidate"] = registry.bestOrNull(self).nodeId.toStdString();

    const auto infoForKey = m_peerInfo.find(self.printerKey);
    json peers = json::array();
    for (const NodeSnapshot& peer : registry.peers()) {
        json p;
        p["nodeId"] = peer.nodeId.toStdString();
        p["priority"] = peer.priority;
        p["hasPrinter"] = peer.hasPrinter;
        p["latencyMs"] = peer.latencyMs;
        p["lastSeen"] = isoTimestamp(peer.lastSeen).toStdString();
        p["score"] = registry.scoreOf(peer);
        json extras = json::object();
        if (infoForKey != m_peerInfo.end()) {
            const auto info = infoForKey->second.find(peer.nodeId);
            if (info != infoForKey->second.end())
                extras = info->second;
        }
        p["extras"] = std::move(extras);
        peers.push_back(std::move(p));
    }
    status["peers"] = std::move(peers);
    return status;
}

QCoro::Task<void> ClusterNode::broadcastPrinterRemoval(QString address)
{
    try {
        AppLogger::i(QStringLiteral("[P2P] Iniciando broadcast de remoção para peers: ") + address, kSyncCategory);
        // Every live peer of every cluster this node knows, not only the removed printer's;
        // peers that stopped saying hello are not written to.
        forgetGonePeers();
        QList<RemovalTarget> targets;
        for (const auto& [printerKey, nodes] : m_peerInfo) {
            for (const auto& [nodeId, info] : nodes) {
                if (!info.is_object())
                    continue;
                const auto ip = info.find("ip");
                if (ip == info.end() || !ip->is_string() || ip->get<std::string>().empty())
                    continue;
                const auto apiPort = info.find("apiPort");
                if (apiPort == info.end())
                    continue;
                const int port = announcedApiPort(*apiPort);
                if (port < 1)
                    continue;
                // The address the peer's hellos came from, not one its body named: a
                // hello must not be able to point this node's requests at another host.
                QString address = QString::fromStdString(ip->get<std::string>());
                if (const auto sources = m_peerSources.find(printerKey); sources != m_peerSources.end())
                    if (const auto source = sources->second.find(nodeId); source != sources->second.end())
                        address = source->second;
                targets.append({address, port, nodeId, printerKey});
            }
        }
        if (targets.isEmpty()) {
            AppLogger::i(QStringLiteral("[P2P] Nenhum peer conhecido para broadcast"), kSyncCategory);
            co_return;
        }
        AppLogger::i(QStringLiteral("[P2P] Enviando notificação para %1 peer(s)").arg(targets.size()), kSyncCategory);
        for (const RemovalTarget& target : targets)
            CrashGuard::detach(sendPrinterRemoved(target, address), QStringLiteral("printer-removed"));
    } catch (...) {
        ErrorLogger::logError(kSyncCategory, exceptionText(std::current_exception()),
                              QStringLiteral("Erro no broadcast de remoção de impressora"));
    }
}
