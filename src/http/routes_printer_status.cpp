// "/printer/status": the default printer's own report (paper, head, pause, ribbon, buffer),
// read with the printer's host-status query and shared with the status stream.
#include "http/http_api_server.h"

#include "printers/printer_service.h"
#include "printers/printer_status_service.h"

QCoro::Task<HttpResponse> HttpApiServer::_handleGetPrinterStatus(HttpRequest&)
{
    auto& printers = PrinterService::instance();
    // The command line may have chosen another printer since the last request.
    printers.reloadFromStore();
    const std::optional<PrinterDevice> printer = printers.defaultPrinter();

    nlohmann::ordered_json body;
    PrinterStatusReading reading;
    if (printer) {
        nlohmann::ordered_json summary;
        summary["name"] = printer->name.toStdString();
        summary["address"] = printer->address.toStdString();
        summary["type"] = printerTypeText(printer->type).toStdString();
        body["printer"] = std::move(summary);
        // At most one query in flight and one every two seconds, whoever asks.
        reading = co_await PrinterStatusService::instance().current(*printer);
    } else {
        body["printer"] = nullptr;
    }
    const nlohmann::ordered_json members = reading.toJson();
    for (auto it = members.begin(); it != members.end(); ++it)
        body[it.key()] = it.value();
    co_return HttpResponse::json(200, body);
}
