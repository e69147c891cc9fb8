#pragma once

#include "conversion/conversion_budget.h"
#include "conversion/conversion_error.h"
#include "http/http_types.h"
#include "logging/app_logger.h"
#include "logging/exception_text.h"
#include "printers/printer_service.h"

#include <QElapsedTimer>
#include <QString>

#include <algorithm>
#include <exception>
#include <optional>

// Small pieces every route handler's log lines share.
namespace routes {

// "[" + request id + "] ", the prefix of a handler's log lines.
inline QString tag(const HttpRequest& request)
{
    return QLatin1Char('[') + request.reqId() + QStringLiteral("] ");
}

// Who asked for a print: this request's route and the page's Origin, for the job journal.
inline PrintJobContext jobContext(const HttpRequest& request, const QString& source = QStringLiteral("http"))
{
    PrintJobContext context;
    context.source = source;
    context.route = request.path;
    context.origin = request.header(QStringLiteral("origin")).value_or(QString());
    return context;
}

// A header's value, "-" when the request has none.
inline QString headerOrDash(const HttpRequest& request, const QString& name)
{
    return request.header(name).value_or(QStringLiteral("-"));
}

inline QString contentTypeOf(const HttpRequest& request)
{
    return headerOrDash(request, QStringLiteral("content-type"));
}

// Whole milliseconds since the handler started.
inline QString elapsed(const QElapsedTimer& timer)
{
    return QString::number(timer.elapsed());
}

// The answer to a conversion refused because the agent is at its memory budget: 503 with
// "Retry-After". Nothing for any other failure.
inline std::optional<HttpResponse> busyAnswer(const std::exception_ptr& failure)
{
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const ConversionBusy& busy) {
        HttpResponse answer = HttpResponse::jsonError(503, QStringLiteral("Servidor ocupado"), QString::fromUtf8(busy.what()));
        answer.headers.set(QStringLiteral("Retry-After"), QString::number(busy.retryAfterSeconds));
        return answer;
    } catch (...) {
    }
    return std::nullopt;
}

// The 400 answer for an upload that is not a PDF, when `failure` is that; nullopt for any
// other failure, which keeps the route's own answer.
inline std::optional<HttpResponse> invalidPdfAnswer(const std::exception_ptr& failure, const QString& logPrefix)
{
    if (!failure)
        return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const InvalidPdfError& e) {
        AppLogger::w(logPrefix + QStringLiteral(": arquivo enviado não é um PDF (") + exceptionText(e)
                         + QLatin1Char(')'),
                     QStringLiteral("http_api"));
        return HttpResponse::jsonError(400, QStringLiteral("PDF inválido"),
                                       QStringLiteral("O arquivo enviado não é um PDF válido"));
    } catch (...) {
    }
    return std::nullopt;
}

// The answer when too many print jobs are already waiting: 503 with "Retry-After".
inline HttpResponse printQueueFull(int waiting, int limit, int retryAfterSeconds)
{
    HttpResponse answer = HttpResponse::jsonError(
        503, QStringLiteral("Fila de impressão cheia"),
        QStringLiteral("Há %1 trabalhos aguardando impressão (limite de %2). Tente novamente mais tarde.").arg(waiting).arg(limit));
    answer.headers.set(QStringLiteral("Retry-After"), QString::number(std::max(1, retryAfterSeconds)));
    return answer;
}

// Counts one request in progress for as long as it lives.
class InProgress {
public:
    explicit InProgress(int& counter) : m_counter(counter) { ++m_counter; }
    ~InProgress() { --m_counter; }
    InProgress(const InProgress&) = delete;
    InProgress& operator=(const InProgress&) = delete;

private:
    int& m_counter;
};

} // namespace routes
