#pragma once

#include "mdns/dns_message.h"
#include "mdns/mdns_transport.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

// One DNS-SD service to publish.
struct MdnsServiceRegistration {
    QString instanceName;      // e.g. "bv-recepcao"
    QString serviceType;       // e.g. "_brevindo._tcp"
    quint16 port = 0;
    QList<QByteArray> txt;     // empty: an empty TXT record
    QString hostLabel;         // host name label under ".local"; empty: derived from the instance name
};

// Publishes one service on the local link: probes its names (renaming on conflict as
// "name (2)", "name (3)" …), announces PTR, SRV, TXT and A records, answers standard and
// legacy-unicast queries, and says goodbye (TTL 0) when unregistered. The host name it
// announces is its own ("<label>.local"), so it never contends with the machine's name.
class MdnsResponder : public QObject {
    Q_OBJECT
public:
    enum class State { idle, probing, announcing, established };

    explicit MdnsResponder(QObject* parent = nullptr);
    ~MdnsResponder() override;

    // Opens the mDNS socket and starts probing; false (with the reason) when the socket
    // cannot be opened or the registration is unusable. A running registration is
    // withdrawn first.
    bool registerService(const MdnsServiceRegistration& service, QString* error = nullptr);
    // Sends goodbye packets for an announced service, stops and closes the socket.
    void unregisterService();

    State state() const { return m_state; }
    bool isRegistered() const { return m_state == State::announcing || m_state == State::established; }
    // The instance name in use (after any conflict renaming).
    QString instanceName() const;
    DnsName instanceFqdn() const;
    DnsName hostFqdn() const;
    DnsName serviceTypeFqdn() const { return m_typeFqdn; }

    static QString hostLabelFor(const QString& instanceName);

    // Probing: three probes 250 ms apart; then three announcements, 1 s and 2 s apart.
    static constexpr int probeIntervalMs = 250;
    static constexpr int probeCount = 3;
    static constexpr int announceCount = 3;

    static constexpr quint32 hostRecordTtl = 120;  // SRV and A
    static constexpr quint32 otherRecordTtl = 4500; // PTR and TXT

signals:
    // The service is on the network under `instanceName` (emitted again after a rename).
    void registered(const QString& instanceName);
    void renamed(const QString& from, const QString& to);

private:
    void _onMessage(const DnsMessage& message, const MdnsPacketInfo& info);
    void _startProbing(int delayMs);
    void _probeStep();
    void _startAnnouncing();
    void _announceStep();
    void _onConflict();
    bool _isConflict(const DnsRecord& record) const;
    // -1: we lose the simultaneous-probe tie-break, 0: identical, 1: we win or no contest.
    // Compares a probe heard on `interfaceIndex` with what we probe on that same link.
    int _tieBreak(const DnsMessage& probe, int interfaceIndex) const;
    void _answer(const DnsMessage& query, const MdnsPacketInfo& info);
    void _sendRecords(quint32 ttlOverride, bool useOverride);

    QList<DnsRecord> _uniqueRecords(int interfaceIndex) const; // SRV, TXT, A
    QList<DnsRecord> _addressRecords(int interfaceIndex) const;
    DnsRecord _ptrRecord() const;
    DnsRecord _servicesRecord() const;
    DnsRecord _srvRecord() const;
    DnsRecord _txtRecord() const;
    QList<QHostAddress> _addresses(int interfaceIndex) const;

    MdnsTransport m_transport;
    QTimer m_stepTimer;
    State m_state = State::idle;
    MdnsServiceRegistration m_service;
    DnsName m_typeFqdn;
    int m_nameNumber = 1;
    int m_probesSent = 0;
    int m_announcementsSent = 0;
    int m_conflictsInWindow = 0;
    QElapsedTimer m_conflictWindow;
    // When each record (name/type/data key + interface) was last multicast.
    QHash<QByteArray, qint64> m_lastMulticast;
    QElapsedTimer m_clock;
};
