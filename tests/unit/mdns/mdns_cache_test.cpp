#include "mdns/mdns_cache.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = MdnsRecordCache::Clock;

const DnsName kHost = DnsName::fromString(u"bv-a.local");

DnsRecord a(const char* ip, quint32 ttl, bool flush = true)
{
    return DnsRecord::makeAddress(kHost, QHostAddress(QString::fromUtf8(ip)), ttl, flush);
}

QStringList addresses(const QList<DnsRecord>& records)
{
    QStringList out;
    for (const DnsRecord& r : records)
        out << r.address.toString();
    out.sort();
    return out;
}

TEST(MdnsRecordCache, ExpiresByTtlAndCountsRemainingSeconds)
{
    MdnsRecordCache cache;
    const Clock::time_point t0 = Clock::now();
    cache.insertResponse({a("10.0.0.1", 120)}, t0);
    const auto live = cache.lookup(kHost, dns::typeA, t0 + 30s);
    ASSERT_EQ(live.size(), 1);
    EXPECT_EQ(live[0].ttl, 90u);
    EXPECT_EQ(cache.knownAnswers(kHost, dns::typeA, t0 + 60s).size(), 1); // exactly half left
    EXPECT_TRUE(cache.knownAnswers(kHost, dns::typeA, t0 + 61s).isEmpty());
    EXPECT_TRUE(cache.lookup(kHost, dns::typeAAAA, t0).isEmpty());
    EXPECT_EQ(cache.lookup(kHost, dns::typeANY, t0).size(), 1);
    EXPECT_TRUE(cache.lookup(kHost, dns::typeA, t0 + 120s).isEmpty());
    EXPECT_TRUE(cache.removeExpired(t0 + 120s));
    EXPECT_EQ(cache.size(), 0);
}

TEST(MdnsRecordCache, GoodbyeLeavesOneSecondLater)
{
    MdnsRecordCache cache;
    const Clock::time_point t0 = Clock::now();
    cache.insertResponse({a("10.0.0.1", 120), a("10.0.0.2", 120, false)}, t0);
    cache.insertResponse({a("10.0.0.1", 0)}, t0 + 5s);
    EXPECT_EQ(addresses(cache.lookup(kHost, dns::typeA, t0 + 5s + 999ms)), (QStringList{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(addresses(cache.lookup(kHost, dns::typeA, t0 + 6s)), (QStringList{"10.0.0.2"}));
    EXPECT_EQ(*cache.nextExpiry(), t0 + 6s);
}

TEST(MdnsRecordCache, CacheFlushReplacesOlderDataOfTheSameSet)
{
    MdnsRecordCache cache;
    const Clock::time_point t0 = Clock::now();
    cache.insertResponse({a("10.0.0.1", 120)}, t0);
    // Within the first second both stay (one responder may send its set in two packets).
    cache.insertResponse({a("10.0.0.2", 120)}, t0 + 500ms);
    EXPECT_EQ(addresses(cache.lookup(kHost, dns::typeA, t0 + 600ms)), (QStringList{"10.0.0.1", "10.0.0.2"}));
    // Later, a flushing record retires the others it does not repeat.
    cache.insertResponse({a("10.0.0.3", 120), a("10.0.0.2", 120)}, t0 + 10s);
    EXPECT_EQ(addresses(cache.lookup(kHost, dns::typeA, t0 + 11s)), (QStringList{"10.0.0.2", "10.0.0.3"}));
    // Records of another name or type are untouched.
    const DnsRecord srv = DnsRecord::makeSrv(DnsName::fromString(u"x._t._tcp.local"), 1, kHost, 120);
    cache.insertResponse({srv}, t0 + 11s);
    cache.insertResponse({a("10.0.0.9", 120)}, t0 + 20s);
    EXPECT_EQ(cache.lookup(srv.name, dns::typeSRV, t0 + 30s).size(), 1);
}

TEST(MdnsRecordCache, StaysBoundedUnderAFlood)
{
    MdnsRecordCache cache;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < MdnsRecordCache::maxEntries + 500; ++i) {
        DnsRecord r = DnsRecord::makePtr(DnsName::fromString(u"_x._tcp.local"),
                                         DnsName::fromString(QStringLiteral("n%1._x._tcp.local").arg(i)), 4500);
        cache.insertResponse({r}, t0);
    }
    EXPECT_EQ(cache.size(), MdnsRecordCache::maxEntries);
}

} // namespace
