#pragma once

#include "http/http_types.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>

// Accepts connections on one address and port and hands every request to one handler.
// close() stops accepting; connections already open keep being served until they end.
class HttpListener : public QObject {
    Q_OBJECT
public:
    explicit HttpListener(HttpHandler handler, QObject* parent = nullptr);
    ~HttpListener() override;

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return _server.errorString(); }
    bool isListening() const { return _server.isListening(); }
    QHostAddress serverAddress() const { return _server.serverAddress(); }
    quint16 serverPort() const { return _server.serverPort(); }
    void close();
    // Drops every open connection at once.
    void abortConnections();
    int connectionCount() const { return _connections; }

private:
    void _onNewConnection();

    HttpHandler _handler;
    QTcpServer _server;
    int _connections = 0;
};
