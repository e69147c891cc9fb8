/*
 * Test helpers for the cluster integration tests: a small HTTP/1.1 listener that parses requests
 * out of raw socket bytes, records them and answers each with a fixed JSON body, plus helpers that
 * spin the event loop, drive QCoro tasks to completion and draw test images. Each accepted
 * connection keeps its own byte buffer; the readyRead handler appends to it and acts only once a
 * full head and body have arrived. run wraps the task so that an exception is caught inside the
 * coroutine and rethrown on the caller once QCoro::waitFor returns.
 */
#include "cluster_test_support.h"

#include "support/test_util.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTcpSocket>
#include <QThread>

#include <memory>

namespace clustertest {

QByteArray CapturedRequest::header(const QByteArray& name) const
{
    // Names match case-insensitively, the first match wins, and an absent header gives an empty
    // array.
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0)
            return v;
    return {};
}

CaptureServer::CaptureServer(const QHostAddress& address, quint16 port)
{
    m_server.listen(address, port);
    // The server object is the connection's context, so the handler is dropped together with
    // m_server.
    QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) {
            // Shared so that the readyRead lambda, which copies it, keeps one buffer per
            // connection for as long as the socket lives.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                *buffer += socket->readAll();
                // Requests may follow each other on one kept-alive connection.
                for (;;) {
                    // The head ends at the first blank line; without one, the handler waits for
                    // the next readyRead and parses the head again from the start.
                    const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
                    if (headEnd < 0)
                        return;
                    // Splitting on '\n' and trimming each line also strips the '\r' of the CRLF
                    // endings.
                    const QList<QByteArray> lines = buffer->left(headEnd).split('\n');
                    CapturedRequest request;
                    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                    request.method = first.value(0);
                    request.path = first.value(1);
                    // Stays 0 when no Content-Length header is present, so such a request is taken
                    // with an empty body.
                    qsizetype length = 0;
                    for (qsizetype i = 1; i < lines.size(); ++i) {
                        const QByteArray line = lines[i].trimmed();
                        const qsizetype colon = line.indexOf(':');
                        // Skips lines with no colon and lines whose name would be empty.
                        if (colon <= 0)
                            continue;
                        request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
                        if (line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) == 0)
                            length = line.mid(colon + 1).trimmed().toLongLong();
                    }
                    // With headEnd = 100 and length = 20, the request is complete only once 124
                    // bytes are buffered; until then nothing is recorded.
                    if (buffer->size() < headEnd + 4 + length)
                        return;
                    request.body = buffer->mid(headEnd + 4, length);
                    // Drops exactly the consumed request, so the next loop pass parses whatever
                    // followed it on the connection.
                    buffer->remove(0, headEnd + 4 + length);
                    requests.append(request);
                    // A hanging server still records the request but never writes a reply, so the
                    // client is left waiting.
                    if (hang)
                        continue;
                    const QByteArray body = R"({"status":"ok"})";
                    // Content-Length is sent so that the client can find the end of the body on a
                    // kept-alive connection.
                    socket->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: "
                                  + QByteArray::number(body.size()) + "\r\n\r\n" + body);
                }
            });
        }
    });
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs)
{
    return testutil::pumpUntil(pred, timeoutMs);
}

void pump(int ms)
{
    // The predicate is never true, so this always waits the full `ms`.
    waitUntil([] { return false; }, ms);
}

void run(QCoro::Task<void> task)
{
    std::exception_ptr failure;
    auto wrapped = [](QCoro::Task<void> t, std::exception_ptr* out) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            *out = std::current_exception();
        }
    };
    QCoro::waitFor(wrapped(std::move(task), &failure));
    if (failure)
        std::rethrow_exception(failure);
}

quint16 freePort()
{
    // Port 0 lets the system pick a free port; the probe closes on return, which releases the port
    // for the caller.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QByteArray labelImage(int width, int height, int mark, const char* format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // The width grows by 15 pixels per mark, e.g. mark 0 gives 20 and mark 2 gives 50, and the
    // height is half the image's.
    painter.fillRect(10, 10, 20 + 15 * mark, height / 2, Qt::black);
    painter.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return out;
}

} // namespace clustertest
