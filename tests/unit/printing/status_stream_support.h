#pragma once

// Pieces the printer-status tests share: an in-process API server on a fixed port over a
// fresh store and fresh printer services, and a client of its status stream.

#include "printing_test_support.h"

#include "http/http_api_server.h"
#include "printers/printer_status_service.h"
#include "support/json_keys.h"
#include "support/test_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace printingtest {

using testutil::keysOf;

// A fresh store, printer service and status service (no reading kept from a test before).
inline void resetStatusState()
{
    resetPrinterState();
    PrinterStatusService::resetInstance();
}

// Reads the server-sent events of "/printer/status/stream" while the event loop keeps the
// server running.
class StatusStreamClient {
public:
    explicit StatusStreamClient(quint16 port)
    {
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.write("GET /printer/status/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
    }
    // Waits until `count` events arrived in total; false on time-out.
    bool waitForEvents(int count, int timeoutMs = 5000)
    {
        return waitUntil([&] { return events().size() >= count; }, timeoutMs);
    }
    bool waitForClose(int timeoutMs = 5000)
    {
        return waitUntil([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }
    template <typename Pred>
    bool waitUntil(Pred pred, int timeoutMs)
    {
        return testutil::pumpUntil(
            [&] {
                m_raw += m_socket.readAll();
                return pred();
            },
            timeoutMs);
    }
    // The data of every complete "printer-status" event, in order.
    QList<nlohmann::ordered_json> events()
    {
        static constexpr QByteArrayView kPrefix("event: printer-status\ndata: ");
        m_raw += m_socket.readAll();
        QList<nlohmann::ordered_json> out;
        qsizetype from = 0;
        for (;;) {
            const qsizetype start = m_raw.indexOf(kPrefix, from);
            if (start < 0)
                break;
            const qsizetype dataStart = start + kPrefix.size();
            const qsizetype end = m_raw.indexOf("\n\n", dataStart);
            if (end < 0)
                break;
            out.append(nlohmann::ordered_json::parse(m_raw.mid(dataStart, end - dataStart).toStdString()));
            from = end + 2;
        }
        return out;
    }
    // The last complete event; null before the first.
    nlohmann::ordered_json last()
    {
        const auto all = events();
        return all.isEmpty() ? nlohmann::ordered_json() : all.last();
    }
    QByteArray raw()
    {
        m_raw += m_socket.readAll();
        return m_raw;
    }
    void disconnect() { m_socket.abort(); }

private:
    QTcpSocket m_socket;
    QByteArray m_raw;
};

// An in-process API server listening on `port` for each test, over fresh state.
class StatusServerTest : public ::testing::Test {
protected:
    explicit StatusServerTest(quint16 port)
        : m_listenPort(port)
    {
    }
    void SetUp() override
    {
        resetStatusState();
        QCoro::waitFor(server.start(m_listenPort));
        ASSERT_TRUE(server.isListening());
    }
    void TearDown() override { QCoro::waitFor(server.stop()); }
    quint16 port() const { return static_cast<quint16>(server.port()); }

    HttpApiServer server;

private:
    const quint16 m_listenPort;
};

} // namespace printingtest
