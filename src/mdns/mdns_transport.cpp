#include "mdns/mdns_transport.h"

#include "logging/app_logger.h"

#include <QNetworkDatagram>
#include <QVariant>
#include <QPointer>

namespace {

const QString kCategory = QStringLiteral("mdns");
constexpr int kRescanMs = 15'000;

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
    connect(&socket_, &QUdpSocket::readyRead, this, &MdnsTransport::_readPending);
    rescanTimer_.setInterval(kRescanMs);
    connect(&rescanTimer_, &QTimer::timeout, this, &MdnsTransport::_rescan);
}

MdnsTransport::~MdnsTransport()
{
    close();
}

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
    if (isOpen())
        return true;
    if (!socket_.bind(QHostAddress::AnyIPv4, port, QAbstractSocket::ShareAddress | QAbstractSocket::ReuseAddressHint)) {
        if (error)
            *error = socket_.errorString();
        return false;
    }
    socket_.setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(1));
    socket_.setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(255));
    interfaces_.clear();
    _join(multicastInterfaces());
    if (interfaces_.isEmpty())
        AppLogger::w(QStringLiteral("mDNS: nenhuma interface de rede com multicast disponível"), kCategory);
    rescanTimer_.start();
    return true;
}

void MdnsTransport::close()
{
    rescanTimer_.stop();
    if (socket_.state() != QAbstractSocket::UnconnectedState) {
        for (const MdnsInterface& i : std::as_const(interfaces_))
            socket_.leaveMulticastGroup(group(), qtInterface(i.index));
        socket_.close();
    }
    interfaces_.clear();
}

bool MdnsTransport::isOpen() const
{
    return socket_.state() == QAbstractSocket::BoundState;
}

const MdnsInterface* MdnsTransport::interfaceByIndex(int index) const
{
    for (const MdnsInterface& i : interfaces_)
        if (i.index == index)
            return &i;
    return nullptr;
}

void MdnsTransport::_join(const QList<MdnsInterface>& candidates)
{
    for (const MdnsInterface& c : candidates) {
        if (interfaceByIndex(c.index))
            continue;
        if (!socket_.joinMulticastGroup(group(), qtInterface(c.index))) {
            // Another socket of this process may have joined already; the membership is
            // per interface, so the datagrams still arrive.
            AppLogger::d(QStringLiteral("mDNS: joinMulticastGroup em %1: %2").arg(c.name, socket_.errorString()), kCategory);
        }
        interfaces_ << c;
    }
}

void MdnsTransport::_rescan()
{
    if (!isOpen())
        return;
    const QList<MdnsInterface> now = multicastInterfaces();
    bool changed = false;
    // Refresh addresses of kept interfaces and drop vanished ones.
    for (int i = int(interfaces_.size()) - 1; i >= 0; --i) {
        const auto it = std::find_if(now.begin(), now.end(), [&](const MdnsInterface& n) { return n.index == interfaces_[i].index; });
        if (it == now.end()) {
            interfaces_.removeAt(i);
            changed = true;
        } else if (it->ipv4 != interfaces_[i].ipv4) {
            interfaces_[i].ipv4 = it->ipv4;
            changed = true;
        }
    }
    const qsizetype before = interfaces_.size();
    _join(now);
    changed = changed || interfaces_.size() != before;
    if (changed && interfacesChanged_)
        interfacesChanged_();
}

void MdnsTransport::sendMulticast(const DnsMessage& message, int interfaceIndex)
{
    if (!isOpen())
        return;
    const QByteArray packet = message.encode();
    for (const MdnsInterface& i : std::as_const(interfaces_)) {
        if (interfaceIndex != 0 && i.index != interfaceIndex)
            continue;
        socket_.setMulticastInterface(qtInterface(i.index));
        if (socket_.writeDatagram(packet, group(), port) < 0)
            AppLogger::d(QStringLiteral("mDNS: falha ao enviar em %1: %2").arg(i.name, socket_.errorString()), kCategory);
    }
}

void MdnsTransport::sendUnicast(const DnsMessage& message, const QHostAddress& to, quint16 toPort)
{
    if (!isOpen())
        return;
    if (socket_.writeDatagram(message.encode(), to, toPort) < 0)
        AppLogger::d(QStringLiteral("mDNS: falha ao responder para %1:%2: %3").arg(to.toString()).arg(toPort).arg(socket_.errorString()),
                     kCategory);
}

void MdnsTransport::_readPending()
{
    while (socket_.hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_.receiveDatagram(dns::maxMessageSize);
        if (!datagram.isValid())
            continue;
        QString error;
        const std::optional<DnsMessage> message = DnsMessage::parse(datagram.data(), &error);
        if (!message) {
            AppLogger::d(QStringLiteral("mDNS: pacote inválido de %1: %2").arg(datagram.senderAddress().toString(), error), kCategory);
            continue;
        }
        if (!receiver_)
            continue;
        MdnsPacketInfo info;
        info.sender = datagram.senderAddress();
        info.senderPort = quint16(datagram.senderPort());
        info.interfaceIndex = int(datagram.interfaceIndex());
        // Keep IPv4 senders comparable with the addresses of our interfaces.
        bool isV4 = false;
        const quint32 v4 = info.sender.toIPv4Address(&isV4);
        if (isV4)
            info.sender = QHostAddress(v4);
        // The receiver may close this transport; stop reading if it did.
        const QPointer<MdnsTransport> guard(this);
        receiver_(*message, info);
        if (!guard || !isOpen())
            return;
    }
}
