#include "mdns/cluster_discovery.h"

#include "cluster/cluster_hello.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "mdns/mdns_coordinator_service.h"
#include "printers/printer_service.h"

QCoro::Task<void> startClusterDiscovery(MdnsCoordinatorService& service, int apiPort)
{
    QString failure;
    try {
        MdnsCoordinatorService* self = &service;
        service.setHelloSender(clusterhello::makeHelloSender(
            [self] { return HelloOrigin{self->hostName(), self->ownIpv4(), self->apiPort(), self->printerKey()}; }));
        auto& printers = PrinterService::instance();
        printers.reloadFromStore();
        std::optional<QString> printerKey;
        if (const auto& printer = printers.defaultPrinter())
            printerKey = printer->address;
        co_await service.start(apiPort, printerKey);
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    if (!failure.isNull()) {
        AppLogger::w(QStringLiteral("Falha ao iniciar mDNS: ") + failure, QStringLiteral("app"));
        ErrorLogger::logError(QStringLiteral("main"), failure, QStringLiteral("Falha ao iniciar mDNS"), std::nullopt);
    }
}
