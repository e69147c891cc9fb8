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
    body["fullVersion"] = std::string(kVersion) + "+" + std::to_string(kBuildNumber);
    co_return HttpResponse::json(200, body);
}

QCoro::Task<HttpResponse> HttpApiServer::_handleApiInfo(HttpRequest&)
{
    nlohmann::ordered_json endpoints;
    endpoints["POST /convert/bmp-to-zpl"] = "Converte arquivo BMP para formato ZPL";
    endpoints["POST /convert/bmp-to-ppla"] = "Converte arquivo BMP para formato PPLA";
    endpoints["POST /convert/pdf-to-zpl"] = "Converte arquivo PDF para formato ZPL (via BMP monocromático)";
    endpoints["POST /convert/pdf-to-pcx"] =
        "Converte arquivo PDF para PCX (1bpp, primeira página, exportação). Por padrão, sem inversão de bits (ideal "
        "para visualizadores PCX). Salva automaticamente na pasta output_pcx. Suporta invert/dpi/threshold e "
        "debug/includePng para retornar JSON com PCX e PNG base64.";
    endpoints["POST /convert/pdf-to-pcx/multiple"] =
        "Converte PDF para PCX (1bpp) em todas as páginas; retorna JSON com base64 por página (pageN.pcx). Suporta "
        "invert/dpi/threshold via query. Salva automaticamente na pasta output_pcx com nomes pageN.pcx.";
    endpoints["POST /convert/base64-bmp-to-zpl"] = "Converte BMP base64 para ZPL (JavaScript-friendly)";
    endpoints["POST /print/bmp-to-zpl"] = "Converte BMP para ZPL e imprime na impressora padrão";
    endpoints["POST /print/bmp-to-ppla"] = "Converte BMP para PPLA e imprime na impressora padrão";
    endpoints["POST /print/multiple/png-to-zpl"] =
        "Converte múltiplas imagens PNG para ZPL e imprime (suporta gzip). Em impressoras PPLA, converte PNG para PCX "
        "e retorna saída JSON sem imprimir.";
    endpoints["POST /print/multiple/label-to-printer-code"] =
        "Recebe imagens (WEBP/PNG/BMP gzip) com metadata e pageSizeMm, converte para ZPL/PPLA e imprime com "
        "processamento paralelo";
    endpoints["POST /print/pdf-to-zpl"] = "Converte PDF para ZPL e imprime na impressora padrão";
    endpoints["GET /printer/default"] = "Informações da impressora padrão";
    endpoints["GET /printer/status/stream"] = "Stream SSE com status da impressora padrão em tempo real";
    endpoints["GET /health"] = "Verifica o status da API";
    endpoints["GET /api/info"] = "Informações sobre a API";
    endpoints["GET /cluster/status"] = "Status do cluster P2P por impressora";
    endpoints["POST /cluster/hello"] = "Registrar/atualizar participante no cluster";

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
