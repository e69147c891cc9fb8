/*
 * Serves two informational endpoints: a health check and a description of the API. Neither reads
 * the request. Both build an ordered JSON object, so keys appear in insertion order, and answer
 * 200. The API description takes its endpoint map from the rows apiInfoRoutes() returns, so it
 * lists whatever that table holds.
 */
#include "http/http_api_server.h"

#include "logging/timestamp.h"

QCoro::Task<HttpResponse> HttpApiServer::_handleHealth(HttpRequest&)
{
    nlohmann::ordered_json body;
    body["status"] = "healthy";
    body["timestamp"] = isoTimestamp().toStdString();
    body["service"] = "BMP to ZPL Converter API";
    body["version"] = kVersion;
    body["buildNumber"] = kBuildNumber;
    // The version and build number are joined with '+': version "1.2.0" and build 37 give
    // "1.2.0+37".
    body["fullVersion"] = std::string(kVersion) + "+" + std::to_string(kBuildNumber);
    co_return HttpResponse::json(200, body);
}

QCoro::Task<HttpResponse> HttpApiServer::_handleApiInfo(HttpRequest&)
{
    nlohmann::ordered_json endpoints;
    for (const RouteEntry& row : apiInfoRoutes())
        endpoints[std::string(row.method) + " " + row.path] = row.description;

    nlohmann::ordered_json usage;
    usage["content-type"] = "multipart/form-data ou application/octet-stream";
    usage["content-encoding"] = "Suporta compressão gzip (Content-Encoding: gzip) para todas as requisições JSON";
    usage["bmp_file_field"] = "bmp_file (para multipart) ou envie dados binários diretamente";
    usage["pdf_file_field"] = "pdf_file (para multipart) ou envie dados binários diretamente";
    usage["multiple_images"] =
        "Para /print/multiple/png-to-zpl, envie JSON com array de strings base64 no campo \"images\"";
    usage["response"] = "Dados ZPL/PPLA como texto";

    nlohmann::ordered_json body;
    body["name"] = "Brevindo API";
    body["version"] = kVersion;
    body["description"] = "API para conversão de arquivos BMP para protocolos de impressora";
    body["endpoints"] = std::move(endpoints);
    body["usage"] = std::move(usage);
    co_return HttpResponse::json(200, body);
}
