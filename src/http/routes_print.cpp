// Print routes: convert an uploaded file (or take printer code as it is) and print it at once
// on the printer the request names, else the default printer, one request at a time as they
// arrive (the cluster's leader queue is for the batch routes). And the printer queries.
//
// Each handler reads as its steps: read the upload, resolve the target, convert, send,
// answer; failures end in one shared tail.
#include "http/http_api_server.h"
#include "http/print_steps.h"
#include "http/printer_warning.h"
#include "http/route_support.h"
#include "logging/exception_text.h"

#include "http/body_decoding.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "printers/printer_code.h"
#include "printers/printer_service.h"
#include "printers/printer_status_service.h"
#include "settings/settings_store.h"

#include <QElapsedTimer>

#include <algorithm>
#include <exception>

namespace {

using routes::tag;
using routes::contentTypeOf;
using routes::elapsed;
using routes::addPrinterWarning;

// Log category shared with the other HTTP route files' log lines.
const QString kCategory = QStringLiteral("http_api");
// Printer code one raw print may carry: shipping labels are kilobytes, a label with a few
// stored graphics a few megabytes.
constexpr qsizetype kMaxRawBytes = 16LL * 1024 * 1024;
// Setting key that unlocks printer configuration commands in raw prints. It is also quoted in the
// 403 message, so the operator can see which setting to enable.
const QString kAllowConfigKey = QStringLiteral("raw_allow_printer_config");

// Every route uses the same 400 title; only the message differs per route.
HttpResponse noDefaultPrinter(const QString& message)
{
    return HttpResponse::jsonError(400, QStringLiteral("Nenhuma impressora padrão configurada"), message);
}

// What one print request carries from step to step.
struct PrintJob {
    QString id;    // "[reqId] "
    QString arrow; // "bmp->zpl", "pdf->zpl", "raw"
    // Bytes read from the request. The PDF route moves them into the converter, so they are empty
    // after conversion there.
    QByteArray input;
    std::optional<PrintTarget> target;
    // The bytes actually sent. For raw prints this is a copy of input after any gunzip.
    QByteArray output;
    // Restarted at the start of each phase, so each logged time covers only that phase.
    QElapsedTimer timer;
};

// The image print routes differ only in the protocol and their texts.
struct ImagePrintRoute {
    // Passed as-is to convertBmpToPrinterProtocol.
    QString protocol;     // "zpl" / "ppla"
    QString arrow;        // "bmp->zpl"
    QString upperArrow;   // "BMP->ZPL"
    QString successText;  // "Arquivo BMP convertido para ZPL e enviado para impressão"
    QString errorTitle;   // "Erro na conversão e impressão BMP para ZPL"
};

// --- steps

QCoro::Task<std::optional<HttpResponse>> readImage(HttpRequest& request, PrintJob& job)
{
    AppLogger::i(job.id + job.arrow + QStringLiteral(": requisição recebida ct=") + contentTypeOf(request), kCategory);
    // Started before the body is extracted, so the next log line measures extraction time.
    job.timer.start();
    job.input = co_await bodydecoding::extractBmpDataOffLoop(request);
    AppLogger::d(job.id + job.arrow + QStringLiteral(": dados BMP lidos bytes=") + QString::number(job.input.size()) + QStringLiteral(" em ")
                     + elapsed(job.timer) + QStringLiteral("ms"),
                 kCategory);
    // An extraction that finds no image yields empty bytes, answered 400 here before any printer
    // is resolved.
    if (job.input.isEmpty())
        co_return HttpResponse::jsonError(
            400, QStringLiteral("Nenhum arquivo BMP fornecido"),
            QStringLiteral("Envie um arquivo BMP via multipart/form-data (campo: bmp_file) ou como dados binários"));
    co_return std::nullopt;
}

QCoro::Task<std::optional<HttpResponse>> readPdf(HttpRequest& request, PrintJob& job)
{
    AppLogger::i(job.id + QStringLiteral("pdf->zpl: requisição recebida ct=") + contentTypeOf(request), kCategory);
    // readPdf does not start the timer; convertPdf starts it.
    job.input = co_await bodydecoding::extractPdfDataOffLoop(request);
    if (job.input.isEmpty())
        co_return HttpResponse::jsonError(
            400, QStringLiteral("Nenhum arquivo PDF fornecido"),
            QStringLiteral("Envie um arquivo PDF via multipart/form-data (campo: pdf_file) ou como dados binários"));
    co_return std::nullopt;
}

// The printer the request names, else the default; read once for the whole request. The
// printer is asked how it is while the job converts: the answer is only used if it is there
// by the time the job went out.
std::optional<HttpResponse> resolveTarget(const HttpRequest& request, PrintJob& job, const std::function<HttpResponse()>& noDefault)
{
    // Either a refusal or a target comes back. noDefault builds the answer when the request names
    // no printer and there is no default.
    printsteps::Resolution resolved = printsteps::resolveTarget(request, job.id + job.arrow, noDefault);
    if (resolved.refusal)
        return resolved.refusal;
    job.target = std::move(resolved.target);
    // The status refresh is not awaited; it runs while the conversion below proceeds.
    PrinterStatusService::instance().refreshInBackground(job.target->printer);
    return std::nullopt;
}

QCoro::Task<void> convertImage(PrintJob& job, const ImagePrintRoute& route)
{
    AppLogger::d(job.id + job.arrow + QStringLiteral(": iniciando conversão ") + route.upperArrow + QStringLiteral("..."), kCategory);
    // Restarted so the conversion time is logged apart from the read time.
    job.timer.restart();
    // The target's own offsets, whatever becomes the default meanwhile.
    ApiService api(job.target->calibration);
    job.output = co_await api.convertBmpToPrinterProtocol(job.input, route.protocol);
    AppLogger::i(job.id + job.arrow + QStringLiteral(": conversão concluída bytes=") + QString::number(job.output.size())
                     + QStringLiteral(" em ") + elapsed(job.timer) + QStringLiteral("ms"),
                 kCategory);
}

QCoro::Task<void> convertPdf(PrintJob& job)
{
    AppLogger::d(job.id + QStringLiteral("pdf->zpl: iniciando conversão PDF->ZPL..."), kCategory);
    // This is the first start for PDF jobs, since readPdf never started the timer.
    job.timer.start();
    ApiService api(job.target->calibration);
    // The input is moved into the converter, so job.input is empty afterwards and nothing later
    // reads it.
    job.output = co_await api.convertPdfToPrinterProtocol(std::move(job.input));
    AppLogger::i(job.id + QStringLiteral("pdf->zpl: conversão concluída bytes=") + QString::number(job.output.size()) + QStringLiteral(" em ")
                     + elapsed(job.timer) + QStringLiteral("ms"),
                 kCategory);
}

// The bytes to the target's printer; true when every byte got there.
QCoro::Task<bool> sendToPrinter(const HttpRequest& request, PrintJob& job, QString* failure = nullptr)
{
    // Restarted so the "em Nms" logged after sending covers only the send.
    job.timer.restart();
    // failure is null unless the caller asks for the transport error; only the raw route does.
    const bool printed = co_await PrinterService::instance().printData(job.output, *job.target, failure, routes::jobContext(request));
    co_return printed;
}

HttpResponse printedAnswer(const PrintJob& job, const QString& message, const QString& logPrefix)
{
    nlohmann::ordered_json body;
    body["success"] = true;
    body["message"] = message.toStdString();
    // summary() describes the resolved target. addPrinterWarning receives the completed body and
    // may add to it.
    body["printer"] = job.target->summary();
    addPrinterWarning(body, job.target->printer, logPrefix);
    return HttpResponse::json(200, body);
}

// --- the image routes

QCoro::Task<HttpResponse> imageToPrinter(HttpRequest& request, ImagePrintRoute route)
{
    // Aggregate init: input, target, output and timer start empty.
    PrintJob job{tag(request), route.arrow, {}, {}, {}, {}};
    // For example "[7] print bmp->zpl", where job.id already ends in a space.
    const QString printTag = job.id + QStringLiteral("print ") + route.arrow;
    // The exception is saved and handled after the try block, so the shared failure tail runs
    // outside the handler.
    std::exception_ptr failure;
    try {
        if (std::optional<HttpResponse> stop = co_await readImage(request, job))
            co_return *stop;
        // The input size is recorded here for the log line written after conversion.
        const qsizetype inLen = job.input.size();
        // The lambda captures printTag by reference; resolveTarget calls it before returning,
        // while printTag is still alive.
        const auto noDefault = [&] {
            AppLogger::w(printTag + QStringLiteral(": sem impressora padrão"), kCategory);
            return noDefaultPrinter(QStringLiteral("Configure uma impressora padrão antes de usar este endpoint"));
        };
        if (std::optional<HttpResponse> stop = resolveTarget(request, job, noDefault))
            co_return *stop;
        // Conversion reads job.target's calibration, so it must come after resolveTarget.
        co_await convertImage(job, route);

        AppLogger::i(printTag + QStringLiteral(": usando ") + job.target->printer.name + QStringLiteral(" (") + job.target->printer.address
                         + QStringLiteral(") inLen=") + QString::number(inLen),
                     kCategory);
        AppLogger::d(printTag + QStringLiteral(": enviando para impressão..."), kCategory);
        const bool printed = co_await sendToPrinter(request, job);
        AppLogger::i(printTag + QStringLiteral(": resultado=") + (printed ? QStringLiteral("sucesso") : QStringLiteral("falha"))
                         + QStringLiteral(" em ") + elapsed(job.timer) + QStringLiteral("ms outLen=") + QString::number(job.output.size()),
                     kCategory);
        // Reached only when conversion succeeded and the send failed, which the message tells the
        // client.
        if (!printed)
            co_return HttpResponse::jsonError(500, QStringLiteral("Falha na impressão"),
                                              QStringLiteral("Conversão realizada com sucesso, mas falha ao enviar para a impressora"));
        co_return printedAnswer(job, route.successText, printTag);
    } catch (...) {
        failure = std::current_exception();
    }
    // commonFailure may turn a known exception into its own answer. Anything else is logged with
    // the route's error title and answered 500.
    if (std::optional<HttpResponse> answer = printsteps::commonFailure(failure, job.id + job.arrow))
        co_return *answer;
    const QString error = exceptionText(failure);
    ErrorLogger::logError(kCategory, error, route.errorTitle);
    co_return HttpResponse::jsonError(500, route.errorTitle, error);
}

// --- raw printer code

// The body as the printer gets it: gzip taken off when the request says so, and no larger
// than kMaxRawBytes either way.
QCoro::Task<std::optional<HttpResponse>> readPrinterCode(HttpRequest& request, PrintJob& job)
{
    // The length logged is the body as received, before any gunzip.
    AppLogger::i(job.id + QStringLiteral("raw: requisição recebida ct=") + contentTypeOf(request)
                     + QStringLiteral(" len=") + QString::number(request.body.size()),
                 kCategory);
    const auto tooLarge = [] {
        return HttpResponse::jsonError(413, QStringLiteral("Dados muito grandes"),
                                       QStringLiteral("Envie no máximo 16 MB de comandos por requisição"));
    };
    // The raw body is bounded first, so a compressed body over 16 MB is refused without being
    // decompressed.
    if (request.body.size() > kMaxRawBytes)
        co_return tooLarge();
    // Lowercased so the prefix test also catches "Multipart/Form-Data".
    const QString type = contentTypeOf(request).toLower();
    // A form upload would put its envelope (boundaries, part headers) on the label.
    if (type.startsWith(QLatin1String("multipart/")) || type.startsWith(QLatin1String("application/x-www-form-urlencoded")))
        co_return HttpResponse::jsonError(415, QStringLiteral("Tipo de conteúdo não suportado"),
                                          QStringLiteral("Envie os comandos como text/plain ou application/octet-stream"));
    job.input = request.body;
    // The header is trimmed and compared case-insensitively, so " GZIP " counts. Any other
    // encoding, or none, sends the body as received.
    if (request.header(QStringLiteral("content-encoding")).value_or(QString()).trimmed().compare(QLatin1String("gzip"), Qt::CaseInsensitive) == 0) {
        try {
            // gunzip gets the same cap, so the decompressed size is bounded too.
            job.input = bodydecoding::gunzip(request.body, kMaxRawBytes);
        } catch (const std::exception& e) {
            // The size error is told apart only by this text in the exception message. Any other
            // gunzip failure becomes a 400 carrying the exception text.
            if (QString::fromUtf8(e.what()).contains(QLatin1String("excedem o limite")))
                co_return tooLarge();
            co_return HttpResponse::jsonError(400, QStringLiteral("Erro no processamento da requisição"), exceptionText(e));
        }
    }
    // Checked after decoding, so a gzip stream that decompresses to nothing is refused as well.
    if (job.input.isEmpty())
        co_return HttpResponse::jsonError(400, QStringLiteral("Nenhum dado fornecido"),
                                          QStringLiteral("Envie os comandos da impressora no corpo da requisição "
                                                         "(text/plain ou application/octet-stream)"));
    // Raw code is printed unchanged; both refusal checks below read output.
    job.output = job.input;
    co_return std::nullopt;
}

// Commands that reconfigure the printer are refused unless the operator allowed them.
std::optional<HttpResponse> refuseConfiguration(PrintJob& job)
{
    // If the setting is absent it counts as false, so the check runs by default.
    if (SettingsStore::instance().getBool(kAllowConfigKey).value_or(false))
        return std::nullopt;
    // Only the first configuration command found is reported; none means the data passes.
    const std::optional<printercode::ConfigCommand> command = printercode::findConfigCommand(job.output);
    if (!command)
        return std::nullopt;
    AppLogger::w(job.id + QStringLiteral("raw: comando de configuração recusado: ") + command->command, kCategory);
    nlohmann::ordered_json body;
    body["error"] = "Comando de configuração recusado";
    body["message"] = (QStringLiteral("Os dados contêm ") + command->command + QStringLiteral(", que ") + command->description
                       + QStringLiteral(". Comandos de configuração da impressora só são aceitos com a configuração ") + kAllowConfigKey
                       + QStringLiteral(" ativada"))
                          .toStdString();
    body["command"] = command->command.toStdString();
    // 403: the request is understood but not allowed under the current settings.
    return HttpResponse::json(403, body);
}

// Printer code in a language the target does not speak would print garbage, or nothing.
std::optional<HttpResponse> refuseOtherLanguage(PrintJob& job)
{
    // The data is compared against the language the resolved target uses; no mismatch means the
    // data passes.
    const std::optional<printercode::Mismatch> mismatch = printercode::languageMismatch(job.output, job.target->language);
    if (!mismatch)
        return std::nullopt;
    const QString data = printercode::languageName(mismatch->data);
    AppLogger::w(job.id + QStringLiteral("raw: linguagem ") + data + QStringLiteral(" para impressora ") + mismatch->printer, kCategory);
    nlohmann::ordered_json body;
    body["error"] = "Linguagem incompatível";
    body["message"] = (QStringLiteral("Os dados enviados são ") + data + QStringLiteral(", mas a impressora \"") + job.target->printer.name
                       + QStringLiteral("\" usa ") + mismatch->printer)
                          .toStdString();
    body["dataLanguage"] = data.toStdString();
    body["printerLanguage"] = mismatch->printer.toStdString();
    // 409 reports both languages, so the client can see which one it sent and which one the
    // printer expects.
    return HttpResponse::json(409, body);
}

} // namespace

std::optional<HttpResponse> HttpApiServer::_refuseWhenPrintsPile()
{
    // Refuses once pending prints reach the limit. For example, with a limit of 4 and 4 running, a
    // fifth is refused; a limit of 0 refuses every print.
    if (m_pendingPrints < m_limits.maxPendingPrints)
        return std::nullopt;
    AppLogger::w(QStringLiteral("print: %1 impressões em andamento, requisição recusada").arg(m_pendingPrints), kCategory);
    return routes::printQueueFull(m_pendingPrints, m_limits.maxPendingPrints, 5);
}

QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToZplAndPrint(HttpRequest& request)
{
    if (std::optional<HttpResponse> full = _refuseWhenPrintsPile())
        co_return *full;
    // The guard over m_pendingPrints is taken only after the pile check has let the request
    // through.
    const routes::InProgress counted(m_pendingPrints);
    // The braced ImagePrintRoute is a temporary. imageToPrinter takes it by value, so it lives in
    // that coroutine's frame across each await.
    co_return co_await imageToPrinter(request, {QStringLiteral("zpl"), QStringLiteral("bmp->zpl"), QStringLiteral("BMP->ZPL"),
                                                QStringLiteral("Arquivo BMP convertido para ZPL e enviado para impressão"),
                                                QStringLiteral("Erro na conversão e impressão BMP para ZPL")});
}

QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToPplaAndPrint(HttpRequest& request)
{
    if (std::optional<HttpResponse> full = _refuseWhenPrintsPile())
        co_return *full;
    const routes::InProgress counted(m_pendingPrints);
    co_return co_await imageToPrinter(request, {QStringLiteral("ppla"), QStringLiteral("bmp->ppla"), QStringLiteral("BMP->PPLA"),
                                                QStringLiteral("Arquivo BMP convertido para PPLA e enviado para impressão"),
                                                QStringLiteral("Erro na conversão e impressão BMP para PPLA")});
}

QCoro::Task<HttpResponse> HttpApiServer::_handlePdfToZplAndPrint(HttpRequest& request)
{
    if (std::optional<HttpResponse> full = _refuseWhenPrintsPile())
        co_return *full;
    const routes::InProgress counted(m_pendingPrints);
    // The same PrintJob steps as the image routes, with the PDF reader and converter in their
    // place.
    PrintJob job{tag(request), QStringLiteral("pdf->zpl"), {}, {}, {}, {}};
    std::exception_ptr failure;
    try {
        if (std::optional<HttpResponse> stop = co_await readPdf(request, job))
            co_return *stop;
        // This lambda captures nothing, unlike the image route's, and logs no warning.
        const auto noDefault = [] { return noDefaultPrinter(QStringLiteral("Configure uma impressora padrão antes de imprimir")); };
        if (std::optional<HttpResponse> stop = resolveTarget(request, job, noDefault))
            co_return *stop;
        co_await convertPdf(job);

        AppLogger::d(job.id + QStringLiteral("pdf->zpl: enviando para impressão..."), kCategory);
        const bool printed = co_await sendToPrinter(request, job);
        AppLogger::i(job.id + QStringLiteral("pdf->zpl: impressão resultado=") + (printed ? QStringLiteral("sucesso") : QStringLiteral("falha")),
                     kCategory);
        if (!printed)
            co_return HttpResponse::jsonError(500, QStringLiteral("Falha na impressão"),
                                              QStringLiteral("Não foi possível enviar os dados para a impressora"));
        co_return printedAnswer(job, QStringLiteral("Arquivo PDF convertido para ZPL e enviado para impressão"),
                                job.id + QStringLiteral("pdf->zpl"));
    } catch (...) {
        failure = std::current_exception();
    }
    // The PDF route writes unknown failures to no error log; it only answers 500 with the
    // exception text.
    if (std::optional<HttpResponse> answer = printsteps::commonFailure(failure, job.id + QStringLiteral("pdf->zpl")))
        co_return *answer;
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro na conversão e impressão PDF para ZPL"), exceptionText(failure));
}

QCoro::Task<HttpResponse> HttpApiServer::_handlePrintRaw(HttpRequest& request)
{
    if (std::optional<HttpResponse> full = _refuseWhenPrintsPile())
        co_return *full;
    const routes::InProgress counted(m_pendingPrints);
    // Raw jobs skip conversion: readPrinterCode fills both input and output.
    PrintJob job{tag(request), QStringLiteral("raw"), {}, {}, {}, {}};
    std::exception_ptr failure;
    try {
        if (std::optional<HttpResponse> stop = co_await readPrinterCode(request, job))
            co_return *stop;
        const auto noDefault = [] { return noDefaultPrinter(QStringLiteral("Configure uma impressora padrão ou indique uma com ?printer=")); };
        // The target must be resolved before the checks, since the language check needs its
        // language.
        if (std::optional<HttpResponse> stop = resolveTarget(request, job, noDefault))
            co_return *stop;
        // The configuration check runs first, so data that is both configuration and the wrong
        // language gets the 403.
        if (std::optional<HttpResponse> stop = refuseConfiguration(job))
            co_return *stop;
        if (std::optional<HttpResponse> stop = refuseOtherLanguage(job))
            co_return *stop;

        AppLogger::i(job.id + QStringLiteral("raw: enviando ") + QString::number(job.output.size()) + QStringLiteral(" bytes para ")
                         + job.target->printer.name + QStringLiteral(" (") + job.target->printer.address + QLatin1Char(')'),
                     kCategory);
        // Filled by the printer service on failure. When it stays empty, the answer uses a generic
        // message.
        QString transportError;
        const bool printed = co_await sendToPrinter(request, job, &transportError);
        AppLogger::i(job.id + QStringLiteral("raw: resultado=") + (printed ? QStringLiteral("sucesso") : QStringLiteral("falha"))
                         + QStringLiteral(" em ") + elapsed(job.timer) + QStringLiteral("ms"),
                     kCategory);
        // 502 here, unlike the 500 of the conversion routes, and it carries the transport's own
        // error text when there is one.
        if (!printed)
            co_return HttpResponse::jsonError(502, QStringLiteral("Falha na impressão"),
                                              transportError.isEmpty() ? QStringLiteral("Não foi possível enviar os dados para a impressora")
                                                                       : transportError);
        nlohmann::ordered_json body;
        body["success"] = true;
        body["message"] = "Dados enviados para a impressora";
        // The byte count after any gunzip, i.e. what reached the printer.
        body["bytes"] = job.output.size();
        nlohmann::ordered_json printer = job.target->summary();
        // The image routes' summary is extended with the target's language, null when it has none.
        printer["language"] = job.target->language ? nlohmann::ordered_json(job.target->language->toStdString()) : nlohmann::ordered_json(nullptr);
        body["printer"] = std::move(printer);
        addPrinterWarning(body, job.target->printer, job.id + QStringLiteral("raw"));
        co_return HttpResponse::json(200, body);
    } catch (...) {
        failure = std::current_exception();
    }
    // The raw route does not pass through commonFailure: every exception is logged and answered
    // 500.
    const QString error = exceptionText(failure);
    ErrorLogger::logError(kCategory, error, QStringLiteral("Erro ao enviar dados brutos para a impressora"));
    co_return HttpResponse::jsonError(500, QStringLiteral("Erro ao enviar dados para a impressora"), error);
}

QCoro::Task<HttpResponse> HttpApiServer::_handleGetDefaultPrinter(HttpRequest&)
{
    try {
        PrinterService& printers = PrinterService::instance();
        // The command line may have chosen another printer since the last request.
        printers.reloadFromStore();
        // Having no default is not an error: the answer is 200 with default_printer null.
        const std::optional<PrinterDevice> printer = printers.defaultPrinter();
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
        // An unknown thermal flag is reported as false.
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

QCoro::Task<HttpResponse> HttpApiServer::_handleListPrinters(HttpRequest&)
{
    try {
        PrinterService& service = PrinterService::instance();
        service.reloadFromStore();
        const std::optional<PrinterDevice> def = service.defaultPrinter();
        // Printers are matched by address only, so a default printer under another name at a saved
        // address is not added twice.
        QList<PrinterDevice> printers = service.getAllSavedPrinters();
        // A default printer that is not among the saved ones (a USB device chosen directly)
        // can be printed on too.
        if (def && std::none_of(printers.begin(), printers.end(), [&](const PrinterDevice& p) { return p.address == def->address; }))
            printers.append(*def);
        // Turns an absent or empty value into null, so clients see one form for "unknown".
        const auto text = [](const std::optional<QString>& value) {
            return value && !value->isEmpty() ? nlohmann::ordered_json(value->toStdString()) : nlohmann::ordered_json(nullptr);
        };
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const PrinterDevice& p : printers) {
            nlohmann::ordered_json entry;
            entry["name"] = p.name.toStdString();
            entry["address"] = p.address.toStdString();
            entry["type"] = printerTypeName(p.type).toStdString();
            entry["language"] = text(service.languageOf(p));
            entry["brand"] = text(p.brand);
            entry["model"] = p.model.isEmpty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.model.toStdString());
            // isDefault compares addresses, consistent with the address-only match above.
            entry["isDefault"] = def && def->address == p.address;
            list.push_back(std::move(entry));
        }
        nlohmann::ordered_json body;
        // The default is identified by address, the same key used for isDefault.
        body["defaultPrinter"] = def ? nlohmann::ordered_json(def->address.toStdString()) : nlohmann::ordered_json(nullptr);
        body["printers"] = std::move(list);
        co_return HttpResponse::json(200, body);
    } catch (const std::exception& e) {
        const QString error = exceptionText(e);
        ErrorLogger::logError(kCategory, error, QStringLiteral("Erro ao listar impressoras"));
        co_return HttpResponse::jsonError(500, QStringLiteral("Erro ao listar impressoras"), error);
    }
}
