#include "cluster/cluster_hello.h"

#include "cluster/peer_http_client.h"
#include "logging/error_logger.h"

#include <QHostInfo>

namespace clusterhello {

QString localNodeId(const QString& hostName)
{
    return QStringLiteral("host-") + hostName;
}

QString localNodeId()
{
    return localNodeId(QHostInfo::localHostName());
}

nlohmann::ordered_json buildMdnsHello(const HelloOrigin& origin)
{
    const bool knownIp = origin.ownIpv4 && !origin.ownIpv4->isEmpty() && *origin.ownIpv4 != QLatin1String("0.0.0.0");
    nlohmann::ordered_json hello;
    hello["nodeId"] = localNodeId(origin.hostName).toStdString();
    hello["priority"] = localPriority;
    hello["hasPrinter"] = true;
    hello["latencyMs"] = localLatencyMs;
    if (knownIp)
        hello["senderIp"] = origin.ownIpv4->toStdString();
    if (origin.apiPort > 0)
        hello["senderPort"] = origin.apiPort;
    if (origin.printerKey && !origin.printerKey->isEmpty())
        hello["printerKey"] = origin.printerKey->toStdString();
    nlohmann::ordered_json extras = nlohmann::ordered_json::object();
    if (knownIp)
        extras["ip"] = origin.ownIpv4->toStdString();
    extras["hostname"] = origin.hostName.toStdString();
    extras["os"] = "windows";
    extras["appVersion"] = appVersion;
    if (origin.apiPort > 0)
        extras["apiPort"] = origin.apiPort;
    hello["extras"] = std::move(extras);
    return hello;
}

QCoro::Task<bool> sendHello(QString address, int port, QByteArray body)
{
    const PeerHttpResult result = co_await postJsonToPeer(address, port, QString::fromLatin1(path), body, timeout);
    if (result.error)
        ErrorLogger::logError(QStringLiteral("mdns"), result.error,
                              QStringLiteral("Erro ao enviar hello para %1:%2").arg(address).arg(port));
    co_return result.isSuccess();
}

std::function<QCoro::Task<bool>(QString, int)> makeHelloSender(std::function<HelloOrigin()> origin)
{
    return [origin = std::move(origin)](QString address, int port) -> QCoro::Task<bool> {
        // Built before the first wait: the caller may drop this function meanwhile.
        const QByteArray body = QByteArray::fromStdString(buildMdnsHello(origin()).dump());
        return sendHello(std::move(address), port, body);
    };
}

} // namespace clusterhello
