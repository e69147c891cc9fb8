#include "http/http_api_server.h"

// Multi-image print routes. Each answers 501 until batch printing is part of the program.

QCoro::Task<HttpResponse> HttpApiServer::_handleMultipleBmpToZplAndPrint(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /print/multiple/png-to-zpl"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handleLabelToPrinterCode(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /print/multiple/label-to-printer-code"));
}
