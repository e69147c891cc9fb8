#include "http/http_api_server.h"

// Cluster routes. Each answers 501 until the cluster is part of the program.

QCoro::Task<HttpResponse> HttpApiServer::_handleClusterStatus(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("GET /cluster/status"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handleClusterHello(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /cluster/hello"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handleClusterPrinterRemoved(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /cluster/printer-removed"));
}
