#pragma once

#include "async/off_loop.h"
#include "http/http_types.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>

// A request body that cannot be read as what the endpoint expects (bad gzip, bad JSON,
// bad Base64). Endpoints answer it with their own error response.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turning request bodies into file bytes or JSON. Pure functions so that they can be
// exercised without a server; HttpApiServer's _extract*/_decode*/_parse* members call these.
namespace bodydecoding {

// Cap on what a gzip body may expand to, so a small bomb cannot take all memory.
inline constexpr qsizetype kMaxInflatedBytes = 256LL * 1024 * 1024;

// Index of the first occurrence of `pattern` in `bytes` at or after `start`; -1 when there is
// none, when `pattern` is empty or when `start` is at or beyond the end.
qsizetype findBytesInList(QByteArrayView bytes, QByteArrayView pattern, qsizetype start);

// The boundary of a multipart content type, without quotes.
// Throws std::runtime_error("Boundary não encontrado no Content-Type").
QString extractBoundary(const QString& contentType);

// Content of the first file part: for BMP a part named bmp_file or pdf_file or any part with
// a filename; for PDF a part named pdf_file or any part with a filename. Empty when none.
QByteArray parseMultipartBmpFile(QByteArrayView body, const QString& boundary);
QByteArray parseMultipartPdfFile(QByteArrayView body, const QString& boundary);

// Standard Base64 (the URL-safe letters are accepted too); padding required, nothing else
// allowed. Throws FormatError.
QByteArray decodeBase64Strict(QByteArrayView text);

// gunzip of one or more concatenated gzip members. Throws FormatError, also when the output
// would pass `maxOutput`.
QByteArray gunzip(QByteArrayView data, qsizetype maxOutput = kMaxInflatedBytes);

// Strict UTF-8 to text. Throws FormatError on malformed input.
QString decodeUtf8Strict(QByteArrayView bytes);

// What one JSON document of a request may hold. A few kilobytes of gzip can inflate to
// hundreds of megabytes of numbers, and every value of a parsed document costs a node of its
// own: the text is measured against these bounds before any of it is built.
struct JsonLimits {
    qint64 maxValues = 1000 * 1000;        // values of all arrays and objects together
    qint64 maxStringBytes = 64LL * 1024 * 1024; // one string (a Base64 image or PDF)
    int maxDepth = 256;                    // nesting of arrays and objects
};
// The bounds every request document is held to; tests lower them.
void setJsonLimits(const JsonLimits& limits);
JsonLimits jsonLimits();

// Measures a JSON text without building it: a single pass over the bytes that stops at the
// first bound passed. Throws FormatError that names the bound.
void checkJsonBounds(QByteArrayView utf8, const JsonLimits& limits = jsonLimits());

// Parses a JSON document that must be an object, within jsonLimits(). Throws FormatError.
// The UTF-8 form is parsed in place; the text form is converted first.
nlohmann::ordered_json parseJsonObject(QByteArrayView utf8);
nlohmann::ordered_json parseJsonObject(const QString& text);

// Bytes of the uploaded file of a request (multipart field, data URL or raw body), with the
// request's log lines. Never throws except for an invalid Base64 data URL (FormatError).
QByteArray extractBmpData(const HttpRequest& request);
QByteArray extractPdfData(const HttpRequest& request);

// The same for the route handlers: a large body is searched (multipart) or decoded (data
// URL) on a worker, so an upload of tens of megabytes never holds the event loop; a small
// one is read at once.
QCoro::Task<QByteArray> extractBmpDataOffLoop(const HttpRequest& request);
QCoro::Task<QByteArray> extractPdfDataOffLoop(const HttpRequest& request);

// Below this a body, or a text taken from one, is read on the loop: a few milliseconds at
// most, and no wait behind the conversions that keep the workers busy.
inline constexpr qsizetype kOffLoopBytes = 1024 * 1024;

// `job()` at once when `size` is below kOffLoopBytes, else on a worker. Whatever it throws
// reaches the caller either way. The job must own what it touches (see offloop::run); name
// it before the co_await, as a temporary in a co_await expression is not safe with this
// compiler.
template <typename F>
QCoro::Task<std::invoke_result_t<F>> runOffLoopWhenLarge(qsizetype size, F job)
{
    if (size < kOffLoopBytes)
        co_return job();
    // Named before it is awaited: a temporary inside the co_await expression is not safe
    // with this compiler.
    auto running = offloop::run(std::move(job));
    co_return co_await running;
}

// What the body readers look at (body, headers, request id), as a copy that may go to
// another thread: the request itself belongs to the connection on the event loop.
HttpRequest bareCopy(const HttpRequest& request);

// The JSON object of a request body, gzip-compressed or not, with the request's log lines.
// Throws FormatError ("Falha ao decodificar dados gzip: ..." or "JSON inválido: ...").
nlohmann::ordered_json decodeRequestBody(const HttpRequest& request);

// A batch whose "images" array holds more entries than allowed.
class TooManyImages : public std::runtime_error {
public:
    explicit TooManyImages(int limit);
    int limit;
};

// Entries of the "images" array of a JSON object, counted without building the document
// and only up to `stopAfter` + 1, looking at no more than `stopAfterValues` values. Nothing
// when the text is not a JSON object or has no such array (the real parse then says what
// is wrong).
std::optional<qint64> countImages(QByteArrayView json, qint64 stopAfter,
                                  qint64 stopAfterValues = std::numeric_limits<qint64>::max());

// decodeRequestBody for a batch: a body whose "images" array holds more than `maxImages`
// entries is refused with TooManyImages before the document is built.
nlohmann::ordered_json decodeBatchBody(const HttpRequest& request, int maxImages);

} // namespace bodydecoding
