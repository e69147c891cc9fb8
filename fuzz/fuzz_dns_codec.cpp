// libFuzzer target for the mDNS DNS message codec.
#include "mdns/dns_message.h"
#include "mdns/mdns_cache.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray packet = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<DnsMessage> message = DnsMessage::parse(packet);
    if (!message)
        return 0;
    const QByteArray encoded = message->encode();
    const std::optional<DnsMessage> again = DnsMessage::parse(encoded);
    if (!again || again->encode() != encoded)
        std::abort(); // what we accept we must be able to write back faithfully

    MdnsRecordCache cache;
    const auto now = MdnsRecordCache::Clock::now();
    cache.insertResponse(message->answers + message->additionals, now);
    for (const DnsQuestion& q : message->questions) {
        (void)cache.lookup(q.name, q.type, now);
        (void)cache.knownAnswers(q.name, q.type, now);
    }
    cache.removeExpired(now + std::chrono::hours(2));
    return 0;
}
