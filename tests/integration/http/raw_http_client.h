#pragma once

#include "support/http_client.h"

#include <QByteArray>
#include <QList>
#include <QTcpSocket>

#include <functional>
#include <optional>

namespace httptest {

// Spins the event loop (the server under test lives on it) until `pred` holds or time runs out.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

// A client that sends raw bytes, so that tests can speak broken HTTP too. Everything runs on
// the test's event loop beside the server.
class RawClient {
public:
    RawClient();
    bool connectTo(quint16 port, int timeoutMs = 5000);
    void send(const QByteArray& bytes);
    // Waits until `count` complete responses were received (HEAD answers have no body: pass
    // their positions in `headOnly`), or the server closed the connection.
    QList<testutil::HttpResult> readResponses(int count, const QList<int>& headOnly = {}, int timeoutMs = 5000);
    bool waitForClose(int timeoutMs = 5000);
    void close() { m_socket.abort(); }

    QByteArray data;     // everything received so far
    bool closed = false; // the server closed the connection

private:
    QTcpSocket m_socket;
};

// One complete response at `from` in `raw`: the response and the bytes it took, or nullopt when
// more bytes are needed. 1xx interim answers are returned like any other.
std::optional<std::pair<testutil::HttpResult, qsizetype>> parseOne(const QByteArray& raw, qsizetype from, bool headOnly);

// Sends `bytes` on a fresh connection and reads one response (and whether the server closed).
testutil::HttpResult exchange(quint16 port, const QByteArray& bytes, bool* closedAfter = nullptr, bool headOnly = false);

// A port P on 127.0.0.1 such that P and P+1 can both be bound right now.
quint16 freePortPair();

} // namespace httptest
