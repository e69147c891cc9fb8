// Job journal routes: what was printed, the label each job draws, and printing one again.
// Who may ask is settled before these run (web_trust.h: local programs and trusted pages).
#include "http/http_api_server.h"
#include "http/route_support.h"

#include "async/off_loop.h"
#include "journal/job_journal.h"
#include "journal/journal_json.h"
#include "journal/preview_png.h"
#include "logging/app_logger.h"
#include "printers/job_reprint.h"
#include "printers/printer_service.h"

namespace {

using json = nlohmann::ordered_json;

// Log category for every warning and info line written by this file.
const QString kCategory = QStringLiteral("http_api");
// Used when the request has no limit parameter. An explicit limit above kMaxLimit is lowered to
// kMaxLimit, not refused.
constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 500;

// "/jobs/<id>/..." -> "<id>"
QString jobIdOf(const HttpRequest& request)
{
    // For "/jobs/abc/preview", section on '/' splits into "", "jobs", "abc", "preview", and field
    // 2 is "abc". A path with no third segment gives an empty id.
    return request.path.section(QLatin1Char('/'), 2, 2);
}

HttpResponse jobNotFound(const QString& id)
{
    // The echoed id is cut to its first 64 characters, so a very long path does not end up whole
    // in the error text.
    return HttpResponse::jsonError(404, QStringLiteral("Trabalho não encontrado"),
                                   QStringLiteral("Nenhum trabalho de impressão com o id \"%1\" no histórico").arg(id.left(64)));
}

HttpResponse journalOff()
{
    // Answered with 503 by the list, preview and reprint routes when the printer service has no
    // journal.
    return HttpResponse::jsonError(503, QStringLiteral("Histórico indisponível"),
                                   QStringLiteral("O histórico de impressões não está disponível neste agente"));
}

json printerJson(const PrinterDevice& printer)
{
    json out;
    out["name"] = printer.name.toStdString();
    out["address"] = printer.address.toStdString();
    out["type"] = printerTypeText(printer.type).toStdString();
    const std::optional<QString> language = printer.effectiveLanguage();
    // A printer with no effective language still gets the key, with the value null.
    out["language"] = language ? json(language->toStdString()) : json(nullptr);
    return out;
}

} // namespace

QCoro::Task<HttpResponse> HttpApiServer::_handleJobsList(HttpRequest& request)
{
    // jobJournal() may return null; each journal route checks for that before any other work.
    JobJournal* journal = PrinterService::instance().jobJournal();
    if (!journal)
        co_return journalOff();
    int limit = kDefaultLimit;
    if (const std::optional<QString> text = request.queryValue(QStringLiteral("limit"))) {
        bool ok = false;
        // toInt sets ok to false for non-numeric text. So "abc" and "0" are answered 400, while
        // "1000" passes and is lowered to 500 on the next line.
        limit = text->toInt(&ok);
        if (!ok || limit < 1)
            co_return HttpResponse::jsonError(400, QStringLiteral("Parâmetro inválido"),
                                              QStringLiteral("limit deve ser um número inteiro de 1 a %1").arg(kMaxLimit));
        limit = std::min(limit, kMaxLimit);
    }
    // The lambda captures the raw journal pointer, so the journal must outlive the worker run.
    // Both the read and the conversion to JSON happen off the event loop.
    auto reading = offloop::run([journal, limit] {
        json jobs = json::array();
        for (const JournalEntry& entry : journal->list(limit))
            jobs.push_back(journalEntryJson(entry));
        return std::make_shared<json>(std::move(jobs));
    });
    const std::shared_ptr<json> jobs = co_await reading;
    json body;
    // The array is moved out of the shared result rather than copied into the body.
    body["jobs"] = std::move(*jobs);
    co_return HttpResponse::json(200, body);
}

QCoro::Task<HttpResponse> HttpApiServer::_handleJobPreview(HttpRequest& request)
{
    JobJournal* journal = PrinterService::instance().jobJournal();
    if (!journal)
        co_return journalOff();
    const QString id = jobIdOf(request);
    // Found separates "no such job" (job false) from "job without a label image" (job true, png
    // empty). Each case gets its own 404 below.
    struct Found {
        bool job = false;
        std::optional<QByteArray> png;
    };
    // Reading the bytes and drawing the label are work for a worker.
    auto drawing = offloop::run([journal, id] {
        Found found;
        const std::optional<JournalEntry> entry = journal->find(id, true);
        if (!entry)
            return found;
        found.job = true;
        // An empty optional here means the journaled data yields no label image. It becomes the
        // "no preview" 404, not the unknown-job one.
        found.png = previewPng(entry->data);
        return found;
    });
    const Found found = co_await drawing;
    if (!found.job)
        co_return jobNotFound(id);
    if (!found.png)
        co_return HttpResponse::jsonError(404, QStringLiteral("Sem pré-visualização"),
                                          QStringLiteral("O trabalho \"%1\" não contém uma imagem de etiqueta").arg(id.left(64)));
    HttpResponse response = HttpResponse::bytes(200, *found.png, QStringLiteral("image/png"));
    // The image may be reused by the client's own cache for one hour; "private" keeps it out of
    // shared caches.
    response.headers.set(QStringLiteral("Cache-Control"), QStringLiteral("private, max-age=3600"));
    co_return response;
}

QCoro::Task<HttpResponse> HttpApiServer::_handleJobReprint(HttpRequest& request)
{
    // The pile check runs before the request is counted, so a refused request never adds to
    // m_pendingPrints.
    if (std::optional<HttpResponse> full = _refuseWhenPrintsPile())
        co_return *full;
    const routes::InProgress counted(m_pendingPrints);
    const QString id = jobIdOf(request);
    // p is this request's tag, put in front of each log line below.
    const QString p = routes::tag(request);
    const ReprintResult result =
        co_await reprintJob(PrinterService::instance(), id, request.queryValue(QStringLiteral("printer")), routes::jobContext(request));
    // Each state maps to an HTTP status: journalOff 503, jobNotFound 404, printerNotFound 404,
    // failed 502. Only printed falls through to the success answer.
    switch (result.state) {
    case ReprintResult::State::journalOff:
        co_return journalOff();
    case ReprintResult::State::jobNotFound:
        co_return jobNotFound(id);
    case ReprintResult::State::printerNotFound:
        co_return HttpResponse::jsonError(404, QStringLiteral("Impressora não encontrada"),
                                          QStringLiteral("Nenhuma impressora salva com o endereço ou nome \"%1\"").arg(result.printerText.left(200)));
    case ReprintResult::State::failed:
        // The log line names the job, the printer address and the transport error; the client gets
        // that same error text with a 502.
        AppLogger::w(p + QStringLiteral("reprint %1: falha ao enviar para %2: %3").arg(id, result.printer->address, result.error), kCategory);
        co_return HttpResponse::jsonError(502, QStringLiteral("Falha na impressão"), result.error);
    case ReprintResult::State::printed:
        break;
    }
    AppLogger::i(p + QStringLiteral("reprint %1: %2 bytes enviados para %3").arg(id).arg(result.bytes).arg(result.printer->address), kCategory);
    json body;
    body["success"] = true;
    body["message"] = "Dados enviados para a impressora";
    body["bytes"] = result.bytes;
    body["printer"] = printerJson(*result.printer);
    // An empty journalId is reported as null instead of an empty string.
    body["jobId"] = result.journalId.isEmpty() ? json(nullptr) : json(result.journalId.toStdString());
    co_return HttpResponse::json(200, body);
}
