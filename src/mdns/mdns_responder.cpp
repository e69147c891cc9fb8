/*
 * Publishes one DNS-SD service and defends its two names, the instance "<name>.<type>.local" and
 * the host "<label>.local". registerService opens the transport and schedules three probes, sent
 * on each interface. The probes ask about both names and carry our SRV, TXT and A records as
 * authorities. Each step is driven by the single-shot m_stepTimer, which is reconnected to the
 * slot of the current phase. After probing come three announcements, then the responder answers
 * queries. Incoming responses are checked for conflicts, which rename or re-probe, and incoming
 * probes are checked by tie-break. m_lastMulticast records when each record last went out on each
 * link, to space repeats.
 */
#include "mdns/mdns_responder.h"

#include "logging/app_logger.h"

#include <QRandomGenerator>

#include <algorithm>

namespace {

const QString kCategory = QStringLiteral("mdns");
// Name of the DNS-SD service-type enumeration; our PTR under it points at the service type.
const DnsName kServicesName = DnsName::fromString(u"_services._dns-sd._udp.local");
// Seconds; legacy unicast replies never carry a longer TTL, so 4500 becomes 10.
constexpr int kLegacyTtlCap = 10;

// TTL is not part of the key, so a goodbye (TTL 0) and the normal record share a slot. The
// interface index keeps the same record sent on two links apart.
QByteArray recordKey(const DnsRecord& r, int interfaceIndex)
{
    QByteArray key = r.name.key();
    key.append('/');
    key.append(QByteArray::number(r.type));
    key.append('/');
    key.append(r.canonicalData());
    key.append('/');
    key.append(QByteArray::number(interfaceIndex));
    return key;
}

// Several questions in one query can yield the same record, such as the A records for both a PTR
// and an SRV question; this keeps one copy.
bool appendUnique(QList<DnsRecord>& list, const DnsRecord& r)
{
    for (const DnsRecord& x : list)
        if (x.sameSet(r) && x.sameData(r))
            return false;
    list << r;
    return true;
}

// Order of records in the simultaneous-probe tie-break: class, type, then rdata bytes.
bool tieBreakLess(const DnsRecord& a, const DnsRecord& b)
{
    if (a.rrclass != b.rrclass)
        return a.rrclass < b.rrclass;
    if (a.type != b.type)
        return a.type < b.type;
    return a.canonicalData() < b.canonicalData();
}

} // namespace

// The step timer is single-shot: each probe or announce step restarts it, so stopping it ends the
// sequence. m_clock is the time base for m_lastMulticast.
MdnsResponder::MdnsResponder(QObject* parent) : QObject(parent)
{
    m_stepTimer.setSingleShot(true);
    m_clock.start();
    m_transport.setReceiver([this](const DnsMessage& m, const MdnsPacketInfo& info) { _onMessage(m, info); });
    // After a rescan changes interfaces or addresses, an announced service re-announces so the A
    // records match the new addresses; a change during probing is ignored.
    m_transport.setInterfacesChanged([this] {
        if (isRegistered())
            _startAnnouncing();
    });
}

MdnsResponder::~MdnsResponder()
{
    unregisterService();
}

// Maps anything outside ASCII letters, digits and '-' to '-', trims leading and trailing '-' and
// cuts to the label limit. "bv recepção" gives "bv-recep--o"; "!!!" trims to empty and takes the
// fixed fallback.
QString MdnsResponder::hostLabelFor(const QString& instanceName)
{
    QString label;
    for (const QChar c : instanceName) {
        const ushort u = c.unicode();
        const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
        label += ok ? c : QLatin1Char('-');
    }
    while (label.startsWith(QLatin1Char('-')))
        label.remove(0, 1);
    while (label.endsWith(QLatin1Char('-')))
        label.chop(1);
    label = label.left(dns::maxLabelLength);
    return label.isEmpty() ? QStringLiteral("brevindo") : label;
}

QString MdnsResponder::instanceName() const
{
    // Number 1 is the plain name; after one conflict the number is 2, giving "name (2)".
    if (m_nameNumber <= 1)
        return m_service.instanceName;
    return QStringLiteral("%1 (%2)").arg(m_service.instanceName).arg(m_nameNumber);
}

DnsName MdnsResponder::instanceFqdn() const
{
    return m_typeFqdn.child(instanceName().toUtf8().left(dns::maxLabelLength));
}

DnsName MdnsResponder::hostFqdn() const
{
    QString label = m_service.hostLabel;
    // The host label follows the same counter, so "bv-recepcao" becomes "bv-recepcao-2" together
    // with "name (2)".
    if (m_nameNumber > 1)
        label += QStringLiteral("-%1").arg(m_nameNumber);
    return DnsName({label.toUtf8().left(dns::maxLabelLength), QByteArrayLiteral("local")});
}

bool MdnsResponder::registerService(const MdnsServiceRegistration& service, QString* error)
{
    // Withdraws any earlier registration first: its goodbyes go out and the socket closes, then it
    // is reopened below.
    unregisterService();
    const DnsName type = DnsName::fromString(service.serviceType);
    if (service.instanceName.isEmpty() || type.labels().size() != 2 || !type.isValid()) {
        if (error)
            *error = QStringLiteral("registro mDNS inválido: '%1' '%2'").arg(service.instanceName, service.serviceType);
        return false;
    }
    if (!m_transport.open(error))
        return false;
    m_service = service;
    if (m_service.hostLabel.isEmpty())
        m_service.hostLabel = hostLabelFor(m_service.instanceName);
    m_typeFqdn = DnsName(type.labels() + QList<QByteArray>{QByteArrayLiteral("local")});
    // A new registration starts from the plain name, an empty conflict window and no send history.
    m_nameNumber = 1;
    m_conflictsInWindow = 0;
    m_conflictWindow.start();
    m_lastMulticast.clear();
    // A random start spreads the probes of machines that power up together.
    _startProbing(int(QRandomGenerator::global()->bounded(probeIntervalMs)));
    return true;
}

void MdnsResponder::unregisterService()
{
    // Stopping the timer and dropping its slot keeps a pending probe or announce step from running
    // after withdrawal.
    m_stepTimer.stop();
    disconnect(&m_stepTimer, nullptr, this, nullptr);
    // Goodbyes go out only for announced names; a name that was only probed was never claimed. TTL
    // 0 tells caches to drop each record.
    if (isRegistered()) {
        _sendRecords(0, true);
        AppLogger::i(QStringLiteral("Serviço mDNS encerrado: %1").arg(instanceFqdn().toString()), kCategory);
    }
    // Going idle before closing makes _onMessage ignore anything still delivered.
    m_state = State::idle;
    m_transport.close();
}

// Restarting clears both counters and binds the timer to _probeStep alone; a negative delay is
// clamped to 0.
void MdnsResponder::_startProbing(int delayMs)
{
    m_state = State::probing;
    m_probesSent = 0;
    m_announcementsSent = 0;
    m_stepTimer.stop();
    disconnect(&m_stepTimer, nullptr, this, nullptr);
    connect(&m_stepTimer, &QTimer::timeout, this, &MdnsResponder::_probeStep);
    m_stepTimer.start(std::max(0, delayMs));
}

void MdnsResponder::_probeStep()
{
    // The timeout after the third probe, 250 ms later, moves on to announcing instead of sending a
    // fourth probe.
    if (m_probesSent >= probeCount) {
        _startAnnouncing();
        return;
    }
    // One probe per link. Its authority section holds SRV, TXT and only that link's A records,
    // which other probers compare in their tie-break.
    for (const MdnsInterface& iface : m_transport.interfaces()) {
        DnsMessage probe;
        probe.questions << DnsQuestion{instanceFqdn(), dns::typeANY, dns::classIN, false}
                        << DnsQuestion{hostFqdn(), dns::typeANY, dns::classIN, false};
        probe.authorities = _uniqueRecords(iface.index);
        m_transport.sendMulticast(probe, iface.index);
    }
    ++m_probesSent;
    m_stepTimer.start(probeIntervalMs);
}

// The first announcement goes out at once; the timer paces only the later ones.
void MdnsResponder::_startAnnouncing()
{
    m_state = State::announcing;
    m_announcementsSent = 0;
    m_stepTimer.stop();
    disconnect(&m_stepTimer, nullptr, this, nullptr);
    connect(&m_stepTimer, &QTimer::timeout, this, &MdnsResponder::_announceStep);
    _announceStep();
}

void MdnsResponder::_announceStep()
{
    // Announcements keep the records' own TTLs (120 s and 4500 s).
    _sendRecords(0, false);
    ++m_announcementsSent;
    // The counter resets whenever probing restarts, so registered fires again after a rename with
    // the new name.
    if (m_announcementsSent == 1) {
        AppLogger::i(QStringLiteral("Serviço mDNS anunciado: %1 porta %2").arg(instanceFqdn().toString()).arg(m_service.port), kCategory);
        emit registered(instanceName());
    }
    if (m_state != State::announcing)
        return; // a slot of `registered` changed the state
    // Delay doubles: after the first announcement 1000 << 0 = 1000 ms, after the second 1000 << 1
    // = 2000 ms; the third makes the state established.
    if (m_announcementsSent < announceCount)
        m_stepTimer.start(1000 << (m_announcementsSent - 1));
    else
        m_state = State::established;
}

// Sends a full record set per interface: both PTRs, SRV, TXT and that interface's A records. The
// useOverride flag exists because 0 is itself a valid TTL, the goodbye. Stamping each record lets
// _answer skip repeats within its spacing.
void MdnsResponder::_sendRecords(quint32 ttlOverride, bool useOverride)
{
    const qint64 now = m_clock.elapsed();
    for (const MdnsInterface& iface : m_transport.interfaces()) {
        DnsMessage m;
        m.flags = dns::flagResponse | dns::flagAuthoritative;
        m.answers << _ptrRecord() << _servicesRecord() << _uniqueRecords(iface.index);
        for (DnsRecord& r : m.answers) {
            if (useOverride)
                r.ttl = ttlOverride;
            m_lastMulticast.insert(recordKey(r, iface.index), now);
        }
        m_transport.sendMulticast(m, iface.index);
    }
}

// A known index gives that link's addresses; index 0 or an unknown index gives the union of all
// links, without duplicates.
QList<QHostAddress> MdnsResponder::_addresses(int interfaceIndex) const
{
    if (const MdnsInterface* iface = m_transport.interfaceByIndex(interfaceIndex))
        return iface->ipv4;
    QList<QHostAddress> all;
    for (const MdnsInterface& i : m_transport.interfaces())
        for (const QHostAddress& a : i.ipv4)
            if (!all.contains(a))
                all << a;
    return all;
}

QList<DnsRecord> MdnsResponder::_addressRecords(int interfaceIndex) const
{
    QList<DnsRecord> out;
    for (const QHostAddress& a : _addresses(interfaceIndex))
        out << DnsRecord::makeAddress(hostFqdn(), a, hostRecordTtl);
    return out;
}

QList<DnsRecord> MdnsResponder::_uniqueRecords(int interfaceIndex) const
{
    // SRV, TXT and A: the records owned by this responder alone, also used as probe authorities.
    return QList<DnsRecord>{_srvRecord(), _txtRecord()} + _addressRecords(interfaceIndex);
}

DnsRecord MdnsResponder::_ptrRecord() const
{
    return DnsRecord::makePtr(m_typeFqdn, instanceFqdn(), otherRecordTtl);
}

DnsRecord MdnsResponder::_servicesRecord() const
{
    return DnsRecord::makePtr(kServicesName, m_typeFqdn, otherRecordTtl);
}

DnsRecord MdnsResponder::_srvRecord() const
{
    return DnsRecord::makeSrv(instanceFqdn(), m_service.port, hostFqdn(), hostRecordTtl);
}

DnsRecord MdnsResponder::_txtRecord() const
{
    return DnsRecord::makeTxt(instanceFqdn(), m_service.txt, otherRecordTtl);
}

void MdnsResponder::_onMessage(const DnsMessage& message, const MdnsPacketInfo& info)
{
    // Idle ignores everything, including conflicts and queries still in flight after
    // unregistering.
    if (m_state == State::idle)
        return;
    if (message.isResponse()) {
        if (info.senderPort != MdnsTransport::port)
            return; // only multicast responders can contest a name
        // The first conflicting record in answers or additionals triggers one _onConflict; the
        // rest of the message is skipped.
        for (const QList<DnsRecord>* section : {&message.answers, &message.additionals}) {
            for (const DnsRecord& r : *section) {
                if (_isConflict(r)) {
                    _onConflict();
                    return;
                }
            }
        }
        return;
    }
    // While probing, queries are never answered; they only matter as competing probes.
    if (m_state == State::probing) {
        if (_tieBreak(message, info.interfaceIndex) < 0) {
            // Another host probes the same name with data that wins: try again in a second,
            // by when it answers for the name and we move on to the next one.
            AppLogger::d(QStringLiteral("mDNS: sondagem simultânea perdida para %1").arg(instanceFqdn().toString()), kCategory);
            _startProbing(1000);
        }
        return;
    }
    // Reached only when announcing or established.
    _answer(message, info);
}

bool MdnsResponder::_isConflict(const DnsRecord& record) const
{
    // Goodbyes and records of other classes never conflict.
    if (record.ttl == 0 || (record.rrclass != dns::classIN && record.rrclass != dns::classANY))
        return false;
    const bool ourInstance = record.name == instanceFqdn();
    const bool ourHost = record.name == hostFqdn();
    if (!ourInstance && !ourHost)
        return false;
    // Host records are compared against the addresses of every link (index 0), so any of our own
    // addresses counts as ours.
    QList<DnsRecord> ours = ourInstance ? QList<DnsRecord>{_srvRecord(), _txtRecord()} : _addressRecords(0);
    bool sameTypeSeen = false;
    for (const DnsRecord& o : ours) {
        if (o.type != record.type)
            continue;
        sameTypeSeen = true;
        // Multicast loopback returns our own announcements; identical data is our own copy or an
        // agreeing responder, not a conflict.
        if (o.sameData(record))
            return false;
    }
    // While probing, any record under the name counts; once announced only a differing
    // record of a type we own does.
    return m_state == State::probing || sameTypeSeen;
}

// While probing, each conflict bumps the name number and re-probes at once. Conflicts are counted
// per window, which restarts once more than 10 s have passed since its start. From the 15th
// conflict in a window, probing waits 5 s instead.
void MdnsResponder::_onConflict()
{
    const QString old = instanceName();
    if (m_state == State::probing) {
        if (m_conflictWindow.elapsed() > 10'000) {
            m_conflictWindow.restart();
            m_conflictsInWindow = 0;
        }
        ++m_conflictsInWindow;
        ++m_nameNumber;
        AppLogger::i(QStringLiteral("Nome mDNS em uso por outro host: %1 -> %2").arg(old, instanceName()), kCategory);
        emit renamed(old, instanceName());
        // Many conflicts in a row: slow down rather than flood the link.
        _startProbing(m_conflictsInWindow >= 15 ? 5000 : 0);
        return;
    }
    // Already announced: probe the current name again; the other host's answer decides.
    AppLogger::i(QStringLiteral("Conflito mDNS após anúncio de %1; sondando de novo").arg(old), kCategory);
    // Keeps the current name; if the other host's answer conflicts during this new probing, the
    // rename path above runs.
    _startProbing(0);
}

// For each of our two names, both sides' records under it are sorted and compared pairwise, and
// the first difference decides. When one list is a prefix of the other, the longer wins, so a
// shorter ours gives -1. Returns -1 as soon as either name loses, otherwise 1, also when the data
// is identical.
int MdnsResponder::_tieBreak(const DnsMessage& probe, int interfaceIndex) const
{
    // Each link's probe carries that link's addresses only; our own probe looped back on a
    // host with several interfaces must compare equal, not lose to our other addresses.
    const int iface = m_transport.interfaceByIndex(interfaceIndex) ? interfaceIndex : 0;
    for (const DnsName& name : {instanceFqdn(), hostFqdn()}) {
        QList<DnsRecord> theirs;
        for (const DnsRecord& r : probe.authorities)
            if (r.name == name)
                theirs << r;
        if (theirs.isEmpty())
            continue;
        QList<DnsRecord> ours = name == instanceFqdn() ? QList<DnsRecord>{_srvRecord(), _txtRecord()} : _addressRecords(iface);
        std::sort(theirs.begin(), theirs.end(), tieBreakLess);
        std::sort(ours.begin(), ours.end(), tieBreakLess);
        const qsizetype n = std::min(theirs.size(), ours.size());
        int verdict = 0;
        for (qsizetype i = 0; i < n && verdict == 0; ++i) {
            if (tieBreakLess(ours[i], theirs[i]))
                verdict = -1;
            else if (tieBreakLess(theirs[i], ours[i]))
                verdict = 1;
        }
        if (verdict == 0 && ours.size() != theirs.size())
            verdict = ours.size() < theirs.size() ? -1 : 1;
        if (verdict < 0)
            return -1;
    }
    return 1;
}

// Sender ports other than 5353 mark a legacy resolver. iface falls back to 0, all links, when the
// arrival interface is unknown to the transport.
void MdnsResponder::_answer(const DnsMessage& query, const MdnsPacketInfo& info)
{
    const bool legacy = info.senderPort != MdnsTransport::port;
    const int iface = m_transport.interfaceByIndex(info.interfaceIndex) ? info.interfaceIndex : 0;
    const DnsName instance = instanceFqdn();
    const DnsName host = hostFqdn();
    QList<DnsRecord> answers;
    QList<DnsRecord> additionals;
    bool defendsName = false;
    for (const DnsQuestion& q : query.questions) {
        // Only IN or ANY class questions are answered.
        if (q.qclass != dns::classIN && q.qclass != dns::classANY)
            continue;
        const bool any = q.type == dns::typeANY;
        // A PTR question for the type also gets SRV, TXT and A as additionals, so a browser can
        // resolve in one round trip.
        if (q.name == m_typeFqdn && (any || q.type == dns::typePTR)) {
            appendUnique(answers, _ptrRecord());
            for (const DnsRecord& r : _uniqueRecords(iface))
                appendUnique(additionals, r);
        } else if (q.name == kServicesName && (any || q.type == dns::typePTR)) {
            appendUnique(answers, _servicesRecord());
        } else if (q.name == instance) {
            // A query with authority records is a probe for our name, which shortens the repeat
            // spacing below.
            defendsName = defendsName || !query.authorities.isEmpty();
            if (any || q.type == dns::typeSRV)
                appendUnique(answers, _srvRecord());
            if (any || q.type == dns::typeTXT)
                appendUnique(answers, _txtRecord());
            // SRV answers bring the address records along as additionals.
            if (any || q.type == dns::typeSRV)
                for (const DnsRecord& r : _addressRecords(iface))
                    appendUnique(additionals, r);
        } else if (q.name == host) {
            defendsName = defendsName || !query.authorities.isEmpty();
            if (any || q.type == dns::typeA)
                for (const DnsRecord& r : _addressRecords(iface))
                    appendUnique(answers, r);
        }
    }
    // Known-answer suppression: the querier already holds these with enough time left.
    auto known = [&](const DnsRecord& r) {
        // Suppressed only when the querier's TTL is at least half ours: for SRV (120 s) a known
        // TTL of 70 suppresses, 50 does not.
        return std::any_of(query.answers.begin(), query.answers.end(),
                           [&](const DnsRecord& k) { return k.sameSet(r) && k.sameData(r) && k.ttl >= r.ttl / 2; });
    };
    answers.erase(std::remove_if(answers.begin(), answers.end(), known), answers.end());
    const qint64 now = m_clock.elapsed();
    // Legacy unicast replies skip the spacing limit.
    if (!legacy) {
        // A record goes out on an interface at most once a second (four times when a
        // prober needs to hear that the name is taken).
        const qint64 spacing = defendsName ? 250 : 1000;
        answers.erase(std::remove_if(answers.begin(), answers.end(),
                                     [&](const DnsRecord& r) {
                                         const auto it = m_lastMulticast.constFind(recordKey(r, iface));
                                         return it != m_lastMulticast.constEnd() && now - *it < spacing;
                                     }),
                      answers.end());
    }
    // Nothing left after suppression and spacing: no reply at all, additionals included.
    if (answers.isEmpty())
        return;
    // Additionals already present as answers are dropped.
    additionals.erase(std::remove_if(additionals.begin(), additionals.end(),
                                     [&](const DnsRecord& r) {
                                         return std::any_of(answers.begin(), answers.end(),
                                                            [&](const DnsRecord& a) { return a.sameSet(r) && a.sameData(r); });
                                     }),
                      additionals.end());
    DnsMessage response;
    response.flags = dns::flagResponse | dns::flagAuthoritative;
    response.answers = answers;
    response.additionals = additionals;
    if (legacy) {
        // A one-shot resolver: echo id and question, classic TTLs and no mDNS class bit.
        response.id = query.id;
        response.questions = query.questions;
        for (DnsQuestion& q : response.questions)
            q.unicastResponse = false;
        for (QList<DnsRecord>* section : {&response.answers, &response.additionals})
            for (DnsRecord& r : *section) {
                r.cacheFlush = false;
                r.ttl = std::min<quint32>(r.ttl, kLegacyTtlCap);
            }
        m_transport.sendUnicast(response, info.sender, info.senderPort);
        return;
    }
    // Only answers are stamped; additionals do not count toward spacing.
    for (const DnsRecord& r : response.answers)
        m_lastMulticast.insert(recordKey(r, iface), now);
    // Goes to the interface the query arrived on, or to every link when that is unknown.
    m_transport.sendMulticast(response, iface);
}
