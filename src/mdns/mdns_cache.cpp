#include "mdns/mdns_cache.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;

} // namespace

QByteArray MdnsRecordCache::_setKey(const DnsName& name, quint16 type)
{
    QByteArray key = name.key();
    key.append('\0');
    key.append(char(type >> 8));
    key.append(char(type & 0xFF));
    return key;
}

void MdnsRecordCache::_erase(QByteArray recordKey)
{
    const auto it = entries_.constFind(recordKey);
    if (it == entries_.constEnd())
        return;
    const QByteArray setKey = _setKey(it->record.name, it->record.type);
    entries_.erase(it);
    auto set = sets_.find(setKey);
    if (set != sets_.end()) {
        set->removeAll(recordKey);
        if (set->isEmpty())
            sets_.erase(set);
    }
}

void MdnsRecordCache::insertResponse(const QList<DnsRecord>& records, Clock::time_point now)
{
    QList<QByteArray> keys;
    keys.reserve(records.size());
    for (const DnsRecord& r : records)
        keys << _setKey(r.name, r.type) + '\0' + r.canonicalData();
    // Cache-flush: older data of a flushed set goes, except what this packet repeats.
    for (const DnsRecord& flush : records) {
        if (!flush.cacheFlush || flush.ttl == 0 || flush.rrclass != dns::classIN)
            continue;
        const auto set = sets_.constFind(_setKey(flush.name, flush.type));
        if (set == sets_.constEnd())
            continue;
        for (const QByteArray& key : *set) {
            Entry& e = entries_[key];
            if (now - e.received >= 1s && !keys.contains(key))
                e.expires = std::min(e.expires, now + 1s);
        }
    }
    for (int i = 0; i < records.size(); ++i) {
        const DnsRecord& r = records[i];
        const QByteArray& key = keys[i];
        const auto it = entries_.find(key);
        if (r.ttl == 0) {
            if (it != entries_.end())
                it->expires = std::min(it->expires, now + 1s);
            continue;
        }
        if (it != entries_.end()) {
            *it = Entry{r, now, now + std::chrono::seconds(r.ttl)};
            continue;
        }
        if (entries_.size() >= maxEntries) {
            // Full: the record closest to expiry makes room.
            auto victim = entries_.constBegin();
            for (auto e = entries_.constBegin(); e != entries_.constEnd(); ++e)
                if (e->expires < victim->expires)
                    victim = e;
            _erase(victim.key());
        }
        entries_.insert(key, Entry{r, now, now + std::chrono::seconds(r.ttl)});
        sets_[_setKey(r.name, r.type)] << key;
    }
}

QList<DnsRecord> MdnsRecordCache::lookup(const DnsName& name, quint16 type, Clock::time_point now) const
{
    QList<DnsRecord> out;
    auto take = [&](const Entry& e) {
        if (e.expires <= now)
            return;
        DnsRecord r = e.record;
        r.ttl = quint32(std::chrono::ceil<std::chrono::seconds>(e.expires - now).count());
        out << r;
    };
    if (type == dns::typeANY) {
        for (const Entry& e : entries_)
            if (e.record.name == name)
                take(e);
        return out;
    }
    const auto set = sets_.constFind(_setKey(name, type));
    if (set != sets_.constEnd())
        for (const QByteArray& key : *set)
            take(entries_.value(key));
    return out;
}

QList<DnsRecord> MdnsRecordCache::knownAnswers(const DnsName& name, quint16 type, Clock::time_point now) const
{
    QList<DnsRecord> out;
    const auto set = sets_.constFind(_setKey(name, type));
    if (set == sets_.constEnd())
        return out;
    for (const QByteArray& key : *set) {
        const Entry& e = entries_.find(key).value();
        const auto left = e.expires - now;
        if (e.expires <= now || left * 2 < std::chrono::seconds(e.record.ttl))
            continue;
        DnsRecord r = e.record;
        r.ttl = quint32(std::chrono::floor<std::chrono::seconds>(left).count());
        out << r;
    }
    return out;
}

bool MdnsRecordCache::removeExpired(Clock::time_point now)
{
    QList<QByteArray> gone;
    for (auto it = entries_.constBegin(); it != entries_.constEnd(); ++it)
        if (it->expires <= now)
            gone << it.key();
    for (const QByteArray& key : gone)
        _erase(key);
    return !gone.isEmpty();
}

std::optional<MdnsRecordCache::Clock::time_point> MdnsRecordCache::nextExpiry() const
{
    std::optional<Clock::time_point> next;
    for (const Entry& e : entries_)
        if (!next || e.expires < *next)
            next = e.expires;
    return next;
}

void MdnsRecordCache::clear()
{
    entries_.clear();
    sets_.clear();
}
