// libFuzzer target for the SNMP codec of printer identification. Every input is parsed as
// a response datagram (and its texts read); the input also builds a GetRequest whose PDU,
// turned into a response, must parse back to the same request id, community and OIDs.
#include "printers/snmp_codec.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto response = snmp::parseResponse(bytes)) {
        for (const char* oid : {snmp::kSysName, snmp::kSysDescr, snmp::kHrDeviceDescr1})
            if (snmp::textOf(*response, oid).size() > 128)
                std::abort();
    }

    if (size < 6)
        return 0;
    // First byte: community length; next four: request id; the rest: OID arcs, one byte each.
    const qsizetype communityLength = data[0] % 40;
    if (qsizetype(size) < 5 + communityLength)
        return 0;
    qint32 requestId = 0;
    for (int i = 1; i <= 4; ++i)
        requestId = qint32((quint32(requestId) << 8) | data[i]);
    const QByteArray community = bytes.mid(5, communityLength);
    QList<QByteArray> oids;
    QByteArray current = "1.3";
    int arcs = 0;
    for (qsizetype i = 5 + communityLength; i < qsizetype(size) && oids.size() < 8; ++i) {
        // A zero byte, or 20 arcs (identifiers stay far below the codec's 128-byte bound), end an OID.
        if (data[i] == 0 || ++arcs > 20) {
            arcs = 0;
            oids << current;
            current = "1.3";
        } else {
            current += '.' + QByteArray::number(int(data[i]) * 1000003 % 4294967);
        }
    }
    oids << current;
    QByteArray request = snmp::encodeGetRequest(community, requestId, oids);
    if (request.isEmpty())
        std::abort(); // every OID built above is valid
    // The PDU tag follows the message header, the version and the community: turn the
    // GetRequest into a response.
    const qsizetype outerHeader = (quint8(request[1]) & 0x80) ? 2 + (quint8(request[1]) & 0x7F) : 2;
    const qsizetype pduAt = outerHeader + 3 + 2 + communityLength;
    if (pduAt >= request.size() || request[pduAt] != char(0xA0))
        std::abort();
    request[pduAt] = char(0xA2);
    const auto parsed = snmp::parseResponse(request);
    if (!parsed || parsed->requestId != requestId || parsed->community != community || parsed->bindings.size() != oids.size())
        std::abort();
    for (qsizetype i = 0; i < oids.size(); ++i)
        if (parsed->bindings[i].oid.toLatin1() != oids[i] || parsed->bindings[i].text)
            std::abort();
    return 0;
}
