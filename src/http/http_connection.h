#pragma once

#include "http/http_request_parser.h"
#include "http/http_types.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <memory>
#include <optional>

// One client connection: parses requests as they arrive, runs the handler for each (handlers
// may finish in any order), and writes the responses back in request order. A streamed
// response keeps the connection until its stream closes; the next response follows it.
class HttpConnection : public QObject {
    Q_OBJECT
public:
    HttpConnection(QTcpSocket* socket, HttpHandler handler, QObject* parent = nullptr);
    ~HttpConnection() override;

    // Time a client gets to send a whole request head, to keep a body coming, and to stay
    // idle between requests. One value for all three; tests shorten it.
    static void setTimeout(int ms);
    static int timeout();
    // A body must keep coming at this average rate (bytes per second) once `graceMs` have
    // passed since its head arrived; a client that trickles it is answered 408. A rate of 0
    // turns the check off.
    static void setMinBodyRate(int bytesPerSecond, int graceMs);
    // Requests that may wait for their answers on one connection before reading pauses.
    static constexpr std::size_t maxPipelined = 16;
    // Answer bytes the client has not taken yet above which no further request is read or
    // parsed on that connection (256 KiB; tests lower it). A client that pipelines requests
    // and never reads the answers costs this much, not every answer it asked for.
    static void setMaxUnsentBytes(qint64 bytes);
    static qint64 maxUnsentBytes();

    // Closes the socket at once; running handlers finish into nothing.
    void abort();
    // No request is being received, handled or answered: the connection only waits for the
    // client's next request.
    bool isIdle() const;
    // Milliseconds since the client last sent something or was last answered.
    qint64 idleMs() const { return m_lastActivity.isValid() ? m_lastActivity.elapsed() : 0; }
    // Reads no further requests; answers those already read, then closes gracefully.
    // For connections that outlive their server: the handler is never called again.
    void closeWhenIdle();

signals:
    void finished();

private:
    struct Slot {
        bool done = false;
        bool headOnly = false;   // HEAD: headers only
        bool closeAfter = false; // last response on this connection
        bool http10 = false;
        bool streaming = false;  // headers sent, stream still open
        HttpResponse response;
    };

    // Static so that nothing of the connection is touched after it is gone.
    static QCoro::Task<void> _run(QPointer<HttpConnection> connection, HttpHandler handler,
                                  std::shared_ptr<Slot> slot, HttpRequest request);

    void _onReadyRead();
    void _onBytesWritten();
    // Parses what is buffered and reads on, when the bounds allow it.
    void _resumeReading();
    // The client has not taken enough of its answers to be given more.
    bool _backPressured() const;
    // Reading may go on: nothing closes, pipelining and unsent bytes below their bounds.
    bool _mayRead() const;
    void _processBuffer();
    void _complete(const std::shared_ptr<Slot>& slot, HttpResponse response);
    void _flush();
    void _flushOnce();
    void _endStream(const std::shared_ptr<Slot>& slot);
    void _writeHead(const Slot& slot, bool chunked, bool closing);
    QByteArray _head(const Slot& slot, bool chunked, bool closing) const;
    void _send(const QByteArray& bytes);
    void _closeConnection();
    void _onDisconnected();
    void _onTimeout();
    void _armTimer();
    // Starts the body clock when a body begins to arrive, stops it when none is arriving.
    void _trackBody();
    // Milliseconds until the arriving body falls below the minimum rate (nullopt: no bound).
    std::optional<qint64> _bodyRateMsLeft() const;
    void _queueError(int status, const QString& message);
    HttpRequest _buildRequest(HttpRequestParser::Request&& parsed) const;

    QTcpSocket* m_socket;
    HttpHandler m_handler;
    HttpRequestParser m_parser;
    std::deque<std::shared_ptr<Slot>> m_slots;
    QTimer m_timer;
    QElapsedTimer m_headClock; // since the first byte of the request head now arriving
    QElapsedTimer m_lastActivity;
    QElapsedTimer m_bodyClock; // since the head of the request whose body is arriving
    qint64 m_bodyBytes = 0;    // bytes read since then
    bool m_rateDeadline = false; // the timer runs for the body's minimum rate
    bool m_stopParsing = false; // no more requests are read (close requested or error)
    bool m_closeWhenDrained = false;
    bool m_closing = false;
    bool m_gone = false;
    bool m_flushing = false;
    bool m_flushAgain = false;
    bool m_processing = false;
    bool m_processAgain = false;
};
