#pragma once

#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>

// Keeps the saved printers of a cluster's nodes in step: a printer removed here is
// announced to the peers, and a removal announced by a peer is applied here without being
// passed on. One process-wide instance; the application core makes it the printer
// service's removal notifier and gives it the cluster node's broadcast.
class PeerCoordinatorSync {
public:
    using BroadcastCallback = std::function<void(const QString& address)>;

    static PeerCoordinatorSync& instance();

    // Replaces the function that sends the removal to the peers (called without waiting).
    void setBroadcastCallback(BroadcastCallback callback);
    bool hasBroadcastCallback() const { return bool(m_broadcastCallback); }

    // {"type": "printer_removed", "address": ..., "timestamp": ms since the epoch}.
    static nlohmann::ordered_json printerRemovedMessage(const QString& address);

    // A printer was removed here: log it and hand the address to the broadcast callback.
    // Never throws.
    void notifyPrinterRemoved(const QString& address);
    // A peer removed a printer: remove it here too, without telling the peers again.
    // Never throws.
    QCoro::Task<> handlePrinterRemovedFromPeer(QString address);

private:
    PeerCoordinatorSync();

    BroadcastCallback m_broadcastCallback;
};
