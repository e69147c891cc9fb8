// Print routes: convert an uploaded file and print it on the default printer at once, one
// request at a time as they arrive (the cluster's leader queue is for the batch routes).
// And the default-printer query.
#include "http/http_api_server.h"
#include "http/printer_warning.h"
#include "http/route_support.h"
#include "logging/exception_text.h"

#include "http/body_decoding.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "printers/printer_service.h"
#include "printers/printer_status_service.h"

#include <QElapsedTimer>

#include <exception>

namespace {

using routes::tag;
using routes::contentTypeOf;
using routes::elapsed;
using routes::addPrinterWarning;

const QString kCategory = QStringLiteral("http_api");

// The printer as the request found it: changes made while it converts do not change the answer.
std::optional<PrinterDevice> currentDefaultPrinter()
{
    auto& printers = PrinterService::instance();
    // The command line may have chosen another printer since the last request.
    printers.reloadFromStore();
    return printers.defaultPrinter();
}

nlohmann::ordered_json printerSummary(const PrinterDevice& printer)
{
    nlohmann::ordered_json summary;
    summary["name"] = printer.name.toStdString();
    summary["address"] = printer.address.toStdString();
    summary["type"] = printerTypeText(printer.type).toStdString();
    return summary;
}

// The image print routes differ only in the protocol and their texts.
struct ImagePrintRoute {
    QString protocol;     // "zpl" / "ppla"
    QString arrow;        // "bmp->zpl"
    QString upperArrow;   // "BMP->ZPL"
    QString successText;  // "Arquivo BMP convertido para ZPL e enviado para impressão"
    QString errorTitle;   // "Erro na conversão e impressão BMP para ZPL"
};

QCoro::Task<HttpResponse> imageToPrinter(HttpRequest& request, ApiService& api, ImagePrintRoute route)
{
    const QString id = tag(request);
    std::exception_ptr failure;
    try {
        AppLogger::i(id + route.arrow + QStringLiteral(": requisição recebida ct=") + contentTypeOf(request), kCategory);
        QElapsedTimer timer;
        timer.start();
        QByteArray data = co_await bodydecoding::extractBmpDataOffLoop(request);
        AppLogger::d(id + route.arrow + QStringLiteral(": dados BMP lidos bytes=") + QString::number(data.size()) + QStringLiteral(" em ")
                         + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);
        if (data.isEmpty())
            co_return HttpResponse::jsonError(
                400, QStringLiteral("Nenhum arquivo BMP fornecido"),
                QStringLiteral("Envie um arquivo BMP via multipart/form-data (campo: bmp_file) ou como dados binários"));

        const std::optional<PrinterDevice> printer = currentDefaultPrinter();
        if (!printer) {
            AppLogger::w(id + QStringLiteral("print ") + route.arrow + QStringLiteral(": sem impressora padrão"), kCategory);
            co_return HttpResponse::jsonError(400, QStringLiteral("Nenhuma impressora padrão configurada"),
                                              QStringLiteral("Configure uma impressora padrão antes de usar este endpoint"));
        }
        // Ask the printer how it is while the image converts; the answer is only used if it
        // is there by the time the job went out.
        PrinterStatusService::instance().refreshInBackground(*printer);

        AppLogger::d(id + route.arrow + QStringLiteral(": iniciando conversão ") + route.upperArrow + QStringLiteral("..."), kCategory);
        timer.restart();
        const qsizetype inLen = data.size();
        const QByteArray output = co_await api.convertBmpToPrinterProtocol(std::move(data), route.protocol);
        AppLogger::i(id + route.arrow + QStringLiteral(": conversão concluída bytes=") + QString::number(output.size())
                         + QStringLiteral(" em ") + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);

        AppLogger::i(id + QStringLiteral("print ") + route.arrow + QStringLiteral(": usando ") + printer->name + QStringLiteral(" (")
                         + printer->address + QStringLiteral(") inLen=") + QString::number(inLen),
                     kCategory);
        AppLogger::d(id + QStringLiteral("print ") + route.arrow + QStringLiteral(": enviando para impressão..."), kCategory);
        timer.restart();
        const bool printed = co_await PrinterService::instance().printData(output, routes::jobContext(request));
        AppLogger::i(id + QStringLiteral("print ") + route.arrow + QStringLiteral(": resultado=")
                         + (printed ? QStringLiteral("sucesso") : QStringLiteral("falha")) + QStringLiteral(" em ") + elapsed(timer)
                         + QStringLiteral("ms outLen=") + QString::number(output.size()),
                     kCategory);
        if (!printed)
            co_return HttpResponse::jsonError(500, QStringLiteral("Falha na impressão"),
                                              QStringLiteral("Conversão realizada com sucesso, mas falha ao enviar para a impressora"));

        nlohmann::ordered_json body;
        body["success"] = true;
        body["message"] = route.successText.toStdString();
        body["printer"] = printerSummary(*printer);
        addPrinterWarning(body, *printer, id + QStringLiteral("print ") + route.arrow);
        co_return HttpResponse::json(200, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (std::optional<HttpResponse> busy = routes::busyAnswer(failure))
        co_return *busy;
    const QString error = exceptionText(failure);
    ErrorLogger::logError(kCategory, error, route.errorTitle);
    co_return HttpResponse::jsonError(500, route.errorTitle, error);
}

} // namespace

std::optional<HttpResponse> HttpApiServer::_refuseWhenPrintsPile()
{
    if (m_pendingPrints < m_limits.maxPendingPrints)
        return std::nullopt;
    AppLogger::w(QStringLiteral("print: %1 impressões em andamento, requisição recusada").arg(m_pendingPrints), kCategory);
    return routes::printQueueFull(m_pendingPrints, m_limits.maxPendingPrints, 5);
}

QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToZplAndPrint(HttpRequest& request)
{
    if (std::optional<HttpResponse> full = _refuseWhenPrintsPile())
        co_return *full;
    const routes::InProgress counted(m_pendingPrints);
    co_return co_await imageToPrinter(request, m_apiService,
                                      {QStringLiteral("zpl"), QStringLiteral("bmp->zpl"), QStringLiteral("BMP->ZPL"),
                                       QStringLiteral("Arquivo BMP convertido para ZPL e enviado para impressão"),
                                       QStringLiteral("Erro na conversão e impressão BMP para ZPL")});
}

QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToPplaAndPrint(HttpRequest& request)
{
    if (std::optional<HttpResponse> full = _refuseWhenPrintsPile())
        co_return *full;
    const routes::InProgress counted(m_pendingPrints);
    co_return co_await imageToPrinter(request, m_apiService,
                                      {QStringLiteral("ppla"), QStringLiteral("bmp->ppla"), QStringLiteral("BMP->PPLA"),
                                       QStringLiteral("Arquivo BMP convertido para PPLA e enviado para impressão"),
                                       QStringLiteral("Erro na conversão e impressão BMP para PPLA")});
}

QCoro::Task<HttpResponse> HttpApiServer::_handlePdfToZplAndPrint(HttpRequest& request)
{
    if (std::optional<HttpResponse> full = _refuseWhenPrintsPile())
        co_return *full;
    const routes::InProgress counted(m_pendingPrints);
    const QString id = tag(request);
    std::exception_ptr failure;
    try {
        AppLogger::i(id + QStringLiteral("pdf->zpl: requisição recebida ct=") + contentTypeOf(request), kCategory);
        QByteArray pdf = co_await bodydecoding::extractPdfDataOffLoop(request);
        if (pdf.isEmpty())
            co_return HttpResponse::jsonError(
                400, QStringLiteral("Nenhum arquivo PDF fornecido"),
                QStringLiteral("Envie um arquivo PDF via multipart/form-data (campo: pdf_file) ou como dados binários"));

        const std::optional<PrinterDevice> printer = currentDefaultPrinter();
        if (!printer)
            co_return HttpResponse::jsonError(400, QStringLiteral("Nenhuma impressora padrão configurada"),
                                              QStringLiteral("Configure uma impressora padrão antes de imprimir"));
        PrinterStatusService::instance().refreshInBackground(*printer);

        AppLogger::d(id + QStringLiteral("pdf->zpl: iniciando conversão PDF->ZPL..."), kCategory);
        QElapsedTimer timer;
        timer.start();
        const QByteArray zpl = co_await m_apiService.convertPdfToPrinterProtocol(std::move(pdf));
        AppLogger::i(id + QStringLiteral("pdf->zpl: conversão concluída bytes=") + QString::number(zpl.size()) + QStringLiteral(" em ")
                         + elapsed(timer) + QStringLiteral("ms"),
                     kCategory);

        AppLogger::d(id + QStringLiteral("pdf->zpl: enviando para impressão..."), kCategory);
        const bool printed = co_await PrinterService::instance().printData(zpl, routes::jobContext(request));
        AppLogger::i(id + QStringLiteral("pdf->zpl: impressão resultado=") + (printed ? QStringLiteral("sucesso") : QStringLiteral("falha")),
                     kCategory);
        if (!printed)
            co_return HttpResponse::jsonError(500, QStringLiteral("Falha na impressão"),
                                              QStringLiteral("Não foi possível enviar os dados para a impressora"));

        nlohmann::ordered_json body;
        body["success"] = true;
        body["message"] = "Arquivo PDF convertido para ZPL e enviado para impressão";
        body["printer"] = printerSummary(*printer);
        addPrinterWarning(body, *printer, id + QStringLiteral("pdf->zpl"));
        co_return HttpResponse::json(200, body);
    } catch (...) {
        failure = std::current_exception();
    }
    if (std::optional<HttpResponse> busy = routes::busyAnswer(failure))
        co_return *busy;
    if (std::optional<HttpResponse> answer = routes::invalidPdfAnswer(failure, id + QStringLiteral("pdf->zpl")))
        co_return *answer;
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro na conversão e impressão PDF para ZPL"), exceptionText(failure));
}

QCoro::Task<HttpResponse> HttpApiServer::_handleGetDefaultPrinter(HttpRequest&)
{
    try {
        const std::optional<PrinterDevice> printer = currentDefaultPrinter();
        nlohmann::ordered_json body;
        if (!printer) {
            body["default_printer"] = nullptr;
            body["message"] = "Nenhuma impressora padrão configurada";
            co_return HttpResponse::json(200, body);
        }
        nlohmann::ordered_json info;
        info["name"] = printer->name.toStdString();
        info["address"] = printer->address.toStdString();
        info["type"] = printerTypeText(printer->type).toStdString();
        info["model"] = printer->model.toStdString();
        info["is_thermal"] = printer->isThermal.value_or(false);
        const std::optional<QString> language = printer->effectiveLanguage();
        info["language"] = language ? nlohmann::ordered_json(language->toStdString()) : nlohmann::ordered_json(nullptr);
        body["default_printer"] = std::move(info);
        body["message"] = "Impressora padrão configurada";
        co_return HttpResponse::json(200, body);
    } catch (const std::exception& e) {
        const QString error = exceptionText(e);
        ErrorLogger::logError(kCategory, error, QStringLiteral("Erro ao obter informações da impressora padrão"));
        co_return HttpResponse::jsonError(500, QStringLiteral("Erro ao obter informações da impressora padrão"), error);
    }
}
