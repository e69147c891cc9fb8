#include "cluster/peer_coordinator_sync.h"
#include "logging/exception_text.h"

#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "printers/printer_service.h"

#include <QDateTime>

#include <exception>

namespace {

const QString kCategory = QStringLiteral("p2p_sync");

} // namespace

PeerCoordinatorSync& PeerCoordinatorSync::instance()
{
    static PeerCoordinatorSync sync;
    return sync;
}

PeerCoordinatorSync::PeerCoordinatorSync() = default;

void PeerCoordinatorSync::setBroadcastCallback(BroadcastCallback callback)
{
    m_broadcastCallback = std::move(callback);
}

nlohmann::ordered_json PeerCoordinatorSync::printerRemovedMessage(const QString& address)
{
    nlohmann::ordered_json message;
    message["type"] = "printer_removed";
    message["address"] = address.toStdString();
    message["timestamp"] = QDateTime::currentMSecsSinceEpoch();
    return message;
}

void PeerCoordinatorSync::notifyPrinterRemoved(const QString& address)
{
    try {
        const std::string message = printerRemovedMessage(address).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        AppLogger::i(QStringLiteral("[P2P] Notificando peers sobre remoção de impressora: %1 (%2)")
                         .arg(address, QString::fromStdString(message)),
                     kCategory);
        if (!m_broadcastCallback) {
            AppLogger::w(QStringLiteral("[P2P] Broadcast callback não configurado"), kCategory);
            return;
        }
        const BroadcastCallback callback = m_broadcastCallback;
        callback(address);
    } catch (...) {
        ErrorLogger::logError(kCategory, exceptionText(std::current_exception()),
                              QStringLiteral("Falha ao notificar peers sobre remoção de impressora"));
    }
}

QCoro::Task<> PeerCoordinatorSync::handlePrinterRemovedFromPeer(QString address)
{
    try {
        AppLogger::i(QStringLiteral("[P2P] Processando remoção de impressora recebida de peer: ") + address, kCategory);
        auto& printers = PrinterService::instance();
        // The command line may have changed the saved printers since this process last read them.
        printers.reloadFromStore();
        if (printers.removePrinterByAddress(address, false))
            AppLogger::i(QStringLiteral("Impressora removida via sincronização P2P: ") + address, kCategory);
    } catch (...) {
        ErrorLogger::logError(kCategory, exceptionText(std::current_exception()),
                              QStringLiteral("Falha ao processar remoção de impressora de peer"));
    }
    co_return;
}
