#pragma once

#include "mdns/mdns_querier.h"

#include <QHostAddress>
#include <QMetaType>
#include <QObject>
#include <QTimer>

// One resolved DNS-SD service instance.
struct MdnsServiceInfo {
    QString name;                  // instance label, e.g. "bv-recepcao"
    QString type;                  // e.g. "_brevindo._tcp"
    QString host;                  // SRV target, e.g. "bv-recepcao.local"
    quint16 port = 0;              // 0 when unknown
    QList<QHostAddress> addresses; // IPv4 first, then IPv6
    QList<QByteArray> txt;

    bool operator==(const MdnsServiceInfo&) const = default;
};
Q_DECLARE_METATYPE(MdnsServiceInfo)

// Browses one service type and resolves every instance (PTR -> SRV/TXT -> A/AAAA),
// reporting an instance when it is first resolved and again whenever its port, host or
// addresses change, and its removal when its PTR record is withdrawn or expires.
// Questions are repeated at growing intervals (1 s doubling up to 60 s).
class MdnsBrowser : public QObject {
    Q_OBJECT
public:
    explicit MdnsBrowser(QObject* parent = nullptr);
    ~MdnsBrowser() override;

    // serviceType like "_brevindo._tcp"; false (with the reason) when the socket cannot open.
    bool start(const QString& serviceType, QString* error = nullptr);
    void stop();
    bool isRunning() const { return m_querier.isRunning(); }
    // The instances resolved now.
    QList<MdnsServiceInfo> services() const;

    static constexpr int maxQueryIntervalMs = 60'000;

signals:
    void serviceFound(const MdnsServiceInfo& service);
    void serviceRemoved(const QString& name);

private:
    struct Instance {
        DnsName fqdn;
        bool reported = false;
        MdnsServiceInfo info;
        int resolveAttempts = 0;
    };

    void _evaluate();
    void _periodicQuery();
    void _resolveQuery();
    QList<DnsQuestion> _resolutionQuestions(bool includeRefresh);
    std::optional<MdnsServiceInfo> _resolve(const Instance& instance) const;

    MdnsQuerier m_querier;
    DnsName m_typeFqdn;
    QString m_serviceType;
    QTimer m_periodicTimer;
    QTimer m_resolveTimer;
    int m_intervalMs = 1000;
    QList<Instance> m_instances;
};
