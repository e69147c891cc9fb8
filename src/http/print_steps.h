#pragma once

#include "http/http_types.h"
#include "printers/print_target.h"

#include <QString>

#include <exception>
#include <functional>
#include <optional>

// Steps every print route shares: which printer the request prints on, and the answers that
// end a print request early.
namespace printsteps {

// The "printer" query parameter: a saved printer's address or name; absent when missing or
// empty (the default printer then).
std::optional<QString> wantedPrinter(const HttpRequest& request);

// 404 {"error": "Impressora não encontrada", "message": "Nenhuma impressora salva com o
// endereço ou nome \"<wanted>\""}.
HttpResponse printerNotFound(const QString& wanted);

// The target of a request, or the answer that ends it: 404 for a named printer that is not
// saved, `noDefault()` when none is named and there is no default printer. Read once, at the
// start of the request.
struct Resolution {
    std::optional<PrintTarget> target;
    std::optional<HttpResponse> refusal;
};
Resolution resolveTarget(const HttpRequest& request, const QString& logPrefix, const std::function<HttpResponse()>& noDefault);

// The answers for failures every conversion-and-print route meets: 503 when the conversion
// memory is taken, 400 for an upload that is not a PDF. nullopt for anything else.
std::optional<HttpResponse> commonFailure(const std::exception_ptr& failure, const QString& logPrefix);

} // namespace printsteps
