/*
 * Runs this node's mDNS presence and peer discovery. start registers an MdnsResponder under a
 * sanitised "bv-" host name, browses the same service type with an MdnsBrowser, and starts a
 * periodic timer. Each newly found service yields one peer address that gets an immediate detached
 * hello; timer ticks then re-send hellos to every known peer whose back-off time has passed. The
 * discovery path and the timer path share per-address state: the in-flight set, the last good port
 * and the next attempt time. Coroutines hold a QPointer to the service and check it after each
 * await, since the object can be destroyed while they wait.
 */
#include "mdns/mdns_coordinator_service.h"
#include "logging/exception_text.h"

#include "logging/app_logger.h"
#include "logging/crash_guard.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QPointer>

#include <exception>

namespace {

const QString kCategory = QStringLiteral("mdns");
constexpr int kMaxServiceNameLength = 15;

QString errorText(const std::exception_ptr& error)
{
    return exceptionText(error, QStringLiteral("erro desconhecido"));
}

} // namespace

QString sanitizeMdnsServiceName(const QString& name)
{
    QString out;
    out.reserve(name.size());
    // Per UTF-16 unit: a letter outside ASCII, or each half of an emoji, becomes one "-".
    for (const QChar c : name) {
        const ushort u = c.unicode();
        const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-';
        out += keep ? c : QLatin1Char('-');
    }
    // Leading and trailing dashes are trimmed before the cut to 15; an input of only dashes or
    // non-ASCII letters yields an empty string.
    qsizetype start = 0;
    while (start < out.size() && out[start] == QLatin1Char('-'))
        ++start;
    qsizetype end = out.size();
    while (end > start && out[end - 1] == QLatin1Char('-'))
        --end;
    return out.mid(start, end - start).left(kMaxServiceNameLength);
}

// The default providers read the real host name and scan the interfaces; the setters swap them
// out.
MdnsCoordinatorService::MdnsCoordinatorService(ClusterClock& clock, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_hostNameProvider([] { return QHostInfo::localHostName(); })
    , m_ownIpv4Provider([] { return firstNonLoopbackIpv4(); })
{
}

// The timer goes first so no tick starts a broadcast while the registration and browser are being
// torn down.
MdnsCoordinatorService::~MdnsCoordinatorService()
{
    m_broadcastTimer.reset();
    m_registration.reset(); // sends the goodbye packets
    m_discovery.reset();
}

// Interfaces and address entries are taken in the order the system lists them; the first IPv4
// entry wins.
std::optional<QString> MdnsCoordinatorService::firstNonLoopbackIpv4()
{
    const auto all = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& iface : all) {
        if ((iface.flags() & QNetworkInterface::IsLoopBack) || !(iface.flags() & QNetworkInterface::IsUp))
            continue;
        for (const QNetworkAddressEntry& entry : iface.addressEntries())
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol)
                return entry.ip().toString();
    }
    return std::nullopt;
}

// Before registration, after a failed one or after stop, the sanitised name is reported; once the
// responder leaves idle its name can differ after a conflict rename.
QString MdnsCoordinatorService::serviceName() const
{
    if (m_registration && m_registration->state() != MdnsResponder::State::idle)
        return m_registration->instanceName();
    return m_sanitizedName;
}

std::optional<int> MdnsCoordinatorService::lastGoodPort(const QString& address) const
{
    const auto it = m_lastGoodPort.constFind(address);
    if (it == m_lastGoodPort.constEnd())
        return std::nullopt;
    return *it;
}

std::optional<ClusterTime> MdnsCoordinatorService::nextAttempt(const QString& address) const
{
    const auto it = m_nextAttempt.constFind(address);
    if (it == m_nextAttempt.constEnd())
        return std::nullopt;
    return *it;
}

QCoro::Task<> MdnsCoordinatorService::start(int apiPort, std::optional<QString> printerKey)
{
    // A second start replaces the first registration and browse.
    m_registration.reset();
    m_discovery.reset();
    m_broadcastTimer.reset();
    m_apiPort = apiPort;
    m_printerKey = printerKey;
    // Set before the steps below, so the service counts as running even when registration and
    // browsing both fail.
    m_running = true;

    // With no provider the host name is empty and the base is just "bv-".
    m_hostName = m_hostNameProvider ? m_hostNameProvider() : QString();
    QString base = QStringLiteral("bv-") + m_hostName;
    base.replace(QLatin1Char(' '), QLatin1Char('-'));
    m_sanitizedName = _sanitizeServiceName(base);

    try {
        // A bad port is logged, leaves m_registration null, and browsing still starts below.
        if (apiPort <= 0 || apiPort > 65535)
            throw std::runtime_error("porta inválida: " + std::to_string(apiPort));
        auto responder = std::make_unique<MdnsResponder>();
        QString error;
        MdnsServiceRegistration service;
        service.instanceName = m_sanitizedName;
        service.serviceType = serviceType;
        service.port = quint16(apiPort);
        if (!responder->registerService(service, &error))
            throw std::runtime_error(error.toStdString());
        // Connected before ownership moves; a rename replays the browser's services through
        // _onRenamed.
        connect(responder.get(), &MdnsResponder::renamed, this, &MdnsCoordinatorService::_onRenamed);
        m_registration = std::move(responder);
    } catch (...) {
        AppLogger::e(QStringLiteral("Erro ao registrar serviço mDNS"), errorText(std::current_exception()), kCategory);
    }

    try {
        auto browser = std::make_unique<MdnsBrowser>();
        // Only serviceFound is connected; removals leave the known-peers list unchanged.
        connect(browser.get(), &MdnsBrowser::serviceFound, this, &MdnsCoordinatorService::_onServiceFound);
        QString error;
        if (!browser->start(serviceType, &error))
            throw std::runtime_error(error.toStdString());
        m_discovery = std::move(browser);
    } catch (...) {
        AppLogger::e(QStringLiteral("Erro ao iniciar descoberta mDNS"), errorText(std::current_exception()), kCategory);
    }

    try {
        // Read once per start; _onServiceFound uses it to skip services that resolve to this
        // node's own address.
        m_ownIpv4 = m_ownIpv4Provider ? m_ownIpv4Provider() : std::nullopt;
    } catch (...) {
        m_ownIpv4.reset();
        AppLogger::e(QStringLiteral("Erro ao listar interfaces de rede"), errorText(std::current_exception()), kCategory);
    }

    // Each tick hands a new broadcast round to CrashGuard::detach without waiting for the previous
    // round; addresses still in flight from an earlier round are skipped through m_inFlight.
    m_broadcastTimer = m_clock.startPeriodic(broadcastInterval, [this] {
        CrashGuard::detach(_broadcastHelloToKnownPeers(), QStringLiteral("hello_broadcast"));
    });
    co_return;
}

// Each step has its own try block, so a failing unregister still lets browsing and the timer stop;
// in-flight attempts are not cancelled and still record their back-off.
QCoro::Task<> MdnsCoordinatorService::stop()
{
    try {
        if (m_registration)
            m_registration->unregisterService();
    } catch (...) {
        AppLogger::e(QStringLiteral("Erro ao encerrar registro mDNS"), errorText(std::current_exception()), kCategory);
    }
    m_registration.reset();
    try {
        if (m_discovery)
            m_discovery->stop();
    } catch (...) {
        AppLogger::e(QStringLiteral("Erro ao encerrar descoberta mDNS"), errorText(std::current_exception()), kCategory);
    }
    m_discovery.reset();
    m_broadcastTimer.reset();
    m_knownPeers.clear();
    m_running = false;
    co_return;
}

void MdnsCoordinatorService::setPrinterKey(std::optional<QString> printerKey)
{
    if (printerKey == m_printerKey)
        return;
    m_printerKey = std::move(printerKey);
    AppLogger::i(QStringLiteral("mDNS: cluster da impressora ") + m_printerKey.value_or(QStringLiteral("(nenhuma)"))
                     + QStringLiteral(", avisando os peers"),
                 kCategory);
    if (!m_running)
        return;
    // Emptying the back-off table makes every known peer due, so the round below tries each one
    // not already in flight.
    m_nextAttempt.clear();
    // Detached, like a tick of the broadcast timer.
    [](QPointer<MdnsCoordinatorService> self) -> QCoro::Task<> {
        if (self)
            co_await self->_broadcastHelloToKnownPeers();
    }(QPointer<MdnsCoordinatorService>(this));
}

void MdnsCoordinatorService::_onRenamed()
{
    // A service that carried the name we first tried is someone else's after all.
    if (!m_discovery)
        return;
    // Replays the resolved services; _onServiceFound now compares them with the new serviceName(),
    // so an instance skipped because it carried our first name becomes a peer.
    const QList<MdnsServiceInfo> services = m_discovery->services();
    for (const MdnsServiceInfo& s : services)
        _onServiceFound(s);
}

void MdnsCoordinatorService::_onServiceFound(const MdnsServiceInfo& service)
{
    // Our own instance is skipped by name, and a service whose port is still unknown is skipped
    // until a later report.
    if (service.name == serviceName() || service.port == 0)
        return;
    QString address;
    for (const QHostAddress& a : service.addresses) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            address = a.toString();
            break;
        }
    }
    if (address.isEmpty() && !service.addresses.isEmpty())
        address = service.addresses.first().toString();
    if (address.isEmpty() || address == QLatin1String("0.0.0.0") || (m_ownIpv4 && address == *m_ownIpv4))
        return;
    // An address already known gets no new signal or hello here even if its port changed; the
    // timer rounds keep trying it.
    if (m_knownPeers.contains(address))
        return;
    m_knownPeers << address;
    AppLogger::i(QStringLiteral("Peer descoberto via mDNS: %1 (%2, porta %3)").arg(address, service.name).arg(service.port), kCategory);
    emit peerDiscovered(address);
    // The advertised port is tried first, then the fallback ports.
    _launchAttempt(address, _portList(int(service.port)));
}

// Deduplicated and in order: first 10000 gives [10000, 9999, 10001]; nullopt, 0 or a negative
// value gives [9999, 10000, 10001].
QList<int> MdnsCoordinatorService::_portList(std::optional<int> first)
{
    QList<int> ports;
    for (const std::optional<int>& p : {first, std::optional<int>(9999), std::optional<int>(10000), std::optional<int>(10001)})
        if (p && *p > 0 && !ports.contains(*p))
            ports << *p;
    return ports;
}

void MdnsCoordinatorService::_launchAttempt(const QString& address, const QList<int>& ports)
{
    // Detached: the discovery callback must not wait for the peer.
    auto attempt = [](QPointer<MdnsCoordinatorService> self, QString address, QList<int> ports) -> QCoro::Task<> {
        // A failure rethrown by _attemptHelloWithBackoff is logged here, so none leaves the
        // detached task; arguments are by value so the coroutine keeps its own copies after this
        // call returns.
        try {
            if (self)
                co_await self->_attemptHelloWithBackoff(address, ports);
        } catch (...) {
            AppLogger::e(QStringLiteral("Erro ao enviar hello para %1").arg(address), errorText(std::current_exception()), kCategory);
        }
    };
    CrashGuard::detach(attempt(QPointer<MdnsCoordinatorService>(this), address, ports), QStringLiteral("mdns_hello"));
}

// Peers are helloed one after another, each awaited; the copy of the list keeps the loop stable if
// stop() clears m_knownPeers during an await.
QCoro::Task<> MdnsCoordinatorService::_broadcastHelloToKnownPeers()
{
    const QPointer<MdnsCoordinatorService> self(this);
    try {
        const ClusterTime now = m_clock.now();
        const QStringList peers = m_knownPeers;
        for (const QString& address : peers) {
            // Checked on each pass, since the object may be gone after the previous await.
            if (!self)
                co_return;
            if (address == QLatin1String("0.0.0.0") || m_inFlight.contains(address))
                continue;
            const auto next = m_nextAttempt.constFind(address);
            // Compared with the time taken once at the start of the round, not the time after
            // earlier awaits.
            if (next != m_nextAttempt.constEnd() && *next > now)
                continue;
            // The port that last answered is tried first, then the fallbacks.
            co_await _attemptHelloWithBackoff(address, _portList(lastGoodPort(address)));
        }
    } catch (...) {
        AppLogger::e(QStringLiteral("Erro no envio periódico de hellos"), errorText(std::current_exception()), kCategory);
    }
}

// Back-off counts from when the attempt began: started at 100 s, success makes the next attempt
// due at 105 s and failure at 115 s, however long the hellos took. A thrown error clears the
// in-flight mark and records no back-off.
QCoro::Task<> MdnsCoordinatorService::_attemptHelloWithBackoff(QString address, QList<int> ports)
{
    const QPointer<MdnsCoordinatorService> self(this);
    m_inFlight.insert(address);
    const ClusterTime started = m_clock.now();
    std::optional<int> port;
    try {
        port = co_await _sendHelloWithFallback(address, ports);
    } catch (...) {
        if (self)
            m_inFlight.remove(address);
        throw;
    }
    if (!self)
        co_return;
    if (port) {
        m_lastGoodPort.insert(address, *port);
        m_nextAttempt.insert(address, started + retryAfterSuccess);
    } else {
        m_nextAttempt.insert(address, started + retryAfterFailure);
    }
    m_inFlight.remove(address);
}

// Ports are tried in order and the first that answers ends the search; nullopt when all fail or
// the object is destroyed mid-way.
QCoro::Task<std::optional<int>> MdnsCoordinatorService::_sendHelloWithFallback(QString address, QList<int> ports)
{
    const QPointer<MdnsCoordinatorService> self(this);
    for (const int port : ports) {
        const bool ok = co_await _tryHello(address, port);
        if (!self)
            co_return std::nullopt;
        if (ok)
            co_return port;
    }
    co_return std::nullopt;
}

// Without a sender every attempt counts as failed, so peers fall into the 15 s back-off.
QCoro::Task<bool> MdnsCoordinatorService::_tryHello(QString address, int port)
{
    if (!m_helloSender)
        co_return false;
    const HelloSender sender = m_helloSender; // outlives this object while awaited
    co_return co_await sender(address, port);
}
