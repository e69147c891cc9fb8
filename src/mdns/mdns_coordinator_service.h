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

    void setHelloSender(HelloSender sender) { helloSender_ = std::move(sender); }
    // Tests replace where the host name and the own IPv4 address come from.
    void setHostNameProvider(std::function<QString()> provider) { hostNameProvider_ = std::move(provider); }
    void setOwnIpv4Provider(std::function<std::optional<QString>()> provider) { ownIpv4Provider_ = std::move(provider); }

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

    bool isRunning() const { return running_; }
    // The instance name in use: the sanitised name, or its renamed form after a conflict.
    QString serviceName() const;
    QString hostName() const { return hostName_; }
    int apiPort() const { return apiPort_; }
    std::optional<QString> printerKey() const { return printerKey_; }
    std::optional<QString> ownIpv4() const { return ownIpv4_; }
    QStringList knownPeers() const { return knownPeers_; }
    std::optional<int> lastGoodPort(const QString& address) const;
    std::optional<ClusterTime> nextAttempt(const QString& address) const;
    bool isInFlight(const QString& address) const { return inFlight_.contains(address); }
    const MdnsResponder* registration() const { return registration_.get(); }
    const MdnsBrowser* discovery() const { return discovery_.get(); }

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

    ClusterClock& clock_;
    HelloSender helloSender_;
    std::function<QString()> hostNameProvider_;
    std::function<std::optional<QString>()> ownIpv4Provider_;

    std::unique_ptr<MdnsResponder> registration_;
    std::unique_ptr<MdnsBrowser> discovery_;
    std::unique_ptr<ClusterTimer> broadcastTimer_;
    bool running_ = false;
    QString hostName_;
    QString sanitizedName_;
    int apiPort_ = 0;
    std::optional<QString> printerKey_;
    std::optional<QString> ownIpv4_;
    QStringList knownPeers_;
    QHash<QString, int> lastGoodPort_;
    QSet<QString> inFlight_;
    QHash<QString, ClusterTime> nextAttempt_;
};
