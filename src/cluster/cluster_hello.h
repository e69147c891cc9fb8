#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

// What this node says about itself in the hellos its mDNS side sends.
struct HelloOrigin {
    QString hostName;
    std::optional<QString> ownIpv4;
    int apiPort = 0;
    std::optional<QString> printerKey;
};

namespace clusterhello {

inline constexpr const char* path = "/cluster/hello";
inline constexpr std::chrono::milliseconds timeout{800};
// Version the node announces to its peers.
inline constexpr const char* appVersion = "v1.0.2";
// Fixed values of the local node's snapshot.
inline constexpr qint64 localPriority = 10;
inline constexpr qint64 localLatencyMs = 50;
// How the local node is named in its cluster.
QString localNodeId(const QString& hostName);
// "host-" + this machine's host name.
QString localNodeId();

// The hello of the mDNS side: "nodeId", "priority", "hasPrinter", "latencyMs", then
// "senderIp" (own IPv4, when known and not 0.0.0.0), "senderPort" (API port, when > 0),
// "printerKey" (when known) and "extras" ("ip", "hostname", "os", "appVersion", "apiPort").
nlohmann::ordered_json buildMdnsHello(const HelloOrigin& origin);

// POSTs the hello to address:port with an 800 ms limit; true for a 2xx answer. A failure
// to get any answer goes to the error log ("Erro ao enviar hello para <address>:<port>").
QCoro::Task<bool> sendHello(QString address, int port, QByteArray body);

// A sender for MdnsCoordinatorService::setHelloSender: each call builds the hello from
// `origin()` (read at send time) and sends it with sendHello.
std::function<QCoro::Task<bool>(QString address, int port)> makeHelloSender(std::function<HelloOrigin()> origin);

} // namespace clusterhello
