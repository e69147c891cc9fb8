#include "http/http_api_server.h"

// Printer status stream (server-sent events) and its monitor. The route answers 501 and the
// monitor does nothing until printer status is part of the program; start() and stop()
// already call the monitor hooks.

QCoro::Task<HttpResponse> HttpApiServer::_handlePrinterStatusSSE(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("GET /printer/status/stream"));
}

void HttpApiServer::_startPrinterMonitoring()
{
    // The 300 ms status monitor starts here.
}

void HttpApiServer::_stopPrinterMonitoring()
{
    // The status monitor stops here.
}
