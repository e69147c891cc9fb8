#include "http/http_api_server.h"

// Print routes and the default-printer query. Each answers 501 until printing is part of
// the program.

QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToZplAndPrint(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /print/bmp-to-zpl"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToPplaAndPrint(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /print/bmp-to-ppla"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handlePdfToZplAndPrint(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /print/pdf-to-zpl"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handleGetDefaultPrinter(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("GET /printer/default"));
}
