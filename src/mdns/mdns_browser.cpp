#include "mdns/mdns_browser.h"

#include <algorithm>

namespace {

constexpr int kMaxResolveAttempts = 6;

} // namespace

MdnsBrowser::MdnsBrowser(QObject* parent) : QObject(parent)
{
    m_periodicTimer.setSingleShot(true);
    m_resolveTimer.setSingleShot(true);
    connect(&m_periodicTimer, &QTimer::timeout, this, &MdnsBrowser::_periodicQuery);
    connect(&m_resolveTimer, &QTimer::timeout, this, &MdnsBrowser::_resolveQuery);
    connect(&m_querier, &MdnsQuerier::cacheChanged, this, &MdnsBrowser::_evaluate);
}

MdnsBrowser::~MdnsBrowser()
{
    stop();
}

bool MdnsBrowser::start(const QString& serviceType, QString* error)
{
    stop();
    const DnsName type = DnsName::fromString(serviceType);
    if (type.labels().size() != 2 || !type.isValid()) {
        if (error)
            *error = QStringLiteral("tipo de serviço mDNS inválido: '%1'").arg(serviceType);
        return false;
    }
    if (!m_querier.start(error))
        return false;
    m_serviceType = serviceType;
    m_typeFqdn = DnsName(type.labels() + QList<QByteArray>{QByteArrayLiteral("local")});
    m_intervalMs = 1000;
    _periodicQuery();
    return true;
}

void MdnsBrowser::stop()
{
    m_periodicTimer.stop();
    m_resolveTimer.stop();
    m_querier.stop();
    m_instances.clear();
}

QList<MdnsServiceInfo> MdnsBrowser::services() const
{
    QList<MdnsServiceInfo> out;
    for (const Instance& i : m_instances)
        if (i.reported)
            out << i.info;
    return out;
}

void MdnsBrowser::_periodicQuery()
{
    if (!isRunning())
        return;
    QList<DnsQuestion> questions{DnsQuestion{m_typeFqdn, dns::typePTR, dns::classIN, false}};
    questions += _resolutionQuestions(true);
    m_querier.query(questions, m_querier.knownAnswers(m_typeFqdn, dns::typePTR));
    m_periodicTimer.start(m_intervalMs);
    m_intervalMs = std::min(m_intervalMs * 2, maxQueryIntervalMs);
}

void MdnsBrowser::_resolveQuery()
{
    if (!isRunning())
        return;
    const QList<DnsQuestion> questions = _resolutionQuestions(false);
    if (questions.isEmpty())
        return;
    m_querier.query(questions);
    for (Instance& i : m_instances)
        if (!i.reported || !_resolve(i))
            ++i.resolveAttempts;
    m_resolveTimer.start(1000);
}

QList<DnsQuestion> MdnsBrowser::_resolutionQuestions(bool includeRefresh)
{
    QList<DnsQuestion> out;
    auto ask = [&](const DnsName& name, quint16 type) {
        for (const DnsQuestion& q : out)
            if (q.type == type && q.name == name)
                return;
        out << DnsQuestion{name, type, dns::classIN, false};
    };
    for (const Instance& i : std::as_const(m_instances)) {
        const bool stalled = i.resolveAttempts >= kMaxResolveAttempts;
        if (stalled && !includeRefresh)
            continue; // left to the periodic question
        const QList<DnsRecord> srv = m_querier.cached(i.fqdn, dns::typeSRV);
        if (srv.isEmpty() || (includeRefresh && m_querier.knownAnswers(i.fqdn, dns::typeSRV).isEmpty())) {
            ask(i.fqdn, dns::typeSRV);
            ask(i.fqdn, dns::typeTXT);
        }
        for (const DnsRecord& s : srv) {
            const bool hasAddress = !m_querier.cached(s.srv.target, dns::typeA).isEmpty() || !m_querier.cached(s.srv.target, dns::typeAAAA).isEmpty();
            const bool fresh = !m_querier.knownAnswers(s.srv.target, dns::typeA).isEmpty() || !m_querier.knownAnswers(s.srv.target, dns::typeAAAA).isEmpty();
            if (!hasAddress || (includeRefresh && !fresh)) {
                ask(s.srv.target, dns::typeA);
                ask(s.srv.target, dns::typeAAAA);
            }
        }
    }
    return out;
}

std::optional<MdnsServiceInfo> MdnsBrowser::_resolve(const Instance& instance) const
{
    QList<DnsRecord> srv = m_querier.cached(instance.fqdn, dns::typeSRV);
    if (srv.isEmpty())
        return std::nullopt;
    std::stable_sort(srv.begin(), srv.end(), [](const DnsRecord& a, const DnsRecord& b) { return a.srv.priority < b.srv.priority; });
    const DnsRecord& chosen = srv.first();
    MdnsServiceInfo info;
    info.name = instance.fqdn.firstLabel();
    info.type = m_serviceType;
    info.host = chosen.srv.target.toString();
    info.port = chosen.srv.port;
    for (const DnsRecord& a : m_querier.cached(chosen.srv.target, dns::typeA))
        info.addresses << a.address;
    for (const DnsRecord& a : m_querier.cached(chosen.srv.target, dns::typeAAAA))
        info.addresses << a.address;
    if (info.addresses.isEmpty())
        return std::nullopt;
    const QList<DnsRecord> txt = m_querier.cached(instance.fqdn, dns::typeTXT);
    if (!txt.isEmpty())
        info.txt = txt.first().txt;
    return info;
}

void MdnsBrowser::_evaluate()
{
    const QList<DnsRecord> ptrs = m_querier.cached(m_typeFqdn, dns::typePTR);
    // Instances whose PTR is gone.
    QStringList removed;
    m_instances.removeIf([&](const Instance& i) {
        const bool alive = std::any_of(ptrs.begin(), ptrs.end(), [&](const DnsRecord& p) { return p.ptr == i.fqdn; });
        if (!alive && i.reported)
            removed << i.info.name;
        return !alive;
    });
    bool unresolved = false;
    for (const DnsRecord& p : ptrs) {
        // Only direct children of the service type are instances of it.
        if (p.ptr.labels().size() != m_typeFqdn.labels().size() + 1 || !(p.ptr.parent() == m_typeFqdn))
            continue;
        const bool known = std::any_of(m_instances.begin(), m_instances.end(), [&](const Instance& i) { return i.fqdn == p.ptr; });
        if (!known)
            m_instances << Instance{p.ptr, false, {}, 0};
    }
    QList<MdnsServiceInfo> found;
    for (Instance& i : m_instances) {
        const std::optional<MdnsServiceInfo> info = _resolve(i);
        if (!info) {
            unresolved = unresolved || i.resolveAttempts < kMaxResolveAttempts;
            continue;
        }
        i.resolveAttempts = 0;
        if (!i.reported || !(i.info == *info)) {
            i.reported = true;
            i.info = *info;
            found << *info;
        }
    }
    if (unresolved && !m_resolveTimer.isActive())
        m_resolveTimer.start(50);
    for (const QString& name : removed)
        emit serviceRemoved(name);
    for (const MdnsServiceInfo& info : found)
        emit serviceFound(info);
}
