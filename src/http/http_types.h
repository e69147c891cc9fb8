#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

// Header list that keeps the order in which headers were set and looks names up without
// regard to case. Setting an existing name replaces its value in place.
class HttpHeaders {
public:
    // Value of `name` (several fields of the same name joined with ", "), or nullopt.
    std::optional<QString> value(const QString& name) const;
    QString value(const QString& name, const QString& fallback) const;
    bool contains(const QString& name) const;
    void set(const QString& name, const QString& value);
    void add(const QString& name, const QString& value);
    void remove(const QString& name);
    const QList<QPair<QString, QString>>& items() const { return m_items; }
    bool isEmpty() const { return m_items.isEmpty(); }

private:
    QList<QPair<QString, QString>> m_items;
};

// One parsed request as handlers see it. The body is complete before the handler runs.
struct HttpRequest {
    QString method;   // upper case: "GET", "POST", "HEAD", "OPTIONS", ...
    QString target;   // the request target as sent: "/convert/pdf-to-pcx?dpi=300"
    QString path;     // percent-decoded path without the query: "/convert/pdf-to-pcx"
    QString uri;      // full requested URI: "http://localhost:9999/convert/pdf-to-pcx?dpi=300"
    QList<QPair<QString, QString>> query; // decoded query items in order ('+' is a space)
    HttpHeaders headers;
    QByteArray body;
    QVariantMap context; // "reqId" is set by the request logger
    QString version;     // "HTTP/1.1" or "HTTP/1.0"

    // Header lookup without regard to case.
    std::optional<QString> header(const QString& name) const { return headers.value(name); }
    // First value of the query parameter `key`.
    std::optional<QString> queryValue(const QString& key) const;
    // The request id of the request logger, "-" when missing.
    QString reqId() const;
};

// A response body that is written piece by piece after the handler returned (server-sent
// events). The connection and whoever keeps the stream (the status-stream client list) share
// it. Writes made before the response headers went out are kept and sent right after them.
class HttpStream : public QObject, public std::enable_shared_from_this<HttpStream> {
    Q_OBJECT
public:
    static std::shared_ptr<HttpStream> create();
    ~HttpStream() override;

    // Queues `data` for the client; false when the stream is closed or the client is too slow
    // to keep up (the stream is closed then).
    bool write(const QByteArray& data);
    bool write(const QString& text) { return write(text.toUtf8()); }
    // Ends the response. The connection finishes the body and serves the next request.
    void close();
    bool isOpen() const { return m_open; }

    // Connection side: attach the writer once the headers are out. The writer returns false
    // when the client cannot take more data.
    void _attach(std::function<bool(const QByteArray&)> writer, std::function<void()> onClose);
    // Connection side: the client went away.
    void _clientGone();

    // Output allowed to wait for a client beyond what the system buffers; past it the
    // client counts as not reading and is dropped. Small: a live client takes every event
    // as it comes. Tests lower it.
    static inline qsizetype maxPendingBytes = 64 * 1024;

signals:
    // Emitted once, when the stream ends for any reason (closed by us or by the client).
    void closed();

private:
    HttpStream() = default;
    void _finish(bool notifyConnection);

    bool m_open = true;
    QByteArray m_pending;
    std::function<bool(const QByteArray&)> m_writer;
    std::function<void()> m_onClose;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;
    QByteArray body;
    std::shared_ptr<HttpStream> stream; // set: the body is this stream, `body` is ignored

    // Length the response declares: the body's size, or nullopt for a stream.
    std::optional<qint64> contentLength() const;

    // Compact JSON, "Content-Type: application/json". Member order as built.
    static HttpResponse json(int status, const nlohmann::ordered_json& value);
    // The common error shape: {"error": title, "message": message}.
    static HttpResponse jsonError(int status, const QString& error, const QString& message);
    static HttpResponse text(int status, const QString& text,
                             const QString& contentType = QStringLiteral("text/plain; charset=utf-8"));
    static HttpResponse bytes(int status, const QByteArray& data,
                              const QString& contentType = QStringLiteral("application/octet-stream"));
    // A response whose body is `stream`; add the headers (Content-Type etc.) yourself.
    static HttpResponse streaming(int status, std::shared_ptr<HttpStream> stream);
};

using HttpHandler = std::function<QCoro::Task<HttpResponse>(HttpRequest&)>;
using HttpMiddleware = std::function<HttpHandler(HttpHandler)>;

// nlohmann dump that never throws on text that is not valid UTF-8 (it is replaced).
QByteArray jsonBytes(const nlohmann::ordered_json& value);
// QString <-> JSON text helpers.
inline std::string toJsonString(const QString& s) { return s.toStdString(); }
