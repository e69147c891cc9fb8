#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

// The small part of SNMP v2c that printer identification needs: a GetRequest for a few
// object identifiers, and the GetResponse that answers it. BER (the basic encoding rules)
// with definite lengths only, as every agent sends them.
namespace snmp {

// The identifiers asked of a printer: its configured name, its description and the
// description of its first host-resources device (the printer engine on label printers).
inline constexpr char kSysName[] = "1.3.6.1.2.1.1.5.0";
inline constexpr char kSysDescr[] = "1.3.6.1.2.1.1.1.0";
inline constexpr char kHrDeviceDescr1[] = "1.3.6.1.2.1.25.3.2.1.3.1";

// One variable binding of a response. `text` holds the value when it is an OCTET STRING;
// any other value (an integer, or the noSuchObject / noSuchInstance / endOfMibView
// exceptions an agent answers for an object it does not have) leaves it empty.
struct VarBind {
    QString oid; // dotted form, "1.3.6.1.2.1.1.5.0"
    std::optional<QByteArray> text;
};

struct Response {
    qint32 requestId = 0;
    qint32 errorStatus = 0;
    qint32 errorIndex = 0;
    QByteArray community;
    QList<VarBind> bindings;
};

// A v2c GetRequest with NULL values for the dotted identifiers; an empty array when an
// identifier is not a valid dotted OID (at least two arcs, first 0-2, second < 40 under 0
// and 1).
QByteArray encodeGetRequest(const QByteArray& community, qint32 requestId, const QList<QByteArray>& oids);

// A v2c (or v1) GetResponse. nullopt for anything else or anything malformed: a length
// past the end of its container, an indefinite or over-long length, an integer wider
// than 32 bits, trailing bytes, a PDU that is not a response.
std::optional<Response> parseResponse(QByteArrayView datagram);

// The value of `oid` in the response as printable text: control characters become
// spaces, surrounding blanks are trimmed, at most `maxLength` characters. Empty when the
// agent did not give that object as a string.
QString textOf(const Response& response, const char* oid, int maxLength = 128);

} // namespace snmp
