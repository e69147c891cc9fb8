#include "cluster/peer_http_client.h"

#include "cluster/cluster_trust.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

namespace {

// One manager for all peer traffic, so connections to a peer are reused between hellos.
QNetworkAccessManager& manager()
{
    static QPointer<QNetworkAccessManager> instance;
    if (!instance) {
        instance = new QNetworkAccessManager(QCoreApplication::instance());
        // Peers are on the local network; a proxy from the environment must not be used.
        instance->setProxy(QNetworkProxy::NoProxy);
    }
    return *instance;
}

// Deletes the reply when the request is over, unless its manager already took it away.
struct ReplyHolder {
    QPointer<QNetworkReply> reply;
    ~ReplyHolder()
    {
        if (reply)
            reply->deleteLater();
    }
};

QUrl peerUrl(const QString& address, int port, const QString& path)
{
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address);
    url.setPort(port);
    url.setPath(path);
    if (address.isEmpty() || port < 1 || port > 65535 || !url.isValid())
        return {};
    return url;
}

QString invalidPeer(const QString& address, int port)
{
    return QStringLiteral("endereço de peer inválido: %1:%2").arg(address).arg(port);
}

// Waits for the reply within the time-out and reads its status and body.
QCoro::Task<PeerHttpResult> finish(QNetworkReply* started, std::optional<std::chrono::milliseconds> timeout)
{
    PeerHttpResult result;
    ReplyHolder holder{started};
    QNetworkReply* reply = holder.reply;
    // Computed outside the co_await: g++ 12 mishandles conditional temporaries inside one.
    const std::chrono::milliseconds limit = timeout.value_or(std::chrono::milliseconds(-1));
    const bool finished = co_await qCoro(reply).waitForFinished(limit);
    if (!holder.reply) {
        result.error = QStringLiteral("requisição cancelada");
        co_return result;
    }
    if (!finished) {
        reply->abort();
        result.error = QStringLiteral("tempo esgotado após %1 ms").arg(timeout ? timeout->count() : 0);
        co_return result;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() > 0) {
        result.status = status.toInt();
        result.body = reply->readAll();
    } else {
        result.error = reply->errorString();
    }
    co_return result;
}

QNetworkRequest plainRequest(const QUrl& url)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

} // namespace

QCoro::Task<PeerHttpResult> postJsonToPeer(QString address, int port, QString path, QByteArray json,
                                           std::optional<std::chrono::milliseconds> timeout)
{
    const QUrl url = peerUrl(address, port, path);
    if (url.isEmpty())
        co_return PeerHttpResult{0, invalidPeer(address, port), {}};
    QNetworkRequest request = plainRequest(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // With a cluster secret set, peers accept only signed messages.
    for (const auto& [name, value] : clustertrust::headersFor("POST", path.toUtf8(), json))
        request.setRawHeader(name, value);
    co_return co_await finish(manager().post(request, json), timeout);
}

QCoro::Task<PeerHttpResult> getFromPeer(QString address, int port, QString path, std::optional<std::chrono::milliseconds> timeout)
{
    const QUrl url = peerUrl(address, port, path);
    if (url.isEmpty())
        co_return PeerHttpResult{0, invalidPeer(address, port), {}};
    co_return co_await finish(manager().get(plainRequest(url)), timeout);
}
