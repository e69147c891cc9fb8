#include "mdns/mdns_transport.h"

#include "logging/app_logger.h"

#include <QNetworkDatagram>
#include <QVariant>
#include <QPointer>

namespace {

const QString kCategory = QStringLiteral("mdns");
constexpr int kRescanMs = 15'000;

// Index-to-interface lookup used for joining, leaving and choosing the outgoing multicast
// interface.
QNetworkInterface qtInterface(int index)
{
    return QNetworkInterface::interfaceFromIndex(index);
}

} // namespace

const QHostAddress& MdnsTransport::group()
{
    static const QHostAddress address(QStringLiteral("224.0.0.251"));
    return address;
}

MdnsTransport::MdnsTransport(QObject* parent) : QObject(parent)
{
    // readyRead drives reading; the rescan timer is connected here but runs only between open and
    // close.
    connect(&m_socket, &QUdpSocket::readyRead, this, &MdnsTransport::_readPending);
    m_rescanTimer.setInterval(kRescanMs);
    connect(&m_rescanTimer, &QTimer::timeout, this, &MdnsTransport::_rescan);
}

MdnsTransport::~MdnsTransport()
{
    close();
}

// Interfaces must be up, running, multicast-capable and hold at least one IPv4 address; loopback
// qualifies too and is flagged.
QList<MdnsInterface> MdnsTransport::multicastInterfaces()
{
    QList<MdnsInterface> out;
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : all) {
        const auto flags = iface.flags();
        if (!(flags & QNetworkInterface::IsUp) || !(flags & QNetworkInterface::IsRunning) || !(flags & QNetworkInterface::CanMulticast))
            continue;
        MdnsInterface entry;
        entry.index = iface.index();
        entry.name = iface.name();
        entry.loopback = (flags & QNetworkInterface::IsLoopBack) != 0;
        for (const QNetworkAddressEntry& a : iface.addressEntries())
            if (a.ip().protocol() == QAbstractSocket::IPv4Protocol)
                entry.ipv4 << a.ip();
        if (!entry.ipv4.isEmpty())
            out << entry;
    }
    return out;
}

bool MdnsTransport::open(QString* error)
{
    // Idempotent: a second open keeps the existing binding and memberships.
    if (isOpen())
        return true;
    // Address sharing lets other mDNS software on the machine bind 5353 too; AnyIPv4 receives
    // group traffic from every interface.
    if (!m_socket.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        if (error)
            *error = m_socket.errorString();
        return false;
    }
    // Loopback makes our own packets come back to us, and the responder tells them apart by
    // identical data. TTL 255 is the multicast TTL mDNS uses.
    m_socket.setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(1));
    m_socket.setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(255));
    // With no usable interface open still succeeds; a later rescan can join one.
    m_interfaces.clear();
    _join(multicastInterfaces());
    if (m_interfaces.isEmpty())
        AppLogger::w(QStringLiteral("mDNS: nenhuma interface de rede com multicast disponível"), kCategory);
    m_rescanTimer.start();
    return true;
}

void MdnsTransport::close()
{
    m_rescanTimer.stop();
    // Memberships are left only on a socket that is bound or connected; the list is cleared either
    // way.
    if (m_socket.state() != QAbstractSocket::UnconnectedState) {
        for (const MdnsInterface& i : std::as_const(m_interfaces))
            m_socket.leaveMulticastGroup(group(), qtInterface(i.index));
        m_socket.close();
    }
    m_interfaces.clear();
}

bool MdnsTransport::isOpen() const
{
    return m_socket.state() == QAbstractSocket::BoundState;
}

// The pointer points into m_interfaces and stays valid only until the list changes in a rescan or
// close.
const MdnsInterface* MdnsTransport::interfaceByIndex(int index) const
{
    for (const MdnsInterface& i : m_interfaces)
        if (i.index == index)
            return &i;
    return nullptr;
}

void MdnsTransport::_join(const QList<MdnsInterface>& candidates)
{
    for (const MdnsInterface& c : candidates) {
        // Already-joined interfaces are skipped, so a rescan joins only new ones.
        if (interfaceByIndex(c.index))
            continue;
        if (!m_socket.joinMulticastGroup(group(), qtInterface(c.index))) {
            // Another socket of this process may have joined already; the membership is
            // per interface, so the datagrams still arrive.
            AppLogger::d(QStringLiteral("mDNS: joinMulticastGroup em %1: %2").arg(c.name, m_socket.errorString()), kCategory);
        }
        m_interfaces << c;
    }
}

// Does nothing once closed, even if a timeout is still queued.
void MdnsTransport::_rescan()
{
    if (!isOpen())
        return;
    const QList<MdnsInterface> now = multicastInterfaces();
    bool changed = false;
    // Refresh addresses of kept interfaces and drop vanished ones.
    for (int i = int(m_interfaces.size()) - 1; i >= 0; --i) {
        const auto it = std::find_if(now.begin(), now.end(), [&](const MdnsInterface& n) { return n.index == m_interfaces[i].index; });
        if (it == now.end()) {
            m_interfaces.removeAt(i);
            changed = true;
        } else if (it->ipv4 != m_interfaces[i].ipv4) {
            m_interfaces[i].ipv4 = it->ipv4;
            changed = true;
        }
    }
    // Additions are detected by size after _join, which appends only new interfaces. The callback
    // fires for removals, additions and address changes.
    const qsizetype before = m_interfaces.size();
    _join(now);
    changed = changed || m_interfaces.size() != before;
    if (changed && m_interfacesChanged)
        m_interfacesChanged();
}

void MdnsTransport::sendMulticast(const DnsMessage& message, int interfaceIndex)
{
    if (!isOpen())
        return;
    // Encoded once and reused for every interface.
    const QByteArray packet = message.encode();
    for (const MdnsInterface& i : std::as_const(m_interfaces)) {
        if (interfaceIndex != 0 && i.index != interfaceIndex)
            continue;
        // Selecting the interface before each write sends a separate copy per link; index 0 sends
        // on all joined links.
        m_socket.setMulticastInterface(qtInterface(i.index));
        if (m_socket.writeDatagram(packet, group(), port) < 0)
            AppLogger::d(QStringLiteral("mDNS: falha ao enviar em %1: %2").arg(i.name, m_socket.errorString()), kCategory);
    }
}

void MdnsTransport::sendUnicast(const DnsMessage& message, const QHostAddress& to, quint16 toPort)
{
    if (!isOpen())
        return;
    // Write failures are only logged; there is no retry.
    if (m_socket.writeDatagram(message.encode(), to, toPort) < 0)
        AppLogger::d(QStringLiteral("mDNS: falha ao responder para %1:%2: %3").arg(to.toString()).arg(toPort).arg(m_socket.errorString()),
                     kCategory);
}

void MdnsTransport::_readPending()
{
    // Drains every queued datagram, since one readyRead can cover several.
    while (m_socket.hasPendingDatagrams()) {
        // At most dns::maxMessageSize bytes are read per datagram.
        const QNetworkDatagram datagram = m_socket.receiveDatagram(dns::maxMessageSize);
        if (!datagram.isValid())
            continue;
        QString error;
        const std::optional<DnsMessage> message = DnsMessage::parse(datagram.data(), &error);
        if (!message) {
            AppLogger::d(QStringLiteral("mDNS: pacote inválido de %1: %2").arg(datagram.senderAddress().toString(), error), kCategory);
            continue;
        }
        // Without a receiver, messages are parsed and then dropped.
        if (!m_receiver)
            continue;
        MdnsPacketInfo info;
        info.sender = datagram.senderAddress();
        info.senderPort = quint16(datagram.senderPort());
        info.interfaceIndex = int(datagram.interfaceIndex());
        // Keep IPv4 senders comparable with the addresses of our interfaces.
        bool isV4 = false;
        // IPv4-mapped IPv6 senders become plain IPv4, so a sender compares equal with an interface
        // address.
        const quint32 v4 = info.sender.toIPv4Address(&isV4);
        if (isV4)
            info.sender = QHostAddress(v4);
        // The receiver may close this transport; stop reading if it did.
        const QPointer<MdnsTransport> guard(this);
        m_receiver(*message, info);
        // A receiver that destroyed the transport leaves the guard null, so no member is touched
        // afterwards.
        if (!guard || !isOpen())
            return;
    }
}
