#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A stand-in HTTP server on 127.0.0.1 for the screens' clients: records the request line of
// every request and answers each with `status` and `body` (JSON), or holds it unanswered
// while `hang` is set until release() is called.
class StubHttpServer {
public:
    StubHttpServer()
    {
        m_server.listen(QHostAddress(QStringLiteral("127.0.0.1")));
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                    buffer->append(socket->readAll());
                    const qsizetype end = buffer->indexOf("\r\n\r\n");
                    if (end < 0)
                        return;
                    requests.append(buffer->left(buffer->indexOf("\r\n")));
                    buffer->clear();
                    if (hang)
                        m_held.append(socket);
                    else
                        answer(socket);
                });
            }
        });
    }

    int port() const { return m_server.serverPort(); }

    // Answers the requests held so far.
    void release()
    {
        for (const QPointer<QTcpSocket>& socket : std::exchange(m_held, {}))
            if (socket)
                answer(socket);
    }

    int status = 200;
    QByteArray body = "{}";
    bool hang = false;
    // Request lines ("GET /cluster/status HTTP/1.1"), oldest first.
    QList<QByteArray> requests;

private:
    void answer(QTcpSocket* socket)
    {
        QByteArray response = "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n"
                              "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        socket->write(response);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QList<QPointer<QTcpSocket>> m_held;
};
