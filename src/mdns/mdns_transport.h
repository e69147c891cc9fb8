#pragma once

#include "mdns/dns_message.h"

#include <QHostAddress>
#include <QList>
#include <QNetworkInterface>
#include <QObject>
#include <QTimer>
#include <QUdpSocket>

#include <functional>

// A multicast-capable interface the transport listens on, with its IPv4 addresses.
struct MdnsInterface {
    int index = 0;
    QString name;
    QList<QHostAddress> ipv4;
    bool loopback = false;
};

// Where a received message came from.
struct MdnsPacketInfo {
    QHostAddress sender;
    quint16 senderPort = 0;
    int interfaceIndex = 0; // 0 when the system did not say
};

// The mDNS socket: UDP 5353 shared with any other responder on the machine, member of
// 224.0.0.251 on every multicast-capable IPv4 interface, multicast loopback on (so that
// programs on the same machine hear each other). Interfaces that appear later are picked
// up by a periodic rescan.
class MdnsTransport : public QObject {
    Q_OBJECT
public:
    using Receiver = std::function<void(const DnsMessage&, const MdnsPacketInfo&)>;

    static const QHostAddress& group();
    static constexpr quint16 port = 5353;

    explicit MdnsTransport(QObject* parent = nullptr);
    ~MdnsTransport() override;

    // Binds and joins the group; false (with the reason) when the socket cannot be bound.
    bool open(QString* error = nullptr);
    void close();
    bool isOpen() const;

    void setReceiver(Receiver receiver) { m_receiver = std::move(receiver); }
    // Called after a rescan added or dropped interfaces.
    void setInterfacesChanged(std::function<void()> callback) { m_interfacesChanged = std::move(callback); }

    const QList<MdnsInterface>& interfaces() const { return m_interfaces; }
    const MdnsInterface* interfaceByIndex(int index) const;

    // To the group on one interface, or on every joined interface when index is 0.
    void sendMulticast(const DnsMessage& message, int interfaceIndex = 0);
    void sendUnicast(const DnsMessage& message, const QHostAddress& to, quint16 toPort);

    // The interfaces a transport would use now (up, running, multicast, with IPv4).
    static QList<MdnsInterface> multicastInterfaces();

private:
    void _readPending();
    void _rescan();
    void _join(const QList<MdnsInterface>& candidates);

    QUdpSocket m_socket;
    QTimer m_rescanTimer;
    QList<MdnsInterface> m_interfaces;
    Receiver m_receiver;
    std::function<void()> m_interfacesChanged;
};
