#include "http/print_steps.h"

#include "http/route_support.h"
#include "logging/app_logger.h"
#include "logging/log_sanitizer.h"
#include "printers/printer_service.h"

namespace printsteps {

std::optional<QString> wantedPrinter(const HttpRequest& request)
{
    std::optional<QString> wanted = request.queryValue(QStringLiteral("printer"));
    if (wanted && wanted->isEmpty())
        return std::nullopt;
    return wanted;
}

HttpResponse printerNotFound(const QString& wanted)
{
    return HttpResponse::jsonError(404, QStringLiteral("Impressora não encontrada"),
                                   QStringLiteral("Nenhuma impressora salva com o endereço ou nome \"") + wanted + QLatin1Char('"'));
}

Resolution resolveTarget(const HttpRequest& request, const QString& logPrefix, const std::function<HttpResponse()>& noDefault)
{
    const std::optional<QString> wanted = wantedPrinter(request);
    std::optional<PrintTarget> target = PrinterService::instance().resolveTarget(wanted);
    if (target) {
        AppLogger::d(logPrefix + QStringLiteral(": impressora ") + target->printer.name + QStringLiteral(" (") + target->printer.address
                         + QStringLiteral(")") + (wanted ? QStringLiteral(" pedida pela requisição") : QStringLiteral(" padrão")),
                     QStringLiteral("http_api"));
        return {std::move(target), std::nullopt};
    }
    if (wanted) {
        AppLogger::w(logPrefix + QStringLiteral(": impressora pedida não encontrada: ") + logsafe::value(*wanted, 100),
                     QStringLiteral("http_api"));
        return {std::nullopt, printerNotFound(*wanted)};
    }
    return {std::nullopt, noDefault()};
}

std::optional<HttpResponse> commonFailure(const std::exception_ptr& failure, const QString& logPrefix)
{
    if (std::optional<HttpResponse> busy = routes::busyAnswer(failure))
        return busy;
    return routes::invalidPdfAnswer(failure, logPrefix);
}

} // namespace printsteps
