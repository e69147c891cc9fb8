#pragma once

#include "http/http_types.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <memory>

// Accepts connections on one address and port and hands every request to one handler.
// close() stops accepting; connections already open keep being served until they end.
//
// Open connections are bounded for the whole process (each one holds a descriptor). At the
// bound a new connection takes the place of the connection idle the longest (one waiting
// for a next request, never one being served); when there is none it is closed at once.
// When the process runs out of descriptors anyway, accepting pauses briefly instead of
// failing for good, and the waiting client is shed with a descriptor kept in reserve for
// that purpose.
class HttpListener : public QObject {
    Q_OBJECT
public:
    // Connections the kernel may hold before they are accepted: bursts of new clients wait
    // there instead of being dropped.
    static constexpr int listenBacklog = 1024;

    explicit HttpListener(HttpHandler handler, QObject* parent = nullptr);
    ~HttpListener() override;

    bool listen(const QHostAddress& address, quint16 port);
    QString errorString() const { return m_server.errorString(); }
    bool isListening() const { return m_server.isListening(); }
    QHostAddress serverAddress() const { return m_server.serverAddress(); }
    quint16 serverPort() const { return m_server.serverPort(); }
    void close();
    // Drops every open connection at once.
    void abortConnections();
    // Lets every open connection outlive this listener: each answers what it has already
    // read, reads nothing more, closes gracefully and deletes itself.
    void releaseConnections();
    int connectionCount() const { return m_connections; }

    // Open connections of every listener of the process together, and the bound on them
    // (0: none).
    static int openConnections();
    static void setMaxConnections(int max);
    static int maxConnections();
    // Connections refused since the process started (bound reached or no descriptor left).
    static qint64 refusedConnections();

private:
    // Accepts every waiting client: our own accept loop, so that running out of descriptors
    // pauses accepting instead of spinning on the failing call.
    void _acceptPending();
    void _adopt(int descriptor);
    // Closes the connection of any listener that has been idle the longest; false when none is idle.
    static bool _evictIdleConnection();
    // Logs a refusal at most once a minute, with the count since the last line.
    void _noteRefused(const QString& reason);

    HttpHandler m_handler;
    QTcpServer m_server; // binds and listens; the accepting is ours
    std::unique_ptr<QSocketNotifier> m_acceptNotifier;
    QTimer m_resumeTimer;
    int m_connections = 0;
};
