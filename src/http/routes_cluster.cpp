// Cluster routes: hellos from peers, printer removals announced by peers, and the cluster
// status; plus the coordinators of this server's clusters and what peers said about
// themselves.
#include "http/http_api_server.h"
#include "logging/exception_text.h"

#include "cluster/cluster_hello.h"
#include "cluster/peer_coordinator_sync.h"
#include "cluster/peer_http_client.h"
#include "http/body_decoding.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/timestamp.h"
#include "printers/printer_service.h"

#include <QHostInfo>

#include <exception>
#include <limits>
#include <stdexcept>

namespace {

const QString kCategory = QStringLiteral("http_api");
const QString kSyncCategory = QStringLiteral("p2p_sync");
const QString kUnknownPrinter = QStringLiteral("unknown-printer");
const QString kPrinterRemovedPath = QStringLiteral("/cluster/printer-removed");
constexpr std::chrono::milliseconds kRemovalTimeout{1000};

using json = nlohmann::ordered_json;

QString jsonText(const json& value)
{
    return QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace));
}

// These routes change the cluster's state and make this agent send requests of its own.
// Peers never send an Origin header, while a browser adds one to every cross-site request,
// so a web page cannot drive them.
std::optional<HttpResponse> refuseBrowserRequest(const HttpRequest& request)
{
    if (!request.header(QStringLiteral("origin")))
        return std::nullopt;
    AppLogger::w(QLatin1Char('[') + request.reqId() + QStringLiteral("] ") + request.path
                     + QStringLiteral(": requisição com cabeçalho Origin recusada (") + request.header(QStringLiteral("origin")).value_or(QString())
                     + QLatin1Char(')'),
                 kCategory);
    return HttpResponse::jsonError(403, QStringLiteral("Acesso negado"),
                                   QStringLiteral("Esta rota aceita apenas mensagens de outros nós do cluster; "
                                                  "requisições de páginas web (com cabeçalho Origin) são recusadas"));
}

// The body as a JSON object; an empty body is an empty object.
json bodyObject(const HttpRequest& request)
{
    if (request.body.isEmpty())
        return json::object();
    return bodydecoding::parseJsonObject(bodydecoding::decodeUtf8Strict(request.body));
}

// A text member: absent or null -> nullopt; any other kind is an error.
std::optional<QString> optionalText(const json& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::runtime_error(std::string("\"") + key + "\" deve ser texto (recebido: " + it->type_name() + ")");
    return QString::fromStdString(it->get<std::string>());
}

// Optional sign and decimal digits, surrounding white space allowed.
std::optional<qint64> parseDecimal(const QString& text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return std::nullopt;
    qsizetype i = (t[0] == QLatin1Char('+') || t[0] == QLatin1Char('-')) ? 1 : 0;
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

// An integer, or a text holding one; anything else (absent, a fraction, a number out of
// range, other kinds) is 0.
qint64 integerOrText(const json& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end())
        return 0;
    if (it->is_number_integer() && !it->is_number_unsigned())
        return it->get<qint64>();
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        return value <= std::uint64_t(std::numeric_limits<qint64>::max()) ? qint64(value) : 0;
    }
    if (it->is_string())
        return parseDecimal(QString::fromStdString(it->get<std::string>())).value_or(0);
    return 0;
}

// true, or a text that reads "true" in any letter case; everything else is false.
bool booleanOrText(const json& body, const char* key)
{
    const auto it = body.find(key);
    if (it == body.end())
        return false;
    if (it->is_boolean())
        return it->get<bool>();
    if (it->is_string())
        return QString::fromStdString(it->get<std::string>()).compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
    return false;
}

// Cluster key of this node: its default printer's address.
QString defaultPrinterKey()
{
    const auto& printer = PrinterService::instance().defaultPrinter();
    return printer ? printer->address : kUnknownPrinter;
}

// Detached: the request that caused it has already been answered.
QCoro::Task<> sendReciprocalHello(QString ip, int port, QByteArray body)
{
    try {
        const PeerHttpResult result = co_await postJsonToPeer(ip, port, QString::fromLatin1(clusterhello::path), body, std::nullopt);
        if (result.error)
            ErrorLogger::logError(kCategory, result.error, QStringLiteral("cluster_hello: erro ao enviar HELLO recíproco"));
    } catch (...) {
        ErrorLogger::logError(kCategory, exceptionText(std::current_exception()),
                              QStringLiteral("cluster_hello: erro ao enviar HELLO recíproco"));
    }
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
        port = parseDecimal(QString::fromStdString(value.get<std::string>()));
    else
        port = parseDecimal(jsonText(value));
    if (!port || *port > 65535)
        return 0;
    return int(*port);
}

// Detached: one notification to one peer.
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

} // namespace

// --- coordinators

const Coordinator* HttpApiServer::coordinator(const QString& printerKey) const
{
    const auto it = _coordinators.find(printerKey);
    return it == _coordinators.end() ? nullptr : it->second.get();
}

Coordinator& HttpApiServer::_createCoordinator(const QString& printerKey, bool hasPrinter)
{
    NodeSnapshot self;
    self.nodeId = clusterhello::localNodeId();
    self.printerKey = printerKey;
    self.priority = clusterhello::localPriority;
    self.hasPrinter = hasPrinter;
    self.latencyMs = clusterhello::localLatencyMs;
    self.lastSeen = _clusterClock->now();
    // Jobs the leader queue prints go to whatever printer is the default when they print.
    PrintFunction print = [](QByteArray bytes) { return PrinterService::instance().printData(std::move(bytes)); };
    auto created = std::make_unique<Coordinator>(std::move(print), std::move(self), *_clusterClock);
    created->start();
    Coordinator& ref = *created;
    _coordinators.emplace(printerKey, std::move(created));
    return ref;
}

Coordinator& HttpApiServer::_getOrCreateCoordinator(const QString& printerKey)
{
    if (const auto it = _coordinators.find(printerKey); it != _coordinators.end())
        return *it->second;
    const auto& printer = PrinterService::instance().defaultPrinter();
    return _createCoordinator(printerKey, printer && printer->address == printerKey);
}

Coordinator& HttpApiServer::_getCoordinatorForDefaultPrinter()
{
    const QString key = defaultPrinterKey();
    if (const auto it = _coordinators.find(key); it != _coordinators.end())
        return *it->second;
    return _createCoordinator(key, PrinterService::instance().defaultPrinter().has_value());
}

// --- "/cluster/hello"

QCoro::Task<HttpResponse> HttpApiServer::_handleClusterHello(HttpRequest& request)
{
    if (std::optional<HttpResponse> refused = refuseBrowserRequest(request))
        co_return *refused;
    std::exception_ptr failure;
    try {
        const json body = bodyObject(request);
        // The command line may have changed the default printer since the last request.
        PrinterService::instance().reloadFromStore();

        const QString printerKey = optionalText(body, "printerKey").value_or(defaultPrinterKey());
        const QString nodeId = optionalText(body, "nodeId").value_or(QStringLiteral("unknown-node"));
        NodeSnapshot snapshot;
        snapshot.nodeId = nodeId;
        snapshot.printerKey = printerKey;
        snapshot.priority = integerOrText(body, "priority");
        snapshot.hasPrinter = booleanOrText(body, "hasPrinter");
        snapshot.latencyMs = integerOrText(body, "latencyMs");
        snapshot.lastSeen = _clusterClock->now();

        Coordinator& coordinator = _getOrCreateCoordinator(printerKey);
        coordinator.onHello(snapshot);

        json info = json::object();
        for (const char* key : {"ip", "hostname", "os", "appVersion"})
            if (const auto it = body.find(key); it != body.end())
                info[key] = *it;
        if (const auto extras = body.find("extras"); extras != body.end() && extras->is_object())
            for (const auto& [key, value] : extras->items())
                info[key] = value;
        json& known = _peerInfo[printerKey][nodeId];
        if (!info.contains("apiPort") && known.is_object() && known.contains("apiPort")) {
            // A reciprocal hello does not say where the peer's API listens (its "ip" is the
            // peer's bind address, 0.0.0.0): keep what the peer's own hellos said, so that
            // removals still reach it.
            if (known.contains("ip"))
                info["ip"] = known["ip"];
            info["apiPort"] = known["apiPort"];
        }
        known = std::move(info);

        json answer;
        answer["status"] = "ok";
        answer["message"] = "Peer registrado";
        answer["printerKey"] = printerKey.toStdString();
        answer["nodeId"] = nodeId.toStdString();
        HttpResponse response = HttpResponse::json(200, answer);

        const QString senderIp = optionalText(body, "senderIp").value_or(QString()).trimmed();
        const qint64 senderPort = integerOrText(body, "senderPort");
        // Our own bound address is 0.0.0.0 or 127.0.0.1, so the hello sent back is never
        // answered again: one round trip.
        if (!senderIp.isEmpty() && senderIp != QLatin1String("0.0.0.0") && senderIp != QLatin1String("127.0.0.1") && senderPort > 0) {
            const NodeSnapshot& self = coordinator.self();
            json hello;
            hello["nodeId"] = self.nodeId.toStdString();
            hello["priority"] = self.priority;
            hello["hasPrinter"] = self.hasPrinter;
            hello["latencyMs"] = self.latencyMs;
            hello["printerKey"] = printerKey.toStdString();
            hello["senderIp"] = _boundAddress.toStdString();
            hello["senderPort"] = _port;
            json extras;
            extras["ip"] = _boundAddress.toStdString();
            extras["hostname"] = QHostInfo::localHostName().toStdString();
            extras["os"] = "windows";
            extras["appVersion"] = clusterhello::appVersion;
            hello["extras"] = std::move(extras);
            sendReciprocalHello(senderIp, int(std::min<qint64>(senderPort, 65536)), QByteArray::fromStdString(hello.dump()));
        }
        co_return response;
    } catch (...) {
        failure = std::current_exception();
    }
    const QString error = exceptionText(failure);
    AppLogger::e(QStringLiteral("cluster_hello: erro ao registrar peer"), error, kCategory);
    co_return HttpResponse::jsonError(500, QStringLiteral("Falha ao registrar peer"), error);
}

// --- "/cluster/printer-removed" and the broadcast that reaches it

QCoro::Task<void> HttpApiServer::broadcastPrinterRemoval(QString address)
{
    try {
        AppLogger::i(QStringLiteral("[P2P] Iniciando broadcast de remoção para peers: ") + address, kSyncCategory);
        // Every peer of every cluster this node knows, not only the removed printer's.
        QList<RemovalTarget> targets;
        for (const auto& [printerKey, nodes] : _peerInfo) {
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
                targets.append({QString::fromStdString(ip->get<std::string>()), port, nodeId, printerKey});
            }
        }
        if (targets.isEmpty()) {
            AppLogger::i(QStringLiteral("[P2P] Nenhum peer conhecido para broadcast"), kSyncCategory);
            co_return;
        }
        AppLogger::i(QStringLiteral("[P2P] Enviando notificação para %1 peer(s)").arg(targets.size()), kSyncCategory);
        for (const RemovalTarget& target : targets)
            sendPrinterRemoved(target, address);
    } catch (...) {
        ErrorLogger::logError(kSyncCategory, exceptionText(std::current_exception()),
                              QStringLiteral("Erro no broadcast de remoção de impressora"));
    }
}

QCoro::Task<HttpResponse> HttpApiServer::_handleClusterPrinterRemoved(HttpRequest& request)
{
    if (std::optional<HttpResponse> refused = refuseBrowserRequest(request))
        co_return *refused;
    std::exception_ptr failure;
    try {
        const json body = bodyObject(request);
        const std::optional<QString> address = optionalText(body, "address");
        if (address && !address->isEmpty()) {
            AppLogger::i(QStringLiteral("[P2P] Recebida notificação de remoção de impressora: ") + *address, kSyncCategory);
            co_await PeerCoordinatorSync::instance().handlePrinterRemovedFromPeer(*address);
            json answer;
            answer["status"] = "ok";
            answer["message"] = "Printer removal processed";
            answer["address"] = address->toStdString();
            co_return HttpResponse::json(200, answer);
        }
        json missing;
        missing["error"] = "Missing printer address";
        co_return HttpResponse::json(400, missing);
    } catch (...) {
        failure = std::current_exception();
    }
    ErrorLogger::logError(kSyncCategory, exceptionText(failure), QStringLiteral("Erro ao processar cluster/printer-removed"));
    json internal;
    internal["error"] = "Internal server error";
    co_return HttpResponse::json(500, internal);
}

// --- "/cluster/status"

nlohmann::ordered_json HttpApiServer::getClusterStatus()
{
    PrinterService::instance().reloadFromStore();
    Coordinator& coordinator = _getCoordinatorForDefaultPrinter();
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

    const auto infoForKey = _peerInfo.find(self.printerKey);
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
        if (infoForKey != _peerInfo.end()) {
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

QCoro::Task<HttpResponse> HttpApiServer::_handleClusterStatus(HttpRequest&)
{
    co_return HttpResponse::json(200, getClusterStatus());
}
