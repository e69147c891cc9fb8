#include "http/http_listener.h"

#include "http/http_connection.h"
#include "logging/app_logger.h"

#include <QTcpSocket>

#include <algorithm>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kCategory = QStringLiteral("http_api");
// Pause before accepting again after the process ran out of descriptors.
constexpr int kAcceptPauseMs = 100;
constexpr qint64 kRefusalLogIntervalMs = 60 * 1000;

int g_openConnections = 0;
int g_maxConnections = 0;
qint64 g_refused = 0;
qint64 g_refusedSinceLog = 0;
QElapsedTimer g_refusalLogClock;
std::vector<HttpListener*> g_listeners;

// One descriptor held back so that a client can still be accepted and closed when the
// process has none left; otherwise it would wait in the backlog until one frees up.
int g_spareDescriptor = -1;

void holdSpareDescriptor()
{
    if (g_spareDescriptor < 0)
        g_spareDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

} // namespace

HttpListener::HttpListener(HttpHandler handler, QObject* parent)
    : QObject(parent), _handler(std::move(handler)), _server(*this)
{
    holdSpareDescriptor();
    g_listeners.push_back(this);
    _server.setListenBacklogSize(listenBacklog);
    _resumeTimer.setSingleShot(true);
    connect(&_resumeTimer, &QTimer::timeout, this, [this] {
        if (_server.isListening())
            _server.resumeAccepting();
    });
    connect(&_server, &QTcpServer::newConnection, this, &HttpListener::_onNewConnection);
    connect(&_server, &QTcpServer::acceptError, this, &HttpListener::_onAcceptError);
}

HttpListener::~HttpListener()
{
    std::erase(g_listeners, this);
    _server.close();
}

bool HttpListener::listen(const QHostAddress& address, quint16 port)
{
    return _server.listen(address, port);
}

void HttpListener::close()
{
    _resumeTimer.stop();
    _server.close();
}

void HttpListener::abortConnections()
{
    for (HttpConnection* c : findChildren<HttpConnection*>(Qt::FindDirectChildrenOnly))
        c->abort();
}

int HttpListener::openConnections()
{
    return g_openConnections;
}

void HttpListener::setMaxConnections(int max)
{
    g_maxConnections = max;
}

int HttpListener::maxConnections()
{
    return g_maxConnections;
}

qint64 HttpListener::refusedConnections()
{
    return g_refused;
}

void HttpListener::Server::incomingConnection(qintptr descriptor)
{
    if (g_maxConnections > 0 && g_openConnections >= g_maxConnections && !_evictIdleConnection()) {
        // Closed before any object is made for it: a flood costs next to nothing.
        ::close(static_cast<int>(descriptor));
        _owner._noteRefused(QStringLiteral("limite de %1 conexões abertas atingido").arg(g_maxConnections));
        return;
    }
    QTcpServer::incomingConnection(descriptor);
}

bool HttpListener::_evictIdleConnection()
{
    HttpConnection* oldest = nullptr;
    for (HttpListener* listener : g_listeners)
        for (HttpConnection* c : listener->findChildren<HttpConnection*>(Qt::FindDirectChildrenOnly))
            if (c->isIdle() && (!oldest || c->idleMs() > oldest->idleMs()))
                oldest = c;
    if (!oldest)
        return false;
    oldest->abort(); // finished() is emitted at once, so the count drops now
    return true;
}

void HttpListener::_onNewConnection()
{
    while (QTcpSocket* socket = _server.nextPendingConnection()) {
        auto* connection = new HttpConnection(socket, _handler, this);
        ++_connections;
        ++g_openConnections;
        connect(connection, &HttpConnection::finished, this, [this]() {
            --_connections;
            --g_openConnections;
        });
    }
}

void HttpListener::_onAcceptError(QAbstractSocket::SocketError error)
{
    // QTcpServer stops accepting after a failed accept. Out of descriptors: shed the waiting
    // client with the spare one, then accept again shortly, when some may have been freed.
    if (error == QAbstractSocket::SocketResourceError && g_spareDescriptor >= 0) {
        ::close(g_spareDescriptor);
        g_spareDescriptor = -1;
        const int shed = ::accept4(static_cast<int>(_server.socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (shed >= 0)
            ::close(shed);
        holdSpareDescriptor();
    }
    _noteRefused(error == QAbstractSocket::SocketResourceError
                     ? QStringLiteral("sem descritores de arquivo livres")
                     : QStringLiteral("falha ao aceitar conexão: ") + _server.errorString());
    if (!_resumeTimer.isActive())
        _resumeTimer.start(kAcceptPauseMs);
}

void HttpListener::_noteRefused(const QString& reason)
{
    ++g_refused;
    ++g_refusedSinceLog;
    if (g_refusalLogClock.isValid() && g_refusalLogClock.elapsed() < kRefusalLogIntervalMs)
        return;
    g_refusalLogClock.start();
    AppLogger::w(QStringLiteral("http: conexões recusadas (") + reason + QStringLiteral("): ")
                     + QString::number(g_refusedSinceLog) + QStringLiteral(" desde o último aviso"),
                 kCategory);
    g_refusedSinceLog = 0;
}
