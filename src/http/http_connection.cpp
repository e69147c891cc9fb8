#include "http/http_connection.h"

#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/exception_text.h"

#include <QUrl>

#include <sys/ioctl.h>

namespace {

int g_timeoutMs = 30000;
int g_minBodyBytesPerSecond = 1024;
int g_bodyGraceMs = 10000;
qint64 g_maxUnsentBytes = 256 * 1024;
const QString kCategory = QStringLiteral("http_api");

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return status >= 500 ? "Error" : status >= 400 ? "Client Error" : "Status";
    }
}

// Header text from a handler must not be able to start a new header line.
QByteArray headerBytes(const QString& text)
{
    QByteArray out = text.toUtf8();
    out.replace('\r', ' ');
    out.replace('\n', ' ');
    out.replace('\0', ' ');
    return out;
}

QString errorTitle(int status)
{
    switch (status) {
    case 408: return QStringLiteral("Tempo esgotado");
    case 413: return QStringLiteral("Requisição muito grande");
    case 431: return QStringLiteral("Cabeçalhos muito grandes");
    case 501: return QStringLiteral("Não implementado");
    case 505: return QStringLiteral("Versão HTTP não suportada");
    default: return QStringLiteral("Requisição inválida");
    }
}

QString decodeComponent(QString text, bool plusIsSpace)
{
    if (plusIsSpace)
        text.replace(QLatin1Char('+'), QLatin1Char(' '));
    return QUrl::fromPercentEncoding(text.toLatin1());
}

} // namespace

HttpConnection::HttpConnection(QTcpSocket* socket, HttpHandler handler, QObject* parent)
    : QObject(parent), m_socket(socket), m_handler(std::move(handler))
{
    m_socket->setParent(this);
    // Answers go out in one write each; without Nagle's delay they leave at once instead of
    // waiting for the client's delayed acknowledgement of the previous segment.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Bounded read buffer: while answers are pending the client is simply not read from.
    // Each turn of the event loop takes at most this much of an upload, so a large body
    // arrives in short steps with timers and other clients served in between.
    m_socket->setReadBufferSize(256 * 1024);
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &HttpConnection::_onTimeout);
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpConnection::_onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &HttpConnection::_onDisconnected);
    connect(m_socket, &QTcpSocket::bytesWritten, this, &HttpConnection::_onBytesWritten);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            _onDisconnected();
    });
    m_lastActivity.start();
    _armTimer();
    if (m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::_onReadyRead, Qt::QueuedConnection);
}

HttpConnection::~HttpConnection()
{
    // The socket is deleted after us as our child; nothing it signals may reach us then.
    m_socket->disconnect(this);
    for (const auto& slot : m_slots)
        if (slot->response.stream)
            slot->response.stream->_clientGone();
}

void HttpConnection::setTimeout(int ms)
{
    g_timeoutMs = ms;
}

int HttpConnection::timeout()
{
    return g_timeoutMs;
}

void HttpConnection::setMinBodyRate(int bytesPerSecond, int graceMs)
{
    g_minBodyBytesPerSecond = std::max(0, bytesPerSecond);
    g_bodyGraceMs = std::max(0, graceMs);
}

void HttpConnection::setMaxUnsentBytes(qint64 bytes)
{
    g_maxUnsentBytes = std::max<qint64>(1, bytes);
}

qint64 HttpConnection::maxUnsentBytes()
{
    return g_maxUnsentBytes;
}

bool HttpConnection::_backPressured() const
{
    return m_socket->bytesToWrite() > g_maxUnsentBytes;
}

bool HttpConnection::_mayRead() const
{
    return !m_stopParsing && !m_gone && m_slots.size() < maxPipelined && !_backPressured();
}

bool HttpConnection::isIdle() const
{
    if (m_gone || m_closing || !m_slots.empty() || m_parser.hasPartialRequest() || m_socket->bytesAvailable() > 0)
        return false;
    // A request the kernel holds for us (a client accepted this turn, not read yet) is a
    // request to answer, not an idle connection to give up.
    int pending = 0;
    return ::ioctl(static_cast<int>(m_socket->socketDescriptor()), FIONREAD, &pending) != 0 || pending == 0;
}

void HttpConnection::abort()
{
    if (m_gone)
        return;
    m_socket->abort();
    _onDisconnected();
}

void HttpConnection::closeWhenIdle()
{
    if (m_gone)
        return;
    m_stopParsing = true;
    m_closeWhenDrained = true;
    if (m_slots.empty())
        _closeConnection();
}

void HttpConnection::_onReadyRead()
{
    if (m_gone)
        return;
    if (m_stopParsing) {
        // Nothing more will be answered here; do not let the client fill our memory.
        m_socket->readAll();
        return;
    }
    if (!_mayRead())
        return; // resumed from _flush once answers are done, or once the client took them
    if (!m_parser.hasPartialRequest())
        m_headClock.start();
    const bool wasReadingBody = m_parser.readingBody();
    const qint64 read = m_parser.readFrom(*m_socket);
    m_lastActivity.start();
    if (wasReadingBody)
        m_bodyBytes += read;
    _processBuffer();
    _trackBody();
    _armTimer();
}

void HttpConnection::_trackBody()
{
    if (!m_parser.readingBody()) {
        m_bodyClock.invalidate();
        return;
    }
    if (!m_bodyClock.isValid()) {
        m_bodyClock.start();
        m_bodyBytes = m_parser.bufferedBytes();
    }
}

void HttpConnection::_processBuffer()
{
    if (m_processing) {
        m_processAgain = true;
        return;
    }
    m_processing = true;
    do {
        m_processAgain = false;
        while (_mayRead()) {
            const auto result = m_parser.next();
            if (result == HttpRequestParser::Result::NeedMore) {
                if (m_parser.takeContinueRequest() && m_slots.empty())
                    m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
                break;
            }
            if (result == HttpRequestParser::Result::Error) {
                _queueError(m_parser.errorStatus(), m_parser.errorMessage());
                break;
            }
            HttpRequestParser::Request parsed = m_parser.take();
            m_bodyClock.invalidate();
            auto slot = std::make_shared<Slot>();
            slot->headOnly = parsed.method == QLatin1String("HEAD");
            slot->closeAfter = !parsed.keepAlive;
            slot->http10 = parsed.version == QLatin1String("HTTP/1.0");
            if (slot->closeAfter)
                m_stopParsing = true;
            m_slots.push_back(slot);
            if (m_parser.hasPartialRequest())
                m_headClock.start();
            CrashGuard::detach(_run(QPointer<HttpConnection>(this), m_handler, slot, _buildRequest(std::move(parsed))),
                               QStringLiteral("http_request"));
        }
    } while (m_processAgain && !m_gone);
    m_processing = false;
}

QCoro::Task<void> HttpConnection::_run(QPointer<HttpConnection> connection, HttpHandler handler,
                                       std::shared_ptr<Slot> slot, HttpRequest request)
{
    HttpResponse response;
    try {
        response = co_await handler(request);
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("Erro não tratado na requisição"), exceptionText(e), kCategory);
        response = HttpResponse::jsonError(500, QStringLiteral("Erro interno do servidor"),
                                           exceptionText(e));
    } catch (...) {
        AppLogger::e(QStringLiteral("Erro não tratado na requisição"), std::nullopt, kCategory);
        response = HttpResponse::jsonError(500, QStringLiteral("Erro interno do servidor"),
                                           QStringLiteral("unknown error"));
    }
    if (!connection) {
        if (response.stream)
            response.stream->_clientGone();
        co_return;
    }
    connection->_complete(slot, std::move(response));
}

HttpRequest HttpConnection::_buildRequest(HttpRequestParser::Request&& parsed) const
{
    HttpRequest req;
    req.method = parsed.method;
    req.version = parsed.version;
    req.target = parsed.target;
    for (const auto& [name, value] : parsed.headers)
        req.headers.add(name, value);
    req.body = std::move(parsed.body);
    {
        // An IPv4 client of a dual-stack socket shows up as ::ffff:a.b.c.d; give it plainly.
        const QHostAddress peer = m_socket->peerAddress();
        bool isV4 = false;
        const quint32 v4 = peer.toIPv4Address(&isV4);
        // Handlers that answer the client's host itself (the cluster's reciprocal hello)
        // read it from here, never from the request's contents.
        req.context.insert(QStringLiteral("peerAddress"), isV4 ? QHostAddress(v4).toString() : peer.toString());
    }

    QString pathAndQuery = parsed.target;
    if (pathAndQuery.startsWith(QLatin1String("http://")) || pathAndQuery.startsWith(QLatin1String("https://"))) {
        req.uri = pathAndQuery;
        const qsizetype hostStart = pathAndQuery.indexOf(QLatin1String("://")) + 3;
        const qsizetype slash = pathAndQuery.indexOf(QLatin1Char('/'), hostStart);
        pathAndQuery = slash < 0 ? QStringLiteral("/") : pathAndQuery.mid(slash);
    } else {
        QString host = req.headers.value(QStringLiteral("host"), QString());
        if (host.isEmpty()) {
            const QHostAddress local = m_socket->localAddress();
            host = (local.protocol() == QAbstractSocket::IPv6Protocol ? QLatin1Char('[') + local.toString() + QLatin1Char(']')
                                                                        : local.toString())
                   + QLatin1Char(':') + QString::number(m_socket->localPort());
        }
        req.uri = QStringLiteral("http://") + host + (pathAndQuery == QLatin1String("*") ? QString() : pathAndQuery);
    }

    const qsizetype hash = pathAndQuery.indexOf(QLatin1Char('#'));
    if (hash >= 0)
        pathAndQuery.truncate(hash);
    const qsizetype q = pathAndQuery.indexOf(QLatin1Char('?'));
    const QString rawPath = q < 0 ? pathAndQuery : pathAndQuery.left(q);
    req.path = decodeComponent(rawPath, false);
    if (q >= 0) {
        const QString queryText = pathAndQuery.mid(q + 1);
        for (const QString& item : queryText.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
            const qsizetype eq = item.indexOf(QLatin1Char('='));
            const QString key = decodeComponent(eq < 0 ? item : item.left(eq), true);
            const QString value = eq < 0 ? QString() : decodeComponent(item.mid(eq + 1), true);
            req.query.append({key, value});
        }
    }
    return req;
}

void HttpConnection::_complete(const std::shared_ptr<Slot>& slot, HttpResponse response)
{
    if (m_gone) {
        if (response.stream)
            response.stream->_clientGone();
        return;
    }
    slot->response = std::move(response);
    slot->done = true;
    // A handler that answers "Connection: close" (a refused client) ends the connection.
    if (slot->response.headers.value(QStringLiteral("connection")).value_or(QString()).compare(QLatin1String("close"), Qt::CaseInsensitive) == 0) {
        slot->closeAfter = true;
        m_stopParsing = true;
    }
    _flush();
}

void HttpConnection::_flush()
{
    if (m_flushing) {
        m_flushAgain = true;
        return;
    }
    m_flushing = true;
    do {
        m_flushAgain = false;
        _flushOnce();
    } while (m_flushAgain && !m_gone);
    m_flushing = false;

    if (m_gone || m_closing)
        return;
    if (m_closeWhenDrained && m_slots.empty()) {
        _closeConnection();
        return;
    }
    m_lastActivity.start();
    _armTimer();
    _resumeReading();
}

void HttpConnection::_resumeReading()
{
    if (!_mayRead())
        return;
    _processBuffer();
    if (_mayRead() && m_socket->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &HttpConnection::_onReadyRead, Qt::QueuedConnection);
}

void HttpConnection::_onBytesWritten()
{
    if (m_gone || m_closing)
        return;
    // The client is taking its answers: that is activity, and may make room for the next
    // requests it already sent.
    m_lastActivity.start();
    _armTimer();
    _resumeReading();
}

void HttpConnection::_flushOnce()
{
    while (!m_slots.empty() && !m_gone && !m_closing) {
        const auto slot = m_slots.front();
        if (!slot->done || slot->streaming)
            return;
        HttpResponse& resp = slot->response;
        if (resp.stream) {
            // HTTP/1.0 has no chunked encoding: the end of the stream is the end of the connection.
            const bool chunked = !slot->http10;
            if (!chunked)
                slot->closeAfter = true;
            if (slot->headOnly) {
                _writeHead(*slot, chunked, slot->closeAfter);
                m_slots.pop_front();
                resp.stream->_clientGone();
                if (slot->closeAfter) {
                    _closeConnection();
                    return;
                }
                continue;
            }
            _writeHead(*slot, chunked, slot->closeAfter);
            slot->streaming = true;
            const QPointer<HttpConnection> self(this);
            auto writer = [self, chunked](const QByteArray& data) -> bool {
                if (!self || self->m_gone || self->m_closing)
                    return false;
                if (self->m_socket->bytesToWrite() > HttpStream::maxPendingBytes) {
                    // The client does not read: give up on it and close the connection, so
                    // that neither its output nor its descriptor stays behind. Not from
                    // inside the stream's write, which is still running.
                    QMetaObject::invokeMethod(self.data(), &HttpConnection::abort, Qt::QueuedConnection);
                    return false;
                }
                if (chunked)
                    self->m_socket->write(QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n");
                else
                    self->m_socket->write(data);
                return true;
            };
            resp.stream->_attach(std::move(writer), [self, slot]() {
                if (self)
                    self->_endStream(slot);
            });
            continue;
        }
        QByteArray out = _head(*slot, false, slot->closeAfter);
        if (!slot->headOnly && resp.status != 204 && resp.status != 304 && !resp.body.isEmpty())
            out += resp.body;
        _send(out);
        m_slots.pop_front();
        if (slot->closeAfter) {
            _closeConnection();
            return;
        }
    }
}

void HttpConnection::_endStream(const std::shared_ptr<Slot>& slot)
{
    if (m_gone || m_slots.empty() || m_slots.front() != slot)
        return;
    if (!slot->http10)
        m_socket->write("0\r\n\r\n");
    m_slots.pop_front();
    if (slot->closeAfter) {
        _closeConnection();
        return;
    }
    _flush();
}

void HttpConnection::_send(const QByteArray& bytes)
{
    m_socket->write(bytes);
    // Straight to the kernel: waiting for the next turn of the event loop would add a poll
    // round before every answer.
    m_socket->flush();
}

void HttpConnection::_writeHead(const Slot& slot, bool chunked, bool closing)
{
    _send(_head(slot, chunked, closing));
}

QByteArray HttpConnection::_head(const Slot& slot, bool chunked, bool closing) const
{
    const HttpResponse& resp = slot.response;
    QByteArray out;
    out.reserve(512);
    out += "HTTP/1.1 " + QByteArray::number(resp.status) + ' ' + reasonPhrase(resp.status) + "\r\n";
    for (const auto& [name, value] : resp.headers.items()) {
        if (name.compare(QLatin1String("content-length"), Qt::CaseInsensitive) == 0
            || name.compare(QLatin1String("transfer-encoding"), Qt::CaseInsensitive) == 0)
            continue;
        if (closing && name.compare(QLatin1String("connection"), Qt::CaseInsensitive) == 0)
            continue;
        out += headerBytes(name) + ": " + headerBytes(value) + "\r\n";
    }
    if (resp.stream) {
        if (chunked)
            out += "Transfer-Encoding: chunked\r\n";
    } else if (resp.status != 204 && resp.status != 304) {
        out += "Content-Length: " + QByteArray::number(resp.body.size()) + "\r\n";
    }
    if (closing)
        out += "Connection: close\r\n";
    else if (slot.http10 && !resp.headers.contains(QStringLiteral("connection")))
        out += "Connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

void HttpConnection::_queueError(int status, const QString& message)
{
    m_stopParsing = true;
    const QString peer = m_socket->peerAddress().toString() + QLatin1Char(':') + QString::number(m_socket->peerPort());
    AppLogger::w(QStringLiteral("http: requisição recusada status=") + QString::number(status) + QStringLiteral(" (")
                     + message + QStringLiteral(") cliente=") + peer,
                 kCategory);
    QString detail = message;
    if (!detail.isEmpty())
        detail[0] = detail[0].toUpper();
    auto slot = std::make_shared<Slot>();
    slot->done = true;
    slot->closeAfter = true;
    slot->response = HttpResponse::jsonError(status, errorTitle(status), detail);
    slot->response.headers.set(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
    m_slots.push_back(slot);
    _flush();
}

void HttpConnection::_closeConnection()
{
    if (m_closing || m_gone)
        return;
    m_closing = true;
    m_stopParsing = true;
    for (const auto& slot : m_slots)
        if (slot->response.stream)
            slot->response.stream->_clientGone();
    m_slots.clear();
    // Sends what is queued, then closes; disconnected() follows. A client that never reads
    // what is queued is cut off when the timer runs out.
    m_timer.start(g_timeoutMs);
    m_socket->disconnectFromHost();
    if (m_socket->state() == QAbstractSocket::UnconnectedState)
        _onDisconnected();
}

void HttpConnection::_onDisconnected()
{
    if (m_gone)
        return;
    m_gone = true;
    m_timer.stop();
    const auto pending = std::exchange(m_slots, {});
    for (const auto& slot : pending)
        if (slot->response.stream)
            slot->response.stream->_clientGone();
    emit finished();
    deleteLater();
}

std::optional<qint64> HttpConnection::_bodyRateMsLeft() const
{
    if (g_minBodyBytesPerSecond <= 0 || !m_bodyClock.isValid() || !m_parser.readingBody())
        return std::nullopt;
    // The bytes so far are enough until grace + bytes / rate.
    const qint64 enoughUntil = g_bodyGraceMs + m_bodyBytes * 1000 / g_minBodyBytesPerSecond;
    return std::max<qint64>(0, enoughUntil - m_bodyClock.elapsed());
}

void HttpConnection::_armTimer()
{
    if (m_gone) {
        m_timer.stop();
        return;
    }
    if (m_closing)
        return;
    if (m_socket->bytesToWrite() > 0) {
        // Answers are waiting for the client to take them: it gets the idle time to take
        // some, every byte it takes starting the clock again.
        m_rateDeadline = false;
        m_timer.start(g_timeoutMs);
        return;
    }
    if (!m_slots.empty()) {
        // An answer is being worked on or streamed; the handler bounds its own time.
        m_timer.stop();
        return;
    }
    int ms = g_timeoutMs;
    if (m_parser.hasPartialRequest() && !m_parser.readingBody() && m_headClock.isValid()) {
        // The head has a deadline of its own, so a client that trickles bytes cannot stay forever.
        ms = static_cast<int>(std::max<qint64>(0, g_timeoutMs - m_headClock.elapsed()));
    }
    // A trickled body is cut off when it falls below the minimum rate.
    const std::optional<qint64> left = _bodyRateMsLeft();
    m_rateDeadline = left && *left < ms;
    if (m_rateDeadline)
        ms = static_cast<int>(*left);
    m_timer.start(ms);
}

void HttpConnection::_onTimeout()
{
    if (m_gone)
        return;
    if (m_closing) {
        m_socket->abort();
        _onDisconnected();
        return;
    }
    if (m_socket->bytesToWrite() > 0) {
        // Nothing of the answers left for a whole idle time: the client does not read. Its
        // answers and requests go with the connection.
        AppLogger::w(QStringLiteral("http: cliente não lê as respostas há %1 ms; conexão encerrada (%2 bytes pendentes) cliente=%3")
                         .arg(g_timeoutMs)
                         .arg(m_socket->bytesToWrite())
                         .arg(m_socket->peerAddress().toString()),
                     kCategory);
        abort();
        return;
    }
    if (!m_slots.empty())
        return;
    if (m_parser.hasPartialRequest()) {
        if (m_rateDeadline && m_parser.readingBody()) {
            _queueError(408, QStringLiteral("corpo da requisição chegando devagar demais (mínimo de %1 bytes por segundo)")
                                 .arg(g_minBodyBytesPerSecond));
            return;
        }
        _queueError(408, QStringLiteral("tempo esgotado aguardando a requisição"));
        return;
    }
    _closeConnection();
}
