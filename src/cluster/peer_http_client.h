#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

// Outcome of one plain-HTTP request to a peer's API.
struct PeerHttpResult {
    int status = 0;               // 0: no HTTP answer arrived
    std::optional<QString> error; // why no answer arrived (connection failure, time-out)
    QByteArray body;

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

// POSTs `json` ("Content-Type: application/json") to http://address:port + path, straight
// to the peer (never through a proxy). With a time-out the whole exchange is abandoned when
// it takes longer. With a cluster secret set the message is signed (cluster_trust.h).
// Never throws: failures come back in `error`. Runs on the event loop.
QCoro::Task<PeerHttpResult> postJsonToPeer(QString address, int port, QString path, QByteArray json,
                                           std::optional<std::chrono::milliseconds> timeout);
// GETs http://address:port + path, on the same terms (no proxy, no redirects followed,
// the time-out for the whole exchange). Never throws.
QCoro::Task<PeerHttpResult> getFromPeer(QString address, int port, QString path, std::optional<std::chrono::milliseconds> timeout);
