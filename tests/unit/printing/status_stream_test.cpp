// The printer status stream against an in-process API server over real sockets.
#include "status_stream_support.h"

#include <QStringDecoder>
#include <QTcpServer>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using namespace printingtest;
using ojson = nlohmann::ordered_json;

namespace {

// Binds the shared status-server fixture to this file's fixed listen port.
class StatusStreamTest : public StatusServerTest {
protected:
    StatusStreamTest()
        : StatusServerTest(29100)
    {
    }
};

} // namespace

TEST_F(StatusStreamTest, WithoutDefaultPrinterTheFirstEventComesAtOnceThenOnePerTick)
{
    StatusStreamClient client(port());
    // Waiting for a complete printer-status event also guarantees the response headers have
    // arrived in raw().
    ASSERT_TRUE(client.waitForEvents(1));
    const QByteArray raw = client.raw();
    EXPECT_TRUE(raw.startsWith("HTTP/1.1 200")) << raw.toStdString();
    EXPECT_TRUE(raw.contains("Content-Type: text/event-stream\r\n"));
    EXPECT_TRUE(raw.contains("Cache-Control: no-cache\r\n"));
    EXPECT_TRUE(raw.contains("Access-Control-Allow-Origin: *\r\n"));
    EXPECT_TRUE(raw.contains("Access-Control-Expose-Headers: Content-Disposition, Content-Encoding\r\n"));

    const ojson first = client.events().first();
    // keysOf keeps ordered_json insertion order, so this checks the member order and that no
    // printer member appears without a default.
    EXPECT_EQ(keysOf(first), (std::vector<std::string>{"hasDefaultPrinter", "isConnected", "message", "timestamp"}));
    EXPECT_EQ(first["hasDefaultPrinter"], false);
    EXPECT_EQ(first["isConnected"], false);
    EXPECT_EQ(first["message"], "Nenhuma impressora padrão configurada");

    // The timestamp changes every tick, so every tick pushes an event.
    ASSERT_TRUE(client.waitForEvents(4, 5000));

    // Accented texts arrive as valid UTF-8.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decodes the whole raw stream, headers and chunk framing included, so hasError flags an
    // invalid UTF-8 byte anywhere.
    const QString text = decoder.decode(client.raw());
    EXPECT_FALSE(decoder.hasError());
    EXPECT_TRUE(text.contains(QStringLiteral("Nenhuma impressora padrão configurada")));
}

// A local TCP listener stands in for a network printer; accepted sockets are dropped at once
// because only reachability is checked.
TEST_F(StatusStreamTest, ReportsThePrinterGoingAwayAndPicksUpADefaultSetByAnotherProcess)
{
    QTcpServer printer;
    ASSERT_TRUE(printer.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&printer, &QTcpServer::newConnection, [&] {
        while (auto* s = printer.nextPendingConnection())
            s->deleteLater();
    });

    StatusStreamClient client(port());
    ASSERT_TRUE(client.waitForEvents(1));
    EXPECT_EQ(client.events().last()["hasDefaultPrinter"], false);

    // Written to the store the way the command line does it, behind the service's back.
    PrinterDevice p = networkPrinter(QStringLiteral("127.0.0.1:%1").arg(printer.serverPort()));
    p.brand = QStringLiteral("Zebra");
    // The JSON is written straight into the store key, so the stream must notice the new default
    // without any call into the printer service.
    ASSERT_TRUE(SettingsStore::instance().setString(QStringLiteral("default_printer"), QString::fromStdString(p.toJson(false).dump())));

    // The emptiness check keeps last() from being taken on an empty list before the next event
    // arrives.
    ASSERT_TRUE(client.waitUntil([&] { return !client.events().isEmpty() && client.events().last()["isConnected"] == true; }, 5000));
    const ojson connected = client.events().last();
    EXPECT_EQ(keysOf(connected), (std::vector<std::string>{"hasDefaultPrinter", "isConnected", "printer", "message", "timestamp"}));
    EXPECT_EQ(connected["message"], "Impressora conectada");
    // Comparing dumps of ordered_json checks exact member order, and also shows that brand,
    // although set on p, is left out of the event.
    EXPECT_EQ(connected["printer"].dump(),
              ojson({{"name", "Zebra ZT230"}, {"address", p.address.toStdString()}, {"type", "PrinterType.network"}, {"model", "ZT230"},
                     {"isThermal", true}})
                  .dump());

    // With the listener closed, the next connection test fails. The stream then reports
    // disconnected while still having a default.
    printer.close();
    ASSERT_TRUE(client.waitUntil([&] { return client.events().last()["isConnected"] == false; }, 5000));
    EXPECT_EQ(client.events().last()["message"], "Impressora desconectada");
    EXPECT_EQ(client.events().last()["hasDefaultPrinter"], true);
}

TEST_F(StatusStreamTest, GoneClientsLeaveTheListAndStopEndsEveryStream)
{
    StatusStreamClient a(port());
    StatusStreamClient b(port());
    ASSERT_TRUE(a.waitForEvents(1));
    ASSERT_TRUE(b.waitForEvents(1));
    EXPECT_EQ(server.statusStreamClientCount(), 2);

    // abort drops the socket at once; the server's list shrinks later, so the count is polled
    // rather than checked immediately.
    a.disconnect();
    ASSERT_TRUE(b.waitUntil([&] { return server.statusStreamClientCount() == 1; }, 5000));
    const auto before = b.events().size();
    // Two more events after the drop show the remaining client is still served.
    ASSERT_TRUE(b.waitForEvents(static_cast<int>(before) + 2)); // the remaining client still gets its events

    QCoro::waitFor(server.stop());
    EXPECT_EQ(server.statusStreamClientCount(), 0);
    // The chunked body is ended properly, so the client sees a complete response.
    ASSERT_TRUE(b.waitUntil([&] { return b.raw().endsWith("0\r\n\r\n"); }, 5000)) << b.raw().right(200).toStdString();
}

// These are pure helpers, so no server is involved. An SSE frame is the event line, then a data
// line carrying the compact dump, then a blank line. _mapsEqual compares content deeply.
TEST(StatusStreamFormat, EventTextAndMapComparison)
{
    const ojson status = {{"hasDefaultPrinter", true},
                          {"isConnected", false},
                          {"printer", {{"name", "Balcão"}, {"address", "10.0.0.5"}}},
                          {"message", "Impressora desconectada"},
                          {"timestamp", "2025-03-07T14:05:09.123"}};
    EXPECT_EQ(HttpApiServer::_formatSSEMessage(status),
              QByteArray("event: printer-status\ndata: ") + QByteArray::fromStdString(status.dump()) + "\n\n");

    ojson insidePrinter = status;
    insidePrinter["printer"]["address"] = "10.0.0.6";
    ojson missingKey = status;
    missingKey.erase("timestamp");
    // The member count and value stay the same but the key differs, so equality must compare keys
    // and not only sizes or values.
    missingKey["other"] = "2025-03-07T14:05:09.123";
    ojson extraKey = status;
    extraKey["extra"] = 1;
    // The same members are inserted in reverse order, so their dumps differ while _mapsEqual must
    // still report equal.
    ojson reordered = ojson::object();
    for (auto it = status.rbegin(); it != status.rend(); ++it)
        reordered[it.key()] = it.value();

    EXPECT_TRUE(HttpApiServer::_mapsEqual(status, status));
    EXPECT_TRUE(HttpApiServer::_mapsEqual(status, reordered)); // member order does not matter
    EXPECT_FALSE(HttpApiServer::_mapsEqual(status, insidePrinter));
    EXPECT_FALSE(HttpApiServer::_mapsEqual(status, missingKey));
    EXPECT_FALSE(HttpApiServer::_mapsEqual(status, extraKey));
    // An empty object stands for the initial "last status", so the first real status always counts
    // as a change.
    EXPECT_FALSE(HttpApiServer::_mapsEqual(status, ojson::object())); // the empty first "last status"
}
