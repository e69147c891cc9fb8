#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpServer>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>

namespace clustertest {

// One request a CaptureServer received.
struct CapturedRequest {
    QByteArray method;
    QByteArray path;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    QByteArray header(const QByteArray& name) const;
    nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body.toStdString()); }
};

// A stand-in for a peer's API on the test's event loop: records every HTTP request and
// answers it with `status` (or never answers when `hang` is set).
class CaptureServer {
public:
    explicit CaptureServer(const QHostAddress& address = QHostAddress(QStringLiteral("127.0.0.2")), quint16 port = 0);
    quint16 port() const { return m_server.serverPort(); }
    QString host() const { return m_server.serverAddress().toString(); }
    QList<CapturedRequest> requests;
    int status = 200;
    bool hang = false;

private:
    QTcpServer m_server;
};

// Spins the event loop until `pred` holds or `timeoutMs` passes.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
// Spins the event loop for `ms`.
void pump(int ms);

// QCoro::waitFor that passes a task's exception on instead of never returning.
template <typename T>
T run(QCoro::Task<T> task)
{
    std::exception_ptr failure;
    auto wrapped = [](QCoro::Task<T> t, std::exception_ptr* out) -> QCoro::Task<std::optional<T>> {
        try {
            co_return co_await std::move(t);
        } catch (...) {
            *out = std::current_exception();
        }
        co_return std::nullopt;
    };
    std::optional<T> value = QCoro::waitFor(wrapped(std::move(task), &failure));
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}
void run(QCoro::Task<void> task);

// A port on 127.0.0.1 free right now.
quint16 freePort();

// An image of `width` x `height` with a black rectangle whose width depends on `mark`, so
// that pages differ; encoded in `format` ("PNG", "WEBP", "JPEG", "BMP").
QByteArray labelImage(int width, int height, int mark, const char* format);

} // namespace clustertest
