#pragma once

#include "cluster/cluster_clock.h"
#include "mdns/mdns_browser.h"
#include "mdns/mdns_responder.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// One hello attempt to a peer's HTTP API at address:port; completes with true when the
// peer answered with a 2xx status. The service owns who is tried, when and on which
// ports; the sender owns the message and the HTTP exchange.
using HelloSender = std::function<QCoro::Task<bool>(QString address, int port)>;

// "bv-" + host name made safe for an mDNS instance label: characters outside A-Z, a-z,
// 0-9 and "-" become "-", leading and trailing dashes go, and at most 15 characters stay.
QString sanitizeMdnsServiceName(const QString& name);

// Announces this node's API as "_brevindo._tcp", browses for the other nodes, and keeps
// every peer address it learns in the known-peers set, trying a hello to each every 3 s
// with back-off (5 s after an answered hello, 15 s after a round where no port answered).
class MdnsCoordinatorService : public QObject {
    Q_OBJECT
public:
    static inline const QString serviceType = QStringLiteral("_brevindo._tcp");
    static constexpr std::chrono::milliseconds broadcastInterval{3000};
    static constexpr std::chrono::milliseconds retryAfterSuccess{5000};
    static constexpr std::chrono::milliseconds retryAfterFailure{15000};

    explicit MdnsCoordinatorService(ClusterClock& clock = ClusterClock::system(), QObject* parent = nullptr);
    ~MdnsCoordinatorService() override;

    void setHelloSender(HelloSender sender) { m_helloSender = std::move(sender); }
    // Tests replace where the host name and the own IPv4 address come from.
    void setHostNameProvider(std::function<QString()> provider) { m_hostNameProvider = std::move(provider); }
    void setOwnIpv4Provider(std::function<std::optional<QString>()> provider) { m_ownIpv4Provider = std::move(provider); }

    // Registers the service, starts browsing, finds the own IPv4 address and starts the
    // hello timer. Each failing step is logged and the others still run.
    QCoro::Task<> start(int apiPort, std::optional<QString> printerKey);
    // Withdraws the registration (goodbye packets), stops browsing and the timer and
    // forgets the known peers; the port and back-off memories stay.
    QCoro::Task<> stop();

    // The node's cluster moved to another printer (its default printer changed): hellos
    // from now on name `printerKey`, and every known peer hears one at once instead of at
    // its next back-off time, so that the peers file this node under the new cluster
    // within moments. Nothing changes when the key is the same.
    void setPrinterKey(std::optional<QString> printerKey);

    bool isRunning() const { return m_running; }
    // The instance name in use: the sanitised name, or its renamed form after a conflict.
    QString serviceName() const;
    QString hostName() const { return m_hostName; }
    int apiPort() const { return m_apiPort; }
    std::optional<QString> printerKey() const { return m_printerKey; }
    std::optional<QString> ownIpv4() const { return m_ownIpv4; }
    QStringList knownPeers() const { return m_knownPeers; }
    std::optional<int> lastGoodPort(const QString& address) const;
    std::optional<ClusterTime> nextAttempt(const QString& address) const;
    bool isInFlight(const QString& address) const { return m_inFlight.contains(address); }
    const MdnsResponder* registration() const { return m_registration.get(); }
    const MdnsBrowser* discovery() const { return m_discovery.get(); }

    // The first IPv4 address of the first non-loopback interface that is up and has one.
    static std::optional<QString> firstNonLoopbackIpv4();

signals:
    // A new address joined the known peers.
    void peerDiscovered(const QString& address);

private:
    static QString _sanitizeServiceName(const QString& name) { return sanitizeMdnsServiceName(name); }
    void _onServiceFound(const MdnsServiceInfo& service);
    void _onRenamed();
    void _launchAttempt(const QString& address, const QList<int>& ports);
    QCoro::Task<> _broadcastHelloToKnownPeers();
    QCoro::Task<> _attemptHelloWithBackoff(QString address, QList<int> ports);
    QCoro::Task<std::optional<int>> _sendHelloWithFallback(QString address, QList<int> ports);
    QCoro::Task<bool> _tryHello(QString address, int port);
    static QList<int> _portList(std::optional<int> first);

    ClusterClock& m_clock;
    HelloSender m_helloSender;
    std::function<QString()> m_hostNameProvider;
    std::function<std::optional<QString>()> m_ownIpv4Provider;

    std::unique_ptr<MdnsResponder> m_registration;
    std::unique_ptr<MdnsBrowser> m_discovery;
    std::unique_ptr<ClusterTimer> m_broadcastTimer;
    bool m_running = false;
    QString m_hostName;
    QString m_sanitizedName;
    int m_apiPort = 0;
    std::optional<QString> m_printerKey;
    std::optional<QString> m_ownIpv4;
    QStringList m_knownPeers;
    QHash<QString, int> m_lastGoodPort;
    QSet<QString> m_inFlight;
    QHash<QString, ClusterTime> m_nextAttempt;
};
