#include "http/http_api_server.h"

// Conversion routes. Each answers 501 until its conversion is part of the program.

QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToZplConversion(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /convert/bmp-to-zpl"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handleBmpToPplaConversion(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /convert/bmp-to-ppla"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handlePdfToZplConversion(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /convert/pdf-to-zpl"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handlePdfToPcxConversion(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /convert/pdf-to-pcx"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handlePdfToPcxMultipleConversion(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /convert/pdf-to-pcx/multiple"));
}

QCoro::Task<HttpResponse> HttpApiServer::_handleBase64BmpToZplConversion(HttpRequest&)
{
    co_return _notImplemented(QStringLiteral("POST /convert/base64-bmp-to-zpl"));
}
