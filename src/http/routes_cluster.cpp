// Cluster routes: hellos from peers, printer removals announced by peers, and the cluster
// status. The state they read and change is the process's cluster node.
#include "http/http_api_server.h"
#include "logging/exception_text.h"

#include "cluster/cluster_hello.h"
#include "cluster/cluster_node.h"
#include "cluster/cluster_trust.h"
#include "cluster/peer_coordinator_sync.h"
#include "cluster/peer_http_client.h"
#include "http/body_decoding.h"
#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/timestamp.h"
#include "printers/printer_service.h"

#include <QDateTime>
#include <QHostInfo>

#include <exception>
#include <limits>
#include <stdexcept>

namespace {

const QString kCategory = QStringLiteral("http_api");
const QString kSyncCategory = QStringLiteral("p2p_sync");

using json = nlohmann::ordered_json;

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

// The client's IP address as the connection saw it.
QString peerAddressOf(const HttpRequest& request)
{
    return request.context.value(QStringLiteral("peerAddress")).toString();
}

// With a cluster secret set on this node, hellos and removals must carry a valid signature
// no older than 30 s: anyone on the network can reach these routes, and a forged hello can
// take the leadership of a printer's cluster (and silence its printing) or remove a printer.
// Without a secret nothing is checked, as for nodes that know nothing of it.
std::optional<HttpResponse> refuseUnsigned(const HttpRequest& request)
{
    const QByteArray secret = clustertrust::configuredSecret();
    if (secret.isEmpty())
        return std::nullopt;
    const clustertrust::Verdict verdict =
        clustertrust::verify(secret, request.method.toUtf8(), request.path.toUtf8(),
                             request.header(QString::fromLatin1(clustertrust::timestampHeader)),
                             request.header(QString::fromLatin1(clustertrust::signatureHeader)), request.body, QDateTime::currentMSecsSinceEpoch());
    if (verdict == clustertrust::Verdict::accepted)
        return std::nullopt;
    const QString reason = clustertrust::refusalText(verdict);
    AppLogger::w(QLatin1Char('[') + request.reqId() + QStringLiteral("] ") + request.path + QStringLiteral(": ") + reason
                     + QStringLiteral(" (cliente ") + peerAddressOf(request) + QLatin1Char(')'),
                 kCategory);
    QString message = reason;
    message[0] = message[0].toUpper();
    return HttpResponse::jsonError(403, QStringLiteral("Acesso negado"), message);
}

// Cluster messages are a few hundred bytes; a body far beyond that is not a peer's.
constexpr qsizetype kMaxClusterBody = 64 * 1024;

std::optional<HttpResponse> refuseLargeBody(const HttpRequest& request)
{
    if (request.body.size() <= kMaxClusterBody)
        return std::nullopt;
    AppLogger::w(QLatin1Char('[') + request.reqId() + QStringLiteral("] ") + request.path
                     + QStringLiteral(": corpo de %1 bytes recusado (cliente %2)").arg(request.body.size()).arg(peerAddressOf(request)),
                 kCategory);
    return HttpResponse::jsonError(413, QStringLiteral("Mensagem grande demais"),
                                   QStringLiteral("Mensagens do cluster têm no máximo %1 KB").arg(kMaxClusterBody / 1024));
}

// The body as a JSON object; an empty body is an empty object.
json bodyObject(const HttpRequest& request)
{
    if (request.body.isEmpty())
        return json::object();
    return bodydecoding::parseJsonObject(QByteArrayView(request.body));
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
        return ClusterNode::parseDecimal(QString::fromStdString(it->get<std::string>())).value_or(0);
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

} // namespace

// --- "/cluster/hello"

QCoro::Task<HttpResponse> HttpApiServer::_handleClusterHello(HttpRequest& request)
{
    if (std::optional<HttpResponse> refused = refuseBrowserRequest(request))
        co_return *refused;
    if (std::optional<HttpResponse> refused = refuseLargeBody(request))
        co_return *refused;
    if (std::optional<HttpResponse> refused = refuseUnsigned(request))
        co_return *refused;
    // Past refuseUnsigned, a node with a secret has checked the signature.
    const bool signedMessage = !clustertrust::configuredSecret().isEmpty();
    std::exception_ptr failure;
    try {
        const json body = bodyObject(request);
        // The command line may have changed the default printer since the last request.
        PrinterService::instance().reloadFromStore();

        ClusterNode& node = _cluster();
        const QString printerKey = optionalText(body, "printerKey").value_or(ClusterNode::defaultPrinterKey());
        const QString nodeId = optionalText(body, "nodeId").value_or(QStringLiteral("unknown-node"));
        if (nodeId.size() > 256 || printerKey.size() > 1024)
            co_return HttpResponse::jsonError(400, QStringLiteral("Hello inválido"),
                                              QStringLiteral("\"nodeId\" tem no máximo 256 caracteres e \"printerKey\" no máximo 1024"));
        if (!node.admitsPrinterKey(printerKey)) {
            HttpResponse full = HttpResponse::jsonError(
                503, QStringLiteral("Limite de clusters atingido"),
                QStringLiteral("Este nó já acompanha %1 clusters de outras impressoras; tente novamente mais tarde").arg(ClusterNode::maxCoordinators()));
            full.headers.set(QStringLiteral("Retry-After"), QString::number(PeerRegistry::peerTimeout.count() / 1'000'000 + 5));
            co_return full;
        }
        NodeSnapshot snapshot;
        snapshot.nodeId = nodeId;
        snapshot.printerKey = printerKey;
        snapshot.priority = integerOrText(body, "priority");
        snapshot.hasPrinter = booleanOrText(body, "hasPrinter");
        snapshot.latencyMs = integerOrText(body, "latencyMs");
        snapshot.lastSeen = node.clock().now();

        json info = json::object();
        for (const char* key : {"ip", "hostname", "os", "appVersion"})
            if (const auto it = body.find(key); it != body.end())
                info[key] = *it;
        if (const auto extras = body.find("extras"); extras != body.end() && extras->is_object())
            for (const auto& [key, value] : extras->items())
                info[key] = value;
        if (info.size() > std::size_t(ClusterNode::maxPeerInfoKeys) || info.dump().size() > ClusterNode::maxPeerInfoBytes) {
            AppLogger::w(QStringLiteral("cluster_hello: informações do peer %1 passam do limite (cliente %2)").arg(nodeId.left(64), peerAddressOf(request)),
                         kCategory);
            co_return HttpResponse::jsonError(
                413, QStringLiteral("Informações do peer grandes demais"),
                QStringLiteral("As informações de um peer têm no máximo %1 campos e %2 bytes").arg(ClusterNode::maxPeerInfoKeys).arg(ClusterNode::maxPeerInfoBytes));
        }
        if (!node.helloMayComeFrom(printerKey, nodeId, peerAddressOf(request), signedMessage)) {
            AppLogger::w(QStringLiteral("cluster_hello: %1 já fala de outro endereço; hello de %2 recusado").arg(nodeId.left(64), peerAddressOf(request)),
                         kCategory);
            co_return HttpResponse::jsonError(409, QStringLiteral("Peer registrado em outro endereço"),
                                              QStringLiteral("Este nó já está ativo em outro endereço; hellos sem assinatura não mudam o endereço de um peer ativo"));
        }
        const Coordinator& coordinator = node.registerHello(snapshot, std::move(info), peerAddressOf(request));

        json answer;
        answer["status"] = "ok";
        answer["message"] = "Peer registrado";
        answer["printerKey"] = printerKey.toStdString();
        answer["nodeId"] = nodeId.toStdString();
        HttpResponse response = HttpResponse::json(200, answer);

        const QString senderIp = optionalText(body, "senderIp").value_or(QString()).trimmed();
        const qint64 senderPort = integerOrText(body, "senderPort");
        // Our own bound address is 0.0.0.0 or 127.0.0.1, so the hello sent back is never
        // answered again: one round trip. It goes to the address the hello came from: an
        // address named in the body would let anyone point this node's requests (with its
        // host name) at any host and port.
        if (!senderIp.isEmpty() && senderIp != QLatin1String("0.0.0.0") && senderIp != QLatin1String("127.0.0.1") && senderPort > 0
            && !peerAddressOf(request).isEmpty()) {
            const NodeSnapshot& self = coordinator.self();
            json hello;
            hello["nodeId"] = self.nodeId.toStdString();
            hello["priority"] = self.priority;
            hello["hasPrinter"] = self.hasPrinter;
            hello["latencyMs"] = self.latencyMs;
            hello["printerKey"] = printerKey.toStdString();
            hello["senderIp"] = m_boundAddress.toStdString();
            hello["senderPort"] = m_port;
            json extras;
            extras["ip"] = m_boundAddress.toStdString();
            extras["hostname"] = QHostInfo::localHostName().toStdString();
            extras["os"] = "windows";
            extras["appVersion"] = clusterhello::appVersion;
            hello["extras"] = std::move(extras);
            CrashGuard::detach(sendReciprocalHello(peerAddressOf(request), int(std::min<qint64>(senderPort, 65536)),
                                                   QByteArray::fromStdString(hello.dump())),
                               QStringLiteral("cluster_hello_reply"));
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

QCoro::Task<HttpResponse> HttpApiServer::_handleClusterPrinterRemoved(HttpRequest& request)
{
    if (std::optional<HttpResponse> refused = refuseBrowserRequest(request))
        co_return *refused;
    if (std::optional<HttpResponse> refused = refuseLargeBody(request))
        co_return *refused;
    if (std::optional<HttpResponse> refused = refuseUnsigned(request))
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
    return _cluster().status();
}

QCoro::Task<HttpResponse> HttpApiServer::_handleClusterStatus(HttpRequest&)
{
    co_return HttpResponse::json(200, getClusterStatus());
}
