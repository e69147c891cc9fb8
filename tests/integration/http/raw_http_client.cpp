/*
 * A raw-socket HTTP client for tests that shares the test's event loop with the server.
 * RawClient's signal handlers append every received byte to `data` and set `closed` when the peer
 * goes away. waitUntil runs short event-loop rounds so those handlers and the server can run while
 * a test waits. readResponses reparses `data` from offset 0 on each round with parseOne until
 * enough complete responses are present. exchange combines connect, send and a single read;
 * freePortPair picks a random localhost port pair for a server to bind.
 */
#include "raw_http_client.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>

namespace httptest {

// Checks pred before the deadline, so a predicate that already holds returns true at once, even
// with timeoutMs 0; otherwise it returns false on the first check after more than timeoutMs has
// passed.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        // Each round gets a fresh nested loop that a single-shot timer quits after about 5 ms, so
        // socket signals and the server's handlers are delivered between checks.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

RawClient::RawClient()
{
    // `data` only ever grows; parsers therefore always rescan from offset 0 rather than consuming
    // bytes.
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket, [this]() { data += m_socket.readAll(); });
    QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this]() {
        // Drains whatever is still buffered before marking the close, so a response that arrives
        // together with the close is not lost.
        data += m_socket.readAll();
        closed = true;
    });
    // An error counts as a close only once the socket is back in UnconnectedState, for example
    // after a refused connection, which ends connectTo's wait early.
    QObject::connect(&m_socket, &QAbstractSocket::errorOccurred, &m_socket, [this](QAbstractSocket::SocketError) {
        if (m_socket.state() == QAbstractSocket::UnconnectedState)
            closed = true;
    });
}

bool RawClient::connectTo(quint16 port, int timeoutMs)
{
    m_socket.connectToHost(QHostAddress::LocalHost, port);
    // Returns false both on timeout and when the connection failed; `closed` stays true after a
    // failure.
    return waitUntil([this]() { return m_socket.state() == QAbstractSocket::ConnectedState || closed; }, timeoutMs)
        && !closed;
}

void RawClient::send(const QByteArray& bytes)
{
    m_socket.write(bytes);
}

QList<testutil::HttpResult> RawClient::readResponses(int count, const QList<int>& headOnly, int timeoutMs)
{
    QList<testutil::HttpResult> out;
    // Clears `out` and restarts at offset 0 on every call, so repeated rounds never duplicate
    // responses; headOnly is matched against the index of the response being parsed, e.g. headOnly
    // {1} with count 2 reads the second response without a body.
    auto parseAll = [&]() {
        out.clear();
        qsizetype pos = 0;
        while (out.size() < count) {
            const auto one = parseOne(data, pos, headOnly.contains(static_cast<int>(out.size())));
            if (!one)
                break;
            out.append(one->first);
            pos += one->second;
        }
        return out.size() >= count;
    };
    waitUntil([&]() { return parseAll() || closed; }, timeoutMs);
    // One final parse after the wait, whether it ended by success, close or timeout, so the result
    // reflects every byte received and may hold fewer than `count` responses.
    parseAll();
    return out;
}

bool RawClient::waitForClose(int timeoutMs)
{
    return waitUntil([this]() { return closed; }, timeoutMs);
}

std::optional<std::pair<testutil::HttpResult, qsizetype>> parseOne(const QByteArray& raw, qsizetype from, bool headOnly)
{
    // Nothing can be parsed until the blank line ending the header block is present; the consumed
    // length returned is measured from `from`.
    const qsizetype headerEnd = raw.indexOf("\r\n\r\n", from);
    if (headerEnd < 0)
        return std::nullopt;
    testutil::HttpResult r = testutil::parseResponse(raw.mid(from, headerEnd + 4 - from), true);
    qsizetype pos = headerEnd + 4;
    // HEAD answers, 1xx, 204 and 304 end at the header block, so only the headers count as
    // consumed.
    if (headOnly || r.status < 200 || r.status == 204 || r.status == 304) {
        r.raw = raw.mid(from, pos - from);
        return std::make_pair(r, pos - from);
    }
    if (r.header("Transfer-Encoding").toLower() == "chunked") {
        QByteArray body;
        for (;;) {
            const qsizetype eol = raw.indexOf("\r\n", pos);
            if (eol < 0)
                return std::nullopt;
            bool ok = false;
            // Each chunk starts with a hex size line: for "5\r\nhello\r\n0\r\n\r\n", size 5 gives
            // the body "hello" and moves pos to eol+9; then size 0 moves pos to eol+4 and ends the
            // loop.
            const qsizetype size = raw.mid(pos, eol - pos).toLongLong(&ok, 16);
            if (!ok)
                return std::nullopt;
            // Returns nullopt until the whole chunk and the CRLF after it have arrived.
            if (raw.size() < eol + 2 + size + 2)
                return std::nullopt;
            body += raw.mid(eol + 2, size);
            pos = eol + 2 + size + 2;
            if (size == 0)
                break;
        }
        r.body = body;
    } else {
        // A missing Content-Length gives 0 from toLongLong, so such a response has an empty body.
        const qsizetype len = r.header("Content-Length").toLongLong();
        if (raw.size() < pos + len)
            return std::nullopt;
        r.body = raw.mid(pos, len);
        pos += len;
    }
    r.raw = raw.mid(from, pos - from);
    return std::make_pair(r, pos - from);
}

testutil::HttpResult exchange(quint16 port, const QByteArray& bytes, bool* closedAfter, bool headOnly)
{
    RawClient client;
    if (!client.connectTo(port))
        return {};
    client.send(bytes);
    // Passing {0} marks the only expected response as a HEAD answer.
    const auto responses = client.readResponses(1, headOnly ? QList<int>{0} : QList<int>{});
    if (closedAfter)
        *closedAfter = client.waitForClose(2000);
    // A default HttpResult means either the connection failed or no complete response arrived in
    // time.
    return responses.isEmpty() ? testutil::HttpResult{} : responses.first();
}

quint16 freePortPair()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        // bounded's upper end is exclusive, so port+1 is at most 60000 and fits in quint16.
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 60000));
        QTcpServer a, b;
        // The comma expression closes both servers and yields true, so the AnyIPv4 check runs only
        // after both localhost binds succeeded and were released.
        if (a.listen(QHostAddress::LocalHost, port) && b.listen(QHostAddress::LocalHost, port + 1)
            && (a.close(), b.close(), true)) {
            QTcpServer any;
            // `any` is destroyed on return, which frees the port again for the caller.
            if (any.listen(QHostAddress::AnyIPv4, port))
                return port;
        }
    }
    // 0 after 200 failed attempts.
    return 0;
}

} // namespace httptest
