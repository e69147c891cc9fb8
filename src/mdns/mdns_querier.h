#pragma once

#include "mdns/dns_message.h"
#include "mdns/mdns_cache.h"
#include "mdns/mdns_transport.h"

#include <QObject>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

// mDNS client: sends standard multicast questions from the shared port 5353 and keeps
// every record heard in a cache. Lookups answer from the cache when it already holds the
// records (answers usually carry the SRV and A records as additional data) and otherwise
// collect answers until their time-out.
class MdnsQuerier : public QObject {
    Q_OBJECT
public:
    explicit MdnsQuerier(QObject* parent = nullptr);
    ~MdnsQuerier() override;

    bool start(QString* error = nullptr);
    void stop();
    bool isRunning() const { return m_transport.isOpen(); }

    // Records of `type` for `name` ("_pdl-datastream._tcp.local" and the like). Cached
    // records come back at once; otherwise the question is asked (and repeated every
    // second) and every distinct answer heard until `timeout` is returned. Empty when
    // nothing answered or the querier is not running.
    QCoro::Task<QList<DnsRecord>> lookup(quint16 type, DnsName name, std::chrono::milliseconds timeout = defaultLookupTimeout);
    QCoro::Task<QList<DnsRecord>> lookup(quint16 type, QString name, std::chrono::milliseconds timeout = defaultLookupTimeout);

    // Sends one query (no waiting); known answers let responders skip what we hold.
    void query(const QList<DnsQuestion>& questions, const QList<DnsRecord>& knownAnswers = {});
    QList<DnsRecord> cached(const DnsName& name, quint16 type) const;
    QList<DnsRecord> knownAnswers(const DnsName& name, quint16 type) const;

    static constexpr std::chrono::milliseconds defaultLookupTimeout{3000};

signals:
    // Records were added, refreshed or expired.
    void cacheChanged();

private:
    struct Pending {
        DnsName name;
        quint16 type = 0;
        QList<DnsRecord> results;
    };

    void _onMessage(const DnsMessage& message, const MdnsPacketInfo& info);
    void _scheduleExpiry();
    void _expire();

    MdnsTransport m_transport;
    MdnsRecordCache m_cache;
    QTimer m_expiryTimer;
    QList<std::shared_ptr<Pending>> m_pending;
};
