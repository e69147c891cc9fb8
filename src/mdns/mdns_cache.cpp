/*
 * Keeps heard mDNS records in two hashes kept in step: one maps a record key (name, type, data) to
 * its entry with receive and expiry times, the other maps a set key (name, type) to the record
 * keys of that set. insertResponse applies the cache-flush and goodbye rules, then stores or
 * refreshes each record, evicting the entry nearest expiry when full. lookup and knownAnswers read
 * through the set index and rewrite ttl to the time left. removeExpired and nextExpiry let the
 * owner drive expiry from a timer.
 */
#include "mdns/mdns_cache.h"

#include <algorithm>

namespace {

using namespace std::chrono_literals;

} // namespace

// The name's key, a zero byte, then the type as two big-endian bytes: type 0x0021 appends 0x00 and
// 0x21. Record keys add a zero byte and the canonical data, so the same name, type and data always
// map to one entry.
QByteArray MdnsRecordCache::_setKey(const DnsName& name, quint16 type)
{
    QByteArray key = name.key();
    key.append('\0');
    key.append(char(type >> 8));
    key.append(char(type & 0xFF));
    return key;
}

// Both indexes must lose the key together; a set whose list empties is dropped so no lookup walks
// a hollow set.
void MdnsRecordCache::_erase(QByteArray recordKey)
{
    const auto it = m_entries.constFind(recordKey);
    if (it == m_entries.constEnd())
        return;
    // Taken before the erase, because the iterator no longer refers to the entry afterwards.
    const QByteArray setKey = _setKey(it->record.name, it->record.type);
    m_entries.erase(it);
    auto set = m_sets.find(setKey);
    if (set != m_sets.end()) {
        set->removeAll(recordKey);
        if (set->isEmpty())
            m_sets.erase(set);
    }
}

void MdnsRecordCache::insertResponse(const QList<DnsRecord>& records, Clock::time_point now)
{
    QList<QByteArray> keys;
    keys.reserve(records.size());
    // Built first so the flush pass can tell which existing records this packet repeats.
    for (const DnsRecord& r : records)
        keys << _setKey(r.name, r.type) + '\0' + r.canonicalData();
    // Cache-flush: older data of a flushed set goes, except what this packet repeats.
    for (const DnsRecord& flush : records) {
        // Only live class-IN records with the flush bit start a flush; goodbyes are handled in the
        // loop below.
        if (!flush.cacheFlush || flush.ttl == 0 || flush.rrclass != dns::classIN)
            continue;
        const auto set = m_sets.constFind(_setKey(flush.name, flush.type));
        if (set == m_sets.constEnd())
            continue;
        for (const QByteArray& key : *set) {
            Entry& e = m_entries[key];
            // Records received within the last second are spared, so records spread over several
            // packets of one burst do not flush each other; min never pushes an expiry later.
            if (now - e.received >= 1s && !keys.contains(key))
                e.expires = std::min(e.expires, now + 1s);
        }
    }
    for (int i = 0; i < records.size(); ++i) {
        const DnsRecord& r = records[i];
        const QByteArray& key = keys[i];
        const auto it = m_entries.find(key);
        // A goodbye shortens a known record to one second; a goodbye for an unknown record is not
        // stored.
        if (r.ttl == 0) {
            if (it != m_entries.end())
                it->expires = std::min(it->expires, now + 1s);
            continue;
        }
        // A refresh replaces record, receive time and expiry; the key is already in its set list,
        // so it is not appended again.
        if (it != m_entries.end()) {
            *it = Entry{r, now, now + std::chrono::seconds(r.ttl)};
            continue;
        }
        // Linear scan: at 4096 entries the one with the earliest expiry goes, which can be a
        // record stored earlier from this same packet.
        if (m_entries.size() >= maxEntries) {
            // Full: the record closest to expiry makes room.
            auto victim = m_entries.constBegin();
            for (auto e = m_entries.constBegin(); e != m_entries.constEnd(); ++e)
                if (e->expires < victim->expires)
                    victim = e;
            _erase(victim.key());
        }
        m_entries.insert(key, Entry{r, now, now + std::chrono::seconds(r.ttl)});
        m_sets[_setKey(r.name, r.type)] << key;
    }
}

QList<DnsRecord> MdnsRecordCache::lookup(const DnsName& name, quint16 type, Clock::time_point now) const
{
    QList<DnsRecord> out;
    auto take = [&](const Entry& e) {
        // Entries past expiry but not yet removed by the timer are hidden here.
        if (e.expires <= now)
            return;
        DnsRecord r = e.record;
        // Rounded up, so 2.3 s left reports ttl 3 and a live record never shows 0, the goodbye
        // value.
        r.ttl = quint32(std::chrono::ceil<std::chrono::seconds>(e.expires - now).count());
        out << r;
    };
    // ANY has no set key to follow, so every entry is scanned by name.
    if (type == dns::typeANY) {
        for (const Entry& e : m_entries)
            if (e.record.name == name)
                take(e);
        return out;
    }
    const auto set = m_sets.constFind(_setKey(name, type));
    if (set != m_sets.constEnd())
        for (const QByteArray& key : *set)
            take(m_entries.value(key));
    return out;
}

QList<DnsRecord> MdnsRecordCache::knownAnswers(const DnsName& name, quint16 type, Clock::time_point now) const
{
    QList<DnsRecord> out;
    const auto set = m_sets.constFind(_setKey(name, type));
    if (set == m_sets.constEnd())
        return out;
    for (const QByteArray& key : *set) {
        // Every key in a set list has an entry, since insert and _erase update both hashes
        // together.
        const Entry& e = m_entries.find(key).value();
        const auto left = e.expires - now;
        // Half-TTL rule: a record heard with ttl 120 is offered while 60 s or more remain; with
        // 59.5 s left it is held back so responders re-announce it.
        if (e.expires <= now || left * 2 < std::chrono::seconds(e.record.ttl))
            continue;
        DnsRecord r = e.record;
        // Rounded down, so 60.9 s left reports 60 and never claims more time than remains.
        r.ttl = quint32(std::chrono::floor<std::chrono::seconds>(left).count());
        out << r;
    }
    return out;
}

bool MdnsRecordCache::removeExpired(Clock::time_point now)
{
    QList<QByteArray> gone;
    // Keys are gathered first because _erase changes m_entries.
    for (auto it = m_entries.constBegin(); it != m_entries.constEnd(); ++it)
        if (it->expires <= now)
            gone << it.key();
    for (const QByteArray& key : gone)
        _erase(key);
    return !gone.isEmpty();
}

// Linear scan; nullopt when the cache is empty, which the querier takes as the cue to stop its
// timer.
std::optional<MdnsRecordCache::Clock::time_point> MdnsRecordCache::nextExpiry() const
{
    std::optional<Clock::time_point> next;
    for (const Entry& e : m_entries)
        if (!next || e.expires < *next)
            next = e.expires;
    return next;
}

void MdnsRecordCache::clear()
{
    m_entries.clear();
    m_sets.clear();
}
