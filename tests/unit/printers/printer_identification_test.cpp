// What network printers say about themselves: the SNMP v2c codec (GetRequest out,
// GetResponse in) and the ZPL host-identification answer.
#include "printers/host_identification.h"
#include "printers/snmp_codec.h"

#include <gtest/gtest.h>

namespace {

// A GetResponse as an agent sends it: sysName in UTF-8, a sysDescr long enough for the
// two-byte length form, and noSuchObject for hrDeviceDescr.1.
const QByteArray kResponse = QByteArray::fromHex(
    "3081fe02010104067075626c6963a281f00204123456780201000201003081e1301e06082b060102010105000412457870656469c3a7c3a36f20446f"
    "636120333081ad06082b060102010101000481a05a6562726120546563686e6f6c6f67696573205a5443205a443432312d323033647069205a504c"
    "205a6562726120546563686e6f6c6f67696573205a5443205a443432312d323033647069205a504c205a6562726120546563686e6f6c6f676965"
    "73205a5443205a443432312d323033647069205a504c205a6562726120546563686e6f6c6f67696573205a5443205a443432312d3230336470"
    "69205a504c20300f060b2b060102011903020103018000");

TEST(SnmpCodec, GetRequestIsTheStandardEncoding)
{
    // What any SNMP manager sends for "GET sysName.0, community public, request id 0x12345678".
    EXPECT_EQ(snmp::encodeGetRequest("public", 0x12345678, {snmp::kSysName}).toHex(),
              "302902010104067075626c6963a01c020412345678020100020100300e300c06082b060102010105000500");
    // Request ids are minimal two's complement; arcs of 128 and more take several bytes.
    EXPECT_EQ(snmp::encodeGetRequest("p", 200, {"1.3.6.1.4.1.10642.1"}).toHex(),
              "3022020101040170a01a020200c8020100020100300e300c06082b06010401d312010500");
    for (const char* bad : {"1", "3.1", "1.40", "1.3.x", "1..3", ""})
        EXPECT_TRUE(snmp::encodeGetRequest("public", 1, {bad}).isEmpty()) << bad;
}

TEST(SnmpCodec, ResponseGivesTextsByOid)
{
    const auto response = snmp::parseResponse(kResponse);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->requestId, 0x12345678);
    EXPECT_EQ(response->errorStatus, 0);
    EXPECT_EQ(response->community, "public");
    ASSERT_EQ(response->bindings.size(), 3);
    EXPECT_EQ(response->bindings[2].oid, "1.3.6.1.2.1.25.3.2.1.3.1");
    EXPECT_FALSE(response->bindings[2].text) << "noSuchObject is no text";
    EXPECT_EQ(snmp::textOf(*response, snmp::kSysName), QStringLiteral("Expedição Doca 3"));
    EXPECT_EQ(snmp::textOf(*response, snmp::kHrDeviceDescr1), QString());
    EXPECT_EQ(snmp::textOf(*response, snmp::kSysDescr, 40), QStringLiteral("Zebra Technologies ZTC ZD421-203dpi ZPL"));
}

TEST(SnmpCodec, TextsFromTheWireAreMadePrintable)
{
    const auto withText = [](const QByteArray& value) {
        snmp::Response r;
        r.bindings << snmp::VarBind{QString::fromLatin1(snmp::kSysName), value};
        return snmp::textOf(r, snmp::kSysName);
    };
    EXPECT_EQ(withText(QByteArray("  Doca\r\n3\x1b[2J") + QByteArray(1, '\0') + "x"), QStringLiteral("Doca 3 [2J x"));
    EXPECT_EQ(withText("Expedi\xe7\xe3o"), QStringLiteral("Expedição")) << "not UTF-8: read as Latin-1";
    EXPECT_EQ(withText(QByteArray(500, 'A')).size(), 128);
}

TEST(SnmpCodec, MalformedDatagramsAreRefused)
{
    const QByteArray good = kResponse;
    QByteArray request = snmp::encodeGetRequest("public", 7, {snmp::kSysName});
    QByteArray v3 = good;
    v3[6] = 3; // version 3 is not ours
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"empty", QByteArray()},
        {"truncated", good.left(good.size() - 1)},
        {"trailing bytes", good + QByteArray(1, '\0')},
        {"length past the end", QByteArray::fromHex("3005020101")},
        {"indefinite length", QByteArray::fromHex("3080020101040170a2000000")},
        {"five length bytes", QByteArray::fromHex("30850000000003020101")},
        {"a request, not a response", request},
        {"version 3", v3},
        {"integer wider than 32 bits", QByteArray::fromHex("3017020101040170a20f020500ffffffff020100020100300000").left(25)},
        {"unfinished OID arc", QByteArray::fromHex("301a020101040170a212020101020100020100300730050601810500")},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(snmp::parseResponse(c.bytes)) << c.what;
    // The last two with the fault mended parse.
    EXPECT_TRUE(snmp::parseResponse(QByteArray::fromHex("3016020101040170a20e020400ffffff020100020100300000").left(24)));
    EXPECT_TRUE(snmp::parseResponse(QByteArray::fromHex("301a020101040170a2120201010201000201003007300506012b0500")));
}

TEST(HostIdentification, ParsesTheFrameOfTheAnswer)
{
    const struct {
        QByteArray answer;
        const char* model;
        const char* firmware;
        int dpi;
    } cases[] = {
        {"\x02ZD230-203dpi,V84.20.18Z,8,8192KB\x03\r\n", "ZD230-203dpi", "V84.20.18Z", 203},
        {"\r\n\x02ZT410-300dpi,V75.19.15Z,12,4096KB,C\x03", "ZT410-300dpi", "V75.19.15Z", 300},
        {"\x02 GK420t ,V61.17.17Z,8\x03", "GK420t", "V61.17.17Z", 203},
        {"\x02ZT610-600dpi,V1,24,1KB\x03", "ZT610-600dpi", "V1", 600},
        {"\x02X,V1,7,1KB\x03", "X", "V1", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.toStdString());
        EXPECT_TRUE(hostid::answerComplete(c.answer));
        const auto id = hostid::parse(c.answer);
        ASSERT_TRUE(id);
        EXPECT_EQ(id->model, QString::fromLatin1(c.model));
        EXPECT_EQ(id->firmware, QString::fromLatin1(c.firmware));
        EXPECT_EQ(id->dpi, c.dpi);
    }
    for (const QByteArray& bad : {QByteArray("ZD230,V1,8,1KB"), QByteArray("\x02ZD230,V1,8"), QByteArray("\x02ZD230,V1\x03"),
                                  QByteArray("\x02,V1,8,1KB\x03"), QByteArray("\x02\x1b\x01,V1,8\x03")})
        EXPECT_FALSE(hostid::parse(bad)) << bad.toStdString();
    EXPECT_FALSE(hostid::answerComplete("\x02ZD230,V1,8"));
}

} // namespace
