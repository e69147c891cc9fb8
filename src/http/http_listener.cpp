#include "http/http_listener.h"

#include "http/http_connection.h"

#include <QTcpSocket>

HttpListener::HttpListener(HttpHandler handler, QObject* parent)
    : QObject(parent), _handler(std::move(handler))
{
    connect(&_server, &QTcpServer::newConnection, this, &HttpListener::_onNewConnection);
}

HttpListener::~HttpListener()
{
    _server.close();
}

bool HttpListener::listen(const QHostAddress& address, quint16 port)
{
    return _server.listen(address, port);
}

void HttpListener::close()
{
    _server.close();
}

void HttpListener::abortConnections()
{
    for (HttpConnection* c : findChildren<HttpConnection*>(Qt::FindDirectChildrenOnly))
        c->abort();
}

void HttpListener::_onNewConnection()
{
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto* connection = new HttpConnection(socket, _handler, this);
        ++_connections;
        connect(connection, &HttpConnection::finished, this, [this]() { --_connections; });
    }
}
