#include "http/http_listener.h"

#include "http/http_connection.h"
#include "logging/app_logger.h"

#include <QTcpSocket>

#include <algorithm>
#include <vector>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kCategory = QStringLiteral("http_api");
// Pause before accepting again after the process ran out of descriptors.
constexpr int kAcceptPauseMs = 100;
constexpr qint64 kRefusalLogIntervalMs = 60 * 1000;
// Connections accepted per wake-up of the listening socket.
constexpr int kAcceptBatch = 32;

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
    : QObject(parent), m_handler(std::move(handler))
{
    holdSpareDescriptor();
    g_listeners.push_back(this);
    m_server.setListenBacklogSize(listenBacklog);
    m_resumeTimer.setSingleShot(true);
    connect(&m_resumeTimer, &QTimer::timeout, this, [this] {
        if (m_acceptNotifier) {
            m_acceptNotifier->setEnabled(true);
            _acceptPending();
        }
    });
}

HttpListener::~HttpListener()
{
    std::erase(g_listeners, this);
    m_acceptNotifier.reset();
    m_server.close();
}

bool HttpListener::listen(const QHostAddress& address, quint16 port)
{
    if (!m_server.listen(address, port))
        return false;
    // QTcpServer keeps retrying a failed accept; the listening socket is read here instead.
    m_server.pauseAccepting();
    m_acceptNotifier = std::make_unique<QSocketNotifier>(m_server.socketDescriptor(), QSocketNotifier::Read);
    connect(m_acceptNotifier.get(), &QSocketNotifier::activated, this, &HttpListener::_acceptPending);
    return true;
}

void HttpListener::close()
{
    m_resumeTimer.stop();
    m_acceptNotifier.reset();
    m_server.close();
}

void HttpListener::abortConnections()
{
    for (HttpConnection* c : findChildren<HttpConnection*>(Qt::FindDirectChildrenOnly))
        c->abort();
}

void HttpListener::releaseConnections()
{
    close();
    for (HttpConnection* c : findChildren<HttpConnection*>(Qt::FindDirectChildrenOnly)) {
        c->disconnect(this);
        // Open until it closes: the process-wide count keeps it until then.
        connect(c, &HttpConnection::finished, c, [] { --g_openConnections; });
        c->setParent(nullptr);
        c->closeWhenIdle();
    }
    m_connections = 0;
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

void HttpListener::_acceptPending()
{
    if (!m_acceptNotifier)
        return;
    const int listening = static_cast<int>(m_server.socketDescriptor());
    // Bounded per wake-up, so that a burst does not hold the event loop, and so that the
    // clients accepted in one turn are read and answered (or refused) before the next turn
    // accepts more: a flood then never holds more than a few batches of descriptors at once.
    for (int i = 0; i < kAcceptBatch; ++i) {
        const int descriptor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (descriptor >= 0) {
            _adopt(descriptor);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        if ((errno == EMFILE || errno == ENFILE) && g_spareDescriptor >= 0) {
            // Out of descriptors: shed the waiting client with the spare one.
            ::close(g_spareDescriptor);
            g_spareDescriptor = -1;
            const int shed = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (shed >= 0)
                ::close(shed);
            holdSpareDescriptor();
        }
        _noteRefused(errno == EMFILE || errno == ENFILE ? QStringLiteral("sem descritores de arquivo livres")
                                                        : QStringLiteral("falha ao aceitar conexão: ") + QString::fromLocal8Bit(strerror(errno)));
        // Accept again shortly, when some descriptors may have come free.
        m_acceptNotifier->setEnabled(false);
        m_resumeTimer.start(kAcceptPauseMs);
        return;
    }
}

void HttpListener::_adopt(int descriptor)
{
    if (g_maxConnections > 0 && g_openConnections >= g_maxConnections && !_evictIdleConnection()) {
        // Closed before any object is made for it: a flood costs next to nothing.
        ::close(descriptor);
        _noteRefused(QStringLiteral("limite de %1 conexões abertas atingido").arg(g_maxConnections));
        return;
    }
    auto* socket = new QTcpSocket;
    if (!socket->setSocketDescriptor(descriptor)) {
        ::close(descriptor);
        delete socket;
        return;
    }
    auto* connection = new HttpConnection(socket, m_handler, this);
    ++m_connections;
    ++g_openConnections;
    connect(connection, &HttpConnection::finished, this, [this]() {
        --m_connections;
        --g_openConnections;
    });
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
