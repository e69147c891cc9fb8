#include "http/body_decoding.h"
#include "http/http_api_server.h"

QByteArray HttpApiServer::_extractBmpData(const HttpRequest& request)
{
    return bodydecoding::extractBmpData(request);
}

QByteArray HttpApiServer::_extractPdfData(const HttpRequest& request)
{
    return bodydecoding::extractPdfData(request);
}

nlohmann::ordered_json HttpApiServer::_decodeRequestBody(const HttpRequest& request)
{
    return bodydecoding::decodeRequestBody(request);
}

QByteArray HttpApiServer::_parseMultipartBmpFile(const QByteArray& body, const QString& boundary)
{
    return bodydecoding::parseMultipartBmpFile(body, boundary);
}

QByteArray HttpApiServer::_parseMultipartPdfFile(const QByteArray& body, const QString& boundary)
{
    return bodydecoding::parseMultipartPdfFile(body, boundary);
}

QString HttpApiServer::_extractBoundary(const QString& contentType)
{
    return bodydecoding::extractBoundary(contentType);
}

qsizetype HttpApiServer::_findBytesInList(const QByteArray& bytes, const QByteArray& pattern, qsizetype start)
{
    return bodydecoding::findBytesInList(bytes, pattern, start);
}
