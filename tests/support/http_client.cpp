#include "http_client.h"

#include <QElapsedTimer>
#include <QCoreApplication>
#include <QTcpSocket>

#include <future>

namespace testutil {

QByteArray HttpResult::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

bool HttpResult::hasHeader(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

QByteArray rawExchange(const QString& host, quint16 port, const QByteArray& bytes, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(host, port);
    if (!socket.waitForConnected(timeoutMs))
        return {};
    socket.write(bytes);
    socket.waitForBytesWritten(timeoutMs);
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (socket.waitForReadyRead(100))
            out += socket.readAll();
        if (socket.state() != QAbstractSocket::ConnectedState) {
            out += socket.readAll();
            break;
        }
    }
    return out;
}

HttpResult parseResponse(const QByteArray& raw, bool headRequest)
{
    HttpResult r;
    r.raw = raw;
    const int headerEnd = raw.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return r;
    const QList<QByteArray> lines = raw.left(headerEnd).split('\n');
    if (lines.isEmpty())
        return r;
    const QList<QByteArray> statusParts = lines.first().trimmed().split(' ');
    if (statusParts.size() >= 2)
        r.status = statusParts.at(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon > 0)
            r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    QByteArray rest = raw.mid(headerEnd + 4);
    if (headRequest)
        return r;
    if (r.header("Transfer-Encoding").toLower().contains("chunked")) {
        QByteArray body;
        int pos = 0;
        while (pos < rest.size()) {
            const int eol = rest.indexOf("\r\n", pos);
            if (eol < 0)
                break;
            bool ok = false;
            const int size = rest.mid(pos, eol - pos).split(';').first().trimmed().toInt(&ok, 16);
            if (!ok || size == 0)
                break;
            body += rest.mid(eol + 2, size);
            pos = eol + 2 + size + 2;
        }
        r.body = body;
    } else if (r.hasHeader("Content-Length")) {
        r.body = rest.left(r.header("Content-Length").toInt());
    } else {
        r.body = rest;
    }
    return r;
}

HttpResult httpRequest(const QString& host, quint16 port, const QByteArray& method, const QByteArray& path,
                       const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body, int timeoutMs)
{
    QByteArray req = method + ' ' + path + " HTTP/1.1\r\nHost: " + host.toUtf8() + ':' + QByteArray::number(port) +
                     "\r\nConnection: close\r\n";
    bool hasLength = false;
    for (const auto& h : headers) {
        req += h.first + ": " + h.second + "\r\n";
        if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0)
            hasLength = true;
    }
    if (!hasLength && (!body.isEmpty() || method == "POST" || method == "PUT"))
        req += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return parseResponse(rawExchange(host, port, req, timeoutMs), method == "HEAD");
}

} // namespace testutil

namespace testutil {

HttpResult httpRequestPumping(const QString& host, quint16 port, const QByteArray& method, const QByteArray& path,
                              const QList<QPair<QByteArray, QByteArray>>& headers, const QByteArray& body, int timeoutMs)
{
    auto future = std::async(std::launch::async, [=] { return httpRequest(host, port, method, path, headers, body, timeoutMs); });
    while (future.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return future.get();
}

} // namespace testutil
