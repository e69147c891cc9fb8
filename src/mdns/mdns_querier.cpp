/*
 * Sends mDNS questions and stores every record heard in responses in an MdnsRecordCache. The
 * transport's receiver feeds _onMessage, which stores the records, adds matching ones to each
 * pending lookup, reschedules a single-shot timer for the next expiry and emits cacheChanged.
 * lookup answers from the cache when it can; otherwise it registers a Pending entry, asks, and
 * re-asks about once a second with what it has gathered as known answers until the timeout.
 * Nothing is sent or heard until start opens the transport.
 */
#include "mdns/mdns_querier.h"

#include <QPointer>

#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace {

using Clock = MdnsRecordCache::Clock;

} // namespace

MdnsQuerier::MdnsQuerier(QObject* parent) : QObject(parent)
{
    m_expiryTimer.setSingleShot(true);
    connect(&m_expiryTimer, &QTimer::timeout, this, &MdnsQuerier::_expire);
    m_transport.setReceiver([this](const DnsMessage& m, const MdnsPacketInfo& info) { _onMessage(m, info); });
}

MdnsQuerier::~MdnsQuerier()
{
    // Stops the timer and closes the transport, so no receiver call reaches a destroyed object.
    stop();
}

bool MdnsQuerier::start(QString* error)
{
    return m_transport.open(error);
}

// The cache is emptied too, so records from before a restart are not served; waiting lookups see
// isRunning false and return what they gathered.
void MdnsQuerier::stop()
{
    m_expiryTimer.stop();
    m_transport.close();
    m_cache.clear();
}

void MdnsQuerier::query(const QList<DnsQuestion>& questions, const QList<DnsRecord>& knownAnswers)
{
    if (questions.isEmpty())
        return;
    DnsMessage m;
    m.questions = questions;
    m.answers = knownAnswers;
    m_transport.sendMulticast(m);
}

QList<DnsRecord> MdnsQuerier::cached(const DnsName& name, quint16 type) const
{
    return m_cache.lookup(name, type, Clock::now());
}

QList<DnsRecord> MdnsQuerier::knownAnswers(const DnsName& name, quint16 type) const
{
    return m_cache.knownAnswers(name, type, Clock::now());
}

QCoro::Task<QList<DnsRecord>> MdnsQuerier::lookup(quint16 type, QString name, std::chrono::milliseconds timeout)
{
    co_return co_await lookup(type, DnsName::fromString(name), timeout);
}

QCoro::Task<QList<DnsRecord>> MdnsQuerier::lookup(quint16 type, DnsName name, std::chrono::milliseconds timeout)
{
    if (!isRunning())
        co_return {};
    // A cache hit returns at once and sends no packet.
    const QList<DnsRecord> hit = cached(name, type);
    if (!hit.isEmpty())
        co_return hit;
    // Shared so _onMessage, walking m_pending, and this coroutine both reach the same results.
    auto pending = std::make_shared<Pending>();
    pending->name = name;
    pending->type = type;
    m_pending << pending;
    const QPointer<MdnsQuerier> self(this);
    const DnsQuestion question{name, type, dns::classIN, false};
    query({question});
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        // Sleeps at most one second: with a 2500 ms timeout it asks at 0, re-asks near 1 s and 2
        // s, and returns at 2.5 s.
        co_await QCoro::sleepFor(std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)));
        // The querier is gone, so m_pending is not touched; the results gathered so far are
        // returned.
        if (!self)
            co_return pending->results;
        if (!isRunning())
            break;
        // Passing what was gathered as known answers lets responders already heard stay quiet.
        if (deadline - Clock::now() > std::chrono::milliseconds(0))
            query({question}, pending->results);
    }
    m_pending.removeAll(pending);
    co_return pending->results;
}

void MdnsQuerier::_onMessage(const DnsMessage& message, const MdnsPacketInfo&)
{
    // Queries from other hosts are ignored; answers and additionals are treated alike.
    if (!message.isResponse())
        return;
    QList<DnsRecord> records = message.answers;
    records += message.additionals;
    if (records.isEmpty())
        return;
    m_cache.insertResponse(records, Clock::now());
    for (const auto& p : std::as_const(m_pending)) {
        for (const DnsRecord& r : std::as_const(records)) {
            // Goodbyes are never added to results; ANY matches every type, and records with the
            // same data are kept once.
            if (r.ttl == 0 || (p->type != dns::typeANY && r.type != p->type) || !(r.name == p->name))
                continue;
            const bool seen = std::any_of(p->results.begin(), p->results.end(), [&](const DnsRecord& x) { return x.sameData(r); });
            if (!seen)
                p->results << r;
        }
    }
    _scheduleExpiry();
    emit cacheChanged();
}

void MdnsQuerier::_scheduleExpiry()
{
    const auto next = m_cache.nextExpiry();
    if (!next) {
        m_expiryTimer.stop();
        return;
    }
    // Rounded up so the timer does not fire just before the expiry and find nothing to remove; an
    // overdue expiry fires at once.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    m_expiryTimer.start(std::max<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0)));
}

void MdnsQuerier::_expire()
{
    // Rescheduled from the cache's new earliest expiry, which stops the timer once the cache is
    // empty.
    const bool changed = m_cache.removeExpired(Clock::now());
    _scheduleExpiry();
    if (changed)
        emit cacheChanged();
}
