#include "http/printer_warning.h"

#include "logging/app_logger.h"
#include "printers/printer_status_service.h"

#include <QStringList>

namespace routes {

// A printer that reported paper out or its head open keeps the job until someone fixes it;
// the success answer says so in "warning" and the log records it. Only the last reading
// counts (at most a few seconds old): printing never waits for a status query.
void addPrinterWarning(nlohmann::ordered_json& body, const PrinterDevice& printer, const QString& logPrefix)
{
    const std::optional<PrinterStatusReading> reading =
        PrinterStatusService::instance().latest(printer, PrinterStatusService::kTrustedAge);
    if (!reading || !reading->blocksPrinting())
        return;
    QStringList reasons;
    if (reading->host->paperOut)
        reasons.append(QStringLiteral("Sem papel"));
    if (reading->host->headOpen)
        reasons.append(QStringLiteral("Cabeça aberta"));
    const QString joined = reasons.join(QStringLiteral(", "));
    nlohmann::ordered_json warning;
    warning["message"] = (QStringLiteral("Trabalho enviado, mas a impressora informou: ") + joined
                          + QStringLiteral(". A etiqueta será impressa quando o problema for resolvido."))
                             .toStdString();
    warning["paperOut"] = reading->host->paperOut;
    warning["headOpen"] = reading->host->headOpen;
    warning["readAt"] = reading->toJson()["readAt"];
    body["warning"] = std::move(warning);
    AppLogger::w(logPrefix + QStringLiteral(": impressora informou ") + joined + QStringLiteral("; trabalho enviado mesmo assim"),
                 QStringLiteral("http_api"));
}

} // namespace routes
