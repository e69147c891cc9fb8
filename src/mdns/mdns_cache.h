#pragma once

#include "mdns/dns_message.h"

#include <QHash>

#include <chrono>
#include <optional>

// Records heard on the link, kept until their TTL runs out. Follows the mDNS rules for
// goodbyes (TTL 0: gone in one second) and cache-flush (older data of the same set is
// dropped one second later). Bounded, so a flood of junk cannot grow it without limit.
class MdnsRecordCache {
public:
    using Clock = std::chrono::steady_clock;

    void insertResponse(const QList<DnsRecord>& records, Clock::time_point now);
    // Live records of `type` (any type for ANY) under `name`; ttl holds the seconds left.
    QList<DnsRecord> lookup(const DnsName& name, quint16 type, Clock::time_point now) const;
    // Live records with at least half of their TTL left, as known answers for a query.
    QList<DnsRecord> knownAnswers(const DnsName& name, quint16 type, Clock::time_point now) const;
    // Drops expired records; true when anything went.
    bool removeExpired(Clock::time_point now);
    std::optional<Clock::time_point> nextExpiry() const;
    int size() const { return int(m_entries.size()); }
    void clear();

    static constexpr int maxEntries = 4096;

private:
    struct Entry {
        DnsRecord record;
        Clock::time_point received;
        Clock::time_point expires;
    };
    static QByteArray _setKey(const DnsName& name, quint16 type);
    void _erase(QByteArray recordKey);

    // record key (set key + data) -> entry; set key (name + type) -> its record keys.
    QHash<QByteArray, Entry> m_entries;
    QHash<QByteArray, QList<QByteArray>> m_sets;
};
