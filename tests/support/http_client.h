#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace testutil {

struct HttpResult {
    int status = 0;                                 // 0: no answer
    QList<QPair<QByteArray, QByteArray>> headers;   // in wire order, names as sent
    QByteArray body;
    QByteArray raw;                                 // everything read from the socket

    // Case-insensitive header lookup; empty when absent.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
};

// One HTTP/1.1 request over a fresh TCP connection ("Connection: close"), answered
// within `timeoutMs`. Blocking; runs its own wait, no event loop needed.
HttpResult httpRequest(const QString& host, quint16 port, const QByteArray& method, const QByteArray& path,
                       const QList<QPair<QByteArray, QByteArray>>& headers = {}, const QByteArray& body = {},
                       int timeoutMs = 15000);

// The same, for a server living on this thread's event loop: the request runs on a
// worker thread while this thread keeps processing events.
HttpResult httpRequestPumping(const QString& host, quint16 port, const QByteArray& method, const QByteArray& path,
                              const QList<QPair<QByteArray, QByteArray>>& headers = {}, const QByteArray& body = {},
                              int timeoutMs = 15000);

// Sends raw bytes and reads until the peer closes or `timeoutMs` passes.
QByteArray rawExchange(const QString& host, quint16 port, const QByteArray& bytes, int timeoutMs = 5000);

// Parses a response read off the wire (status line, headers, Content-Length or chunked body).
HttpResult parseResponse(const QByteArray& raw, bool headRequest = false);

} // namespace testutil
