#include "mdns/mdns_browser.h"

#include <algorithm>

namespace {

constexpr int kMaxResolveAttempts = 6;

} // namespace

MdnsBrowser::MdnsBrowser(QObject* parent) : QObject(parent)
{
    periodicTimer_.setSingleShot(true);
    resolveTimer_.setSingleShot(true);
    connect(&periodicTimer_, &QTimer::timeout, this, &MdnsBrowser::_periodicQuery);
    connect(&resolveTimer_, &QTimer::timeout, this, &MdnsBrowser::_resolveQuery);
    connect(&querier_, &MdnsQuerier::cacheChanged, this, &MdnsBrowser::_evaluate);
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
    if (!querier_.start(error))
        return false;
    serviceType_ = serviceType;
    typeFqdn_ = DnsName(type.labels() + QList<QByteArray>{QByteArrayLiteral("local")});
    intervalMs_ = 1000;
    _periodicQuery();
    return true;
}

void MdnsBrowser::stop()
{
    periodicTimer_.stop();
    resolveTimer_.stop();
    querier_.stop();
    instances_.clear();
}

QList<MdnsServiceInfo> MdnsBrowser::services() const
{
    QList<MdnsServiceInfo> out;
    for (const Instance& i : instances_)
        if (i.reported)
            out << i.info;
    return out;
}

void MdnsBrowser::_periodicQuery()
{
    if (!isRunning())
        return;
    QList<DnsQuestion> questions{DnsQuestion{typeFqdn_, dns::typePTR, dns::classIN, false}};
    questions += _resolutionQuestions(true);
    querier_.query(questions, querier_.knownAnswers(typeFqdn_, dns::typePTR));
    periodicTimer_.start(intervalMs_);
    intervalMs_ = std::min(intervalMs_ * 2, maxQueryIntervalMs);
}

void MdnsBrowser::_resolveQuery()
{
    if (!isRunning())
        return;
    const QList<DnsQuestion> questions = _resolutionQuestions(false);
    if (questions.isEmpty())
        return;
    querier_.query(questions);
    for (Instance& i : instances_)
        if (!i.reported || !_resolve(i))
            ++i.resolveAttempts;
    resolveTimer_.start(1000);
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
    for (const Instance& i : std::as_const(instances_)) {
        const bool stalled = i.resolveAttempts >= kMaxResolveAttempts;
        if (stalled && !includeRefresh)
            continue; // left to the periodic question
        const QList<DnsRecord> srv = querier_.cached(i.fqdn, dns::typeSRV);
        if (srv.isEmpty() || (includeRefresh && querier_.knownAnswers(i.fqdn, dns::typeSRV).isEmpty())) {
            ask(i.fqdn, dns::typeSRV);
            ask(i.fqdn, dns::typeTXT);
        }
        for (const DnsRecord& s : srv) {
            const bool hasAddress = !querier_.cached(s.srv.target, dns::typeA).isEmpty() || !querier_.cached(s.srv.target, dns::typeAAAA).isEmpty();
            const bool fresh = !querier_.knownAnswers(s.srv.target, dns::typeA).isEmpty() || !querier_.knownAnswers(s.srv.target, dns::typeAAAA).isEmpty();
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
    QList<DnsRecord> srv = querier_.cached(instance.fqdn, dns::typeSRV);
    if (srv.isEmpty())
        return std::nullopt;
    std::stable_sort(srv.begin(), srv.end(), [](const DnsRecord& a, const DnsRecord& b) { return a.srv.priority < b.srv.priority; });
    const DnsRecord& chosen = srv.first();
    MdnsServiceInfo info;
    info.name = instance.fqdn.firstLabel();
    info.type = serviceType_;
    info.host = chosen.srv.target.toString();
    info.port = chosen.srv.port;
    for (const DnsRecord& a : querier_.cached(chosen.srv.target, dns::typeA))
        info.addresses << a.address;
    for (const DnsRecord& a : querier_.cached(chosen.srv.target, dns::typeAAAA))
        info.addresses << a.address;
    if (info.addresses.isEmpty())
        return std::nullopt;
    const QList<DnsRecord> txt = querier_.cached(instance.fqdn, dns::typeTXT);
    if (!txt.isEmpty())
        info.txt = txt.first().txt;
    return info;
}

void MdnsBrowser::_evaluate()
{
    const QList<DnsRecord> ptrs = querier_.cached(typeFqdn_, dns::typePTR);
    // Instances whose PTR is gone.
    QStringList removed;
    instances_.removeIf([&](const Instance& i) {
        const bool alive = std::any_of(ptrs.begin(), ptrs.end(), [&](const DnsRecord& p) { return p.ptr == i.fqdn; });
        if (!alive && i.reported)
            removed << i.info.name;
        return !alive;
    });
    bool unresolved = false;
    for (const DnsRecord& p : ptrs) {
        // Only direct children of the service type are instances of it.
        if (p.ptr.labels().size() != typeFqdn_.labels().size() + 1 || !(p.ptr.parent() == typeFqdn_))
            continue;
        const bool known = std::any_of(instances_.begin(), instances_.end(), [&](const Instance& i) { return i.fqdn == p.ptr; });
        if (!known)
            instances_ << Instance{p.ptr, false, {}, 0};
    }
    QList<MdnsServiceInfo> found;
    for (Instance& i : instances_) {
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
    if (unresolved && !resolveTimer_.isActive())
        resolveTimer_.start(50);
    for (const QString& name : removed)
        emit serviceRemoved(name);
    for (const MdnsServiceInfo& info : found)
        emit serviceFound(info);
}
