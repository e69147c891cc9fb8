/*
 * Serves the program's HTTP API. A static route table binds method and path to member handlers.
 * start() loads the printer catalog, registers the routes and wraps _route in the pipeline cors,
 * then error, then logger, then binds the first free port. Each request and each start() hold an
 * InFlight, which counts the work under way; deleting the server while that count is above zero
 * only retires it, and the last InFlight to finish deletes it from the event loop. Without a
 * retirement, the last finishing request starts a quiet timer that returns free memory to the
 * system.
 */
#include "http/http_api_server.h"

#include "catalog/printer_brand_service.h"

#include "conversion/conversion_budget.h"
#include "http/http_connection.h"
#include "http/http_listener.h"
#include "http/web_trust.h"
#include "logging/app_logger.h"
#include "logging/log_sanitizer.h"
#include "logging/error_logger.h"
#include "logging/event_logger.h"
#include "logging/exception_text.h"
#include "logging/timestamp.h"
#include "platform/process_memory.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>

#include <chrono>
#include <exception>
#include <stdexcept>

namespace {

const QString kCategory = QStringLiteral("http_api");
const QString kAllowMethods = QStringLiteral("GET, POST, PUT, DELETE, OPTIONS");
const QString kAllowHeaders =
    QStringLiteral("Origin, Content-Type, Content-Encoding, Accept, Authorization, X-Requested-With, Cache-Control");

// A route path against a request path: "{name}" stands for one non-empty segment.
bool pathMatches(const QString& pattern, const QString& path)
{
    if (!pattern.contains(QLatin1Char('{')))
        return pattern == path;
    const QStringList want = pattern.split(QLatin1Char('/'));
    const QStringList got = path.split(QLatin1Char('/'));
    if (want.size() != got.size())
        return false;
    for (qsizetype i = 0; i < want.size(); ++i) {
        if (want[i].startsWith(QLatin1Char('{')) && want[i].endsWith(QLatin1Char('}'))) {
            if (got[i].isEmpty())
                return false;
        } else if (want[i] != got[i]) {
            return false;
        }
    }
    return true;
}

// Every refusal by the CORS layer is a JSON 403 with a title and a message.
HttpResponse refused(const QString& title, const QString& message)
{
    return HttpResponse::jsonError(403, title, message);
}

// Runs ahead of everything else, so a refused request never reaches the error or logger layers and
// gets no request id.
QCoro::Task<HttpResponse> corsImpl(HttpHandler inner, HttpRequest& request)
{
    // Only names that can mean this machine (see web_trust.h): a page on a rebound name
    // gets nothing, not even a preflight.
    const std::optional<QString> host = request.header(QStringLiteral("host"));
    // The Host check comes first and applies to every method, preflight included.
    if (!webtrust::hostAllowed(host)) {
        AppLogger::w(QStringLiteral("Requisição recusada: Host não permitido (") + logsafe::value(host.value_or(QString()), 100)
                         + QLatin1Char(')'),
                     kCategory);
        co_return refused(QStringLiteral("Host não permitido"),
                          QStringLiteral("Use localhost, um endereço desta máquina ou o nome dela"));
    }
    const webtrust::OriginDecision origin =
        webtrust::decideOrigin(request.header(QStringLiteral("origin")), request.header(QStringLiteral("sec-fetch-site")));
    // An untrusted origin is refused only for a preflight or a protected path; other requests
    // reach the handler, and their CORS headers follow origin.allowOriginValue.
    if (!origin.allowed && (request.method == QLatin1String("OPTIONS") || webtrust::isProtectedPath(request.path))) {
        AppLogger::w(QStringLiteral("Requisição recusada: origem não confiável (")
                         + logsafe::value(request.header(QStringLiteral("origin")).value_or(QString()), 100)
                         + QStringLiteral(") ") + logsafe::value(request.path, 100),
                     kCategory);
        co_return refused(QStringLiteral("Origem não permitida"),
                          QStringLiteral("Esta página não está entre as origens confiáveis do agente"));
    }
    // The print history has its own origin rule, checked on top of the general decision.
    if (webtrust::isJournalPath(request.path) && !webtrust::journalOriginAllowed(request.header(QStringLiteral("origin")))) {
        AppLogger::w(QStringLiteral("Requisição recusada: histórico de impressões pedido pela origem ")
                         + logsafe::value(request.header(QStringLiteral("origin")).value_or(QString()), 100),
                     kCategory);
        co_return refused(QStringLiteral("Origem não permitida"),
                          QStringLiteral("O histórico de impressões só está disponível para programas locais e origens confiáveis"));
    }
    // An empty allowOriginValue means no CORS headers are added at all, on preflight or response.
    const bool corsAnswer = !origin.allowOriginValue.isEmpty();
    if (request.method == QLatin1String("OPTIONS")) {
        // Preflight: answered here, the inner handlers never see it.
        HttpResponse preflight;
        preflight.status = 200;
        if (corsAnswer) {
            preflight.headers.set(QStringLiteral("Access-Control-Allow-Origin"), origin.allowOriginValue);
            preflight.headers.set(QStringLiteral("Access-Control-Allow-Methods"), kAllowMethods);
            preflight.headers.set(QStringLiteral("Access-Control-Allow-Headers"), kAllowHeaders);
            preflight.headers.set(QStringLiteral("Access-Control-Max-Age"), QStringLiteral("86400"));
            preflight.headers.set(QStringLiteral("Access-Control-Allow-Private-Network"), QStringLiteral("true"));
        }
        // When an origin list is in force the answer depends on the Origin header, so caches are
        // told through Vary.
        if (origin.listed)
            preflight.headers.set(QStringLiteral("Vary"), QStringLiteral("Origin"));
        co_return preflight;
    }
    HttpResponse response = co_await inner(request);
    // With a list in force the origin decision stands over a handler's own "*" (the
    // internal-error answer carries one).
    if (origin.listed)
        response.headers.remove(QStringLiteral("Access-Control-Allow-Origin"));
    HttpHeaders merged;
    if (corsAnswer) {
        merged.set(QStringLiteral("Access-Control-Allow-Origin"), origin.allowOriginValue);
        merged.set(QStringLiteral("Access-Control-Allow-Methods"), kAllowMethods);
        merged.set(QStringLiteral("Access-Control-Allow-Headers"), kAllowHeaders);
        merged.set(QStringLiteral("Access-Control-Expose-Headers"), QStringLiteral("Content-Disposition, Content-Encoding"));
        merged.set(QStringLiteral("Access-Control-Allow-Private-Network"), QStringLiteral("true"));
    }
    if (origin.listed)
        merged.set(QStringLiteral("Vary"), QStringLiteral("Origin"));
    // The handler's own headers win over the defaults of the same name.
    QList<QString> seen;
    // The first header of a name replaces the default of that name, compared case-insensitively;
    // later ones of the same name are added, so a handler's repeated header keeps all its values.
    for (const auto& [name, value] : response.headers.items()) {
        bool repeated = false;
        for (const QString& s : seen)
            if (s.compare(name, Qt::CaseInsensitive) == 0)
                repeated = true;
        if (repeated) {
            merged.add(name, value);
        } else {
            merged.set(name, value);
            seen.append(name);
        }
    }
    response.headers = std::move(merged);
    co_return response;
}

// Sits outside loggerImpl, so exceptions rethrown there end here as the 500 answer, which the CORS
// layer above still decorates.
QCoro::Task<HttpResponse> errorImpl(HttpHandler inner, HttpRequest& request)
{
    std::optional<QString> error;
    try {
        HttpResponse response = co_await inner(request);
        co_return response;
    } catch (const std::exception& e) {
        error = exceptionText(e);
    } catch (...) {
        // An exception not derived from std::exception is logged without any text.
        error = std::nullopt;
    }
    AppLogger::e(QStringLiteral("Erro no servidor"), error, kCategory);
    co_return HttpApiServer::internalErrorResponse();
}

// Gives each request its id, logs its start and end, and records an endpoint event with its
// duration.
QCoro::Task<HttpResponse> loggerImpl(HttpHandler inner, HttpRequest& request)
{
    QElapsedTimer clock;
    clock.start();
    const QString id = HttpApiServer::makeRequestId();
    // Inserted before the handler runs, so every log line further down carries this id.
    request.context.insert(QStringLiteral("reqId"), id);
    // The URI is the client's: only a short, masked prefix of it reaches the logs.
    const QString uri = logsafe::value(request.uri);
    const QString what = logsafe::value(request.method, 16) + QLatin1Char(' ') + uri;
    AppLogger::i(QStringLiteral("REQ [") + id + QStringLiteral("] ") + what, kCategory);

    std::exception_ptr failure;
    std::optional<QString> error;
    try {
        HttpResponse response = co_await inner(request);
        // Nanoseconds to whole milliseconds, truncated.
        const qint64 ms = clock.nsecsElapsed() / 1000 / 1000;
        const std::optional<qint64> len = response.contentLength();
        AppLogger::d(QStringLiteral("RES [") + id + QStringLiteral("] ") + what + QLatin1Char(' ')
                         + QString::number(response.status) + QLatin1Char(' ') + QString::number(ms)
                         + QStringLiteral("ms len=") + (len ? QString::number(*len) : QStringLiteral("null")),
                     kCategory);
        EventLogger::endpoint(id, logsafe::value(request.method, 16), ms, response.status, uri, len);
        co_return response;
    } catch (const std::exception& e) {
        failure = std::current_exception();
        error = exceptionText(e);
    } catch (...) {
        failure = std::current_exception();
    }
    const qint64 ms = clock.nsecsElapsed() / 1000 / 1000;
    AppLogger::e(QStringLiteral("EXC [") + id + QStringLiteral("] ") + what + QStringLiteral(" após ")
                     + QString::number(ms) + QStringLiteral("ms"),
                 error, kCategory);
    // The failure is recorded as a 500 event and rethrown, leaving the answer to errorImpl.
    EventLogger::endpoint(id, logsafe::value(request.method, 16), ms, 500, uri);
    std::rethrow_exception(failure);
}

} // namespace

HttpApiServer::HttpApiServer(QObject* parent) : QObject(parent) {}

// Runs only once no request is in flight, or when one is found in flight here, which is then
// logged. SSE clients are closed and open connections are cut off from this server.
HttpApiServer::~HttpApiServer()
{
    if (m_inFlight > 0)
        AppLogger::e(QStringLiteral("Servidor API destruído com requisições em andamento"),
                     QString::number(m_inFlight) + QStringLiteral(" em andamento"), kCategory);
    if (m_monitorTimer)
        _stopPrinterMonitoring();
    for (const auto& client : std::exchange(m_sseClients, {}))
        client->close();
    // Answers already queued still reach their clients; no connection asks this server
    // for anything again.
    if (m_listener)
        m_listener->releaseConnections();
}

// Destroying delete: `delete server` with requests in flight does not destroy the object. It is
// retired, detached and stops listening, and the last InFlight's deleteLater comes back here with
// the count at zero.
void HttpApiServer::operator delete(HttpApiServer* server, std::destroying_delete_t)
{
    if (server->m_inFlight > 0) {
        AppLogger::i(QStringLiteral("Servidor API encerrado com %1 requisição(ões) em andamento; liberado quando terminarem")
                         .arg(server->m_inFlight),
                     kCategory);
        server->m_retired = true;
        // Nobody owns it any more: not a parent either, which would delete it again.
        server->setParent(nullptr);
        server->_stopListening();
        return;
    }
    // Destroying delete leaves both steps to this operator: the destructor first, then the memory.
    server->~HttpApiServer();
    ::operator delete(server);
}

// Counts the request or start() under way for as long as this guard lives.
HttpApiServer::InFlight::InFlight(HttpApiServer* server) : m_server(server)
{
    ++m_server->m_inFlight;
}

// The last one out either deletes a retired server or, when the server is still serving, starts
// the wait before memory is released.
HttpApiServer::InFlight::~InFlight()
{
    // A retired server goes from the event loop, after this frame has finished with it.
    if (--m_server->m_inFlight != 0)
        return;
    if (m_server->m_retired)
        m_server->deleteLater();
    else
        m_server->_scheduleMemoryRelease();
}

// Example: requests ending at 0 s and 1.5 s restart the single 2-second timer, so memory is
// released at 3.5 s if nothing is running then.
void HttpApiServer::_scheduleMemoryRelease()
{
    constexpr int kQuietMs = 2000;
    if (!m_memoryReleaseTimer) {
        m_memoryReleaseTimer = new QTimer(this);
        m_memoryReleaseTimer->setSingleShot(true);
        m_memoryReleaseTimer->setInterval(kQuietMs);
        connect(m_memoryReleaseTimer, &QTimer::timeout, this, [this] {
            // A request running now restarts the wait when it finishes.
            if (m_inFlight == 0)
                platform::releaseFreeMemory();
        });
    }
    // Restarted by every request that finishes: the release waits for a quiet moment.
    m_memoryReleaseTimer->start();
}

// A node handed to this server takes precedence over the process-wide one.
ClusterNode& HttpApiServer::_cluster() const
{
    return m_clusterNode ? *m_clusterNode : ClusterNode::instance();
}

bool HttpApiServer::isListening() const
{
    return m_listener && m_listener->isListening();
}

int HttpApiServer::connectionCount() const
{
    return m_listener ? m_listener->connectionCount() : 0;
}

void HttpApiServer::setImagePreviewCallback(std::function<void(const QString&)> callback)
{
    m_imagePreviewCallback = std::move(callback);
}

// Each factory captures its own copy of `inner`, so the returned handler keeps the chain alive by
// itself.
HttpHandler HttpApiServer::corsMiddleware(HttpHandler inner)
{
    return [inner = std::move(inner)](HttpRequest& request) { return corsImpl(inner, request); };
}

HttpHandler HttpApiServer::errorMiddleware(HttpHandler inner)
{
    return [inner = std::move(inner)](HttpRequest& request) { return errorImpl(inner, request); };
}

HttpHandler HttpApiServer::requestLoggerMiddleware(HttpHandler inner)
{
    return [inner = std::move(inner)](HttpRequest& request) { return loggerImpl(inner, request); };
}

// Microseconds since the epoch, a dash and a random number from 0 to 9998: two requests in the
// same microsecond are told apart by the random part most of the time.
QString HttpApiServer::makeRequestId()
{
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return QString::number(micros) + QLatin1Char('-') + QString::number(QRandomGenerator::global()->bounded(9999));
}

// Carries "*" as its allowed origin; corsImpl removes it when an origin list is in force.
HttpResponse HttpApiServer::internalErrorResponse()
{
    nlohmann::ordered_json body;
    body["error"] = "Erro interno do servidor";
    body["message"] = "Ocorreu um erro inesperado. Verifique os logs do servidor.";
    body["timestamp"] = isoTimestamp().toStdString();
    HttpResponse response = HttpResponse::json(500, body);
    response.headers.set(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
    return response;
}

// Built once on first call. Each row holds method, path, member handler, kind, /api/info
// description, screen label and badge colour; an empty description or label keeps the row out of
// that list, and rows without a label carry colour 0.
const std::vector<HttpApiServer::RouteEntry>& HttpApiServer::routeTable()
{
    using K = RouteKind;
    // Screen badge colours: queries blue, conversions orange, printing green, the printer
    // purple.
    constexpr quint32 blue = 0xFF2563EB;
    constexpr quint32 orange = 0xFFF97316;
    constexpr quint32 green = 0xFF059669;
    constexpr quint32 lightGreen = 0xFF4CAF50;
    constexpr quint32 purple = 0xFF9C27B0;
    // _route tries the rows in this order and takes the first path and method that match.
    static const std::vector<RouteEntry> table{
        {"GET", "/health", &HttpApiServer::_handleHealth, K::info, "Verifica o status da API", "Verificar status da API", blue},
        {"GET", "/cluster/status", &HttpApiServer::_handleClusterStatus, K::cluster, "Status do cluster P2P por impressora", "", 0},
        {"POST", "/convert/bmp-to-zpl", &HttpApiServer::_handleBmpToZplConversion, K::convert, "Converte arquivo BMP para formato ZPL",
         "Converter BMP para ZPL", orange},
        {"POST", "/convert/bmp-to-ppla", &HttpApiServer::_handleBmpToPplaConversion, K::convert, "Converte arquivo BMP para formato PPLA",
         "Converter BMP para PPLA", orange},
        {"POST", "/convert/pdf-to-zpl", &HttpApiServer::_handlePdfToZplConversion, K::convert,
         "Converte arquivo PDF para formato ZPL (via BMP monocromático)", "", 0},
        {"POST", "/convert/pdf-to-pcx", &HttpApiServer::_handlePdfToPcxConversion, K::convert,
         "Converte arquivo PDF para PCX (1bpp, primeira página, exportação). Por padrão, sem inversão de bits (ideal "
         "para visualizadores PCX). Salva automaticamente na pasta output_pcx. Suporta invert/dpi/threshold e "
         "debug/includePng para retornar JSON com PCX e PNG base64.",
         "", 0},
        {"POST", "/convert/pdf-to-pcx/multiple", &HttpApiServer::_handlePdfToPcxMultipleConversion, K::convert,
         "Converte PDF para PCX (1bpp) em todas as páginas; retorna JSON com base64 por página (pageN.pcx). Suporta "
         "invert/dpi/threshold via query. Salva automaticamente na pasta output_pcx com nomes pageN.pcx.",
         "", 0},
        {"POST", "/print/bmp-to-zpl", &HttpApiServer::_handleBmpToZplAndPrint, K::print,
         "Converte BMP para ZPL e imprime na impressora padrão", "Converter e imprimir ZPL", green},
        {"POST", "/print/bmp-to-ppla", &HttpApiServer::_handleBmpToPplaAndPrint, K::print,
         "Converte BMP para PPLA e imprime na impressora padrão", "Converter e imprimir PPLA", lightGreen},
        {"POST", "/print/multiple/png-to-zpl", &HttpApiServer::_handleMultipleBmpToZplAndPrint, K::print,
         "Converte múltiplas imagens PNG para ZPL e imprime (suporta gzip). Em impressoras PPLA, converte PNG para PCX "
         "e retorna saída JSON sem imprimir.",
         "", 0},
        {"POST", "/print/multiple/label-to-printer-code", &HttpApiServer::_handleLabelToPrinterCode, K::print,
         "Recebe imagens (WEBP/PNG/BMP gzip) com metadata e pageSizeMm, converte para ZPL/PPLA e imprime com "
         "processamento paralelo",
         "", 0},
        {"POST", "/print/pdf-to-zpl", &HttpApiServer::_handlePdfToZplAndPrint, K::print,
         "Converte PDF para ZPL e imprime na impressora padrão", "", 0},
        {"POST", "/print/raw", &HttpApiServer::_handlePrintRaw, K::print,
         "Envia comandos de impressora (ZPL, EPL, PPLA) sem conversão; ?printer=endereço ou nome escolhe a impressora",
         "Enviar comandos da impressora", green},
        {"POST", "/convert/base64-bmp-to-zpl", &HttpApiServer::_handleBase64BmpToZplConversion, K::convert,
         "Converte BMP base64 para ZPL (JavaScript-friendly)", "", 0},
        {"GET", "/printer/default", &HttpApiServer::_handleGetDefaultPrinter, K::printer, "Informações da impressora padrão",
         "Info da impressora padrão", purple},
        {"GET", "/printer/status", &HttpApiServer::_handleGetPrinterStatus, K::printer, "", "", 0},
        {"GET", "/printer/status/stream", &HttpApiServer::_handlePrinterStatusSSE, K::printer,
         "Stream SSE com status da impressora padrão em tempo real", "", 0},
        {"GET", "/printers", &HttpApiServer::_handleListPrinters, K::printer, "Impressoras salvas e a impressora padrão",
         "Impressoras salvas", purple},
        {"GET", "/api/info", &HttpApiServer::_handleApiInfo, K::info, "Informações sobre a API", "Informações da API", blue},
        {"POST", "/cluster/hello", &HttpApiServer::_handleClusterHello, K::cluster, "Registrar/atualizar participante no cluster",
         "", 0},
        {"POST", "/cluster/printer-removed", &HttpApiServer::_handleClusterPrinterRemoved, K::cluster, "", "", 0},
        {"GET", "/jobs", &HttpApiServer::_handleJobsList, K::printer, "", "", 0},
        {"GET", "/jobs/{id}/preview.png", &HttpApiServer::_handleJobPreview, K::printer, "", "", 0},
        {"POST", "/jobs/{id}/reprint", &HttpApiServer::_handleJobReprint, K::printer, "", "", 0},
    };
    return table;
}

namespace {

// Groups rows by kind in the order given, keeping table order within a kind; a kind left out of
// the list drops its rows.
std::vector<HttpApiServer::RouteEntry> rowsInKindOrder(std::initializer_list<HttpApiServer::RouteKind> kinds,
                                                       bool (*listed)(const HttpApiServer::RouteEntry&))
{
    std::vector<HttpApiServer::RouteEntry> rows;
    for (const HttpApiServer::RouteKind kind : kinds)
        for (const HttpApiServer::RouteEntry& row : HttpApiServer::routeTable())
            if (row.kind == kind && listed(row))
                rows.push_back(row);
    return rows;
}

} // namespace

// Routes with a description, for /api/info: conversions first.
std::vector<HttpApiServer::RouteEntry> HttpApiServer::apiInfoRoutes()
{
    using K = RouteKind;
    return rowsInKindOrder({K::convert, K::print, K::printer, K::info, K::cluster},
                           [](const RouteEntry& row) { return *row.description != '\0'; });
}

// Routes with a screen label, in screen order: queries first.
std::vector<HttpApiServer::RouteEntry> HttpApiServer::screenRoutes()
{
    using K = RouteKind;
    return rowsInKindOrder({K::info, K::convert, K::print, K::printer, K::cluster},
                           [](const RouteEntry& row) { return *row.screenLabel != '\0'; });
}

// Each route calls its member handler on this server, so the routes must not outlive it.
void HttpApiServer::_registerRoutes()
{
    m_routes.clear();
    for (const RouteEntry& row : routeTable()) {
        const MemberHandler handler = row.handler;
        m_routes.append(Route{QString::fromLatin1(row.method), QString::fromUtf8(row.path),
                              [this, handler](HttpRequest& request) { return (this->*handler)(request); }});
    }
}

// The InFlight lives across the handler's await, so the server cannot be destroyed while the
// handler runs.
QCoro::Task<HttpResponse> HttpApiServer::_route(HttpRequest& request)
{
    const InFlight running(this);
    const bool head = request.method == QLatin1String("HEAD");
    for (const Route& route : m_routes) {
        if (!pathMatches(route.path, request.path))
            continue;
        // HEAD runs the GET handler; the connection leaves the body out.
        if (route.method == request.method || (head && route.method == QLatin1String("GET"))) {
            // A local copy is awaited, so the handler object stays alive for the whole await.
            HttpHandler handler = route.handler;
            HttpResponse response = co_await handler(request);
            co_return response;
        }
    }
    // Also the answer when the path matched but no route has its method: there is no 405.
    co_return HttpResponse::text(404, QStringLiteral("Route not found"));
}

// Before start() there is no pipeline and every request gets the 404.
QCoro::Task<HttpResponse> HttpApiServer::handle(HttpRequest& request)
{
    if (!m_pipeline)
        co_return HttpResponse::text(404, QStringLiteral("Route not found"));
    // Copied for the same reason as in _route: the awaited handler must not depend on m_pipeline
    // staying the same.
    HttpHandler pipeline = m_pipeline;
    HttpResponse response = co_await pipeline(request);
    co_return response;
}

QCoro::Task<void> HttpApiServer::_awaitPrinterCatalog()
{
    // Routes answer with the catalog's printer languages, so it must be loaded first.
    co_await PrinterBrandService::instance().loadPrinterBrands();
}

// Example: start 8080 tries 8080 through 8179 with a probe bound to localhost and closed at once;
// if all fail, the message names the range 8080-8180.
QCoro::Task<int> HttpApiServer::_findAvailablePort(int start)
{
    for (int port = start; port < start + 100; ++port) {
        QString failure;
        if (port < 0 || port > 65535) {
            failure = QStringLiteral("porta fora do intervalo válido");
        } else {
            QTcpServer probe;
            if (probe.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) {
                probe.close();
                co_return port;
            }
            failure = probe.errorString();
        }
        AppLogger::w(QStringLiteral("Porta ") + QString::number(port) + QStringLiteral(" em uso, tentando próxima..."),
                     kCategory);
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao testar porta ") + QString::number(port));
    }
    throw std::runtime_error(("Nenhuma porta disponível encontrada no range " + QString::number(start) + QLatin1Char('-')
                              + QString::number(start + 100))
                                 .toStdString());
}

// Throws when a listener already exists. Since m_listener is set only after a successful bind, a
// failed start may be retried.
QCoro::Task<void> HttpApiServer::start(int port)
{
    if (m_listener)
        throw std::logic_error("O servidor API já foi iniciado");
    // Guards the start: a delete during one of the awaits below only retires the server instead of
    // destroying it.
    const InFlight running(this);

    // Routes and the middleware pipeline, outermost first.
    m_routes.clear();
    co_await _awaitPrinterCatalog();
    // Checked after each await: a server retired while it waited must not bind a port.
    if (m_retired)
        throw std::runtime_error("servidor API encerrado durante o início");
    _registerRoutes();
    // Outermost first: CORS decides before anything runs, errors become 500 answers, and the
    // logger sees the route's result or exception.
    m_pipeline = corsMiddleware(errorMiddleware(requestLoggerMiddleware(
        [this](HttpRequest& request) { return _route(request); })));

    // The bounds for this server's clients, as the settings say now.
    m_limits = ServerLimits::fromSettings();
    // These are process-wide settings, applied from this server's limits.
    HttpListener::setMaxConnections(m_limits.maxConnections);
    HttpConnection::setMinBodyRate(m_limits.minBodyBytesPerSecond, m_limits.bodyGraceMs);
    ConversionBudget::instance().configure(m_limits.conversionMemoryBytes,
                                           std::chrono::milliseconds(m_limits.conversionWaitMs));
    AppLogger::i(QStringLiteral("http: limites conexões=") + QString::number(m_limits.maxConnections)
                     + QStringLiteral(" (descritores=") + QString::number(ServerLimits::descriptorLimit())
                     + QStringLiteral(") clientesSSE=") + QString::number(m_limits.maxStreamClients)
                     + QStringLiteral(" memóriaConversões=") + QString::number(m_limits.conversionMemoryBytes / (1024 * 1024))
                     + QStringLiteral("MB"),
                 kCategory);

    // The port (the next free one from the one asked for) and the address to bind.
    const int chosen = co_await _findAvailablePort(port);
    if (m_retired)
        throw std::runtime_error("servidor API encerrado durante o início");
    auto listener = std::make_unique<HttpListener>(m_pipeline);
    // All IPv4 interfaces first; if that bind fails, a new listener tries localhost only.
    if (listener->listen(QHostAddress::AnyIPv4, static_cast<quint16>(chosen))) {
        m_boundAddress = listener->serverAddress().toString();
        AppLogger::i(QStringLiteral("API iniciada em http://") + m_boundAddress + QLatin1Char(':') + QString::number(chosen)
                         + QStringLiteral(" (anyIPv4)"),
                     kCategory);
    } else {
        AppLogger::w(QStringLiteral("Falha bind anyIPv4, tentando localhost..."), kCategory);
        listener = std::make_unique<HttpListener>(m_pipeline);
        if (!listener->listen(QHostAddress::LocalHost, static_cast<quint16>(chosen))) {
            const QString error = listener->errorString();
            AppLogger::e(QStringLiteral("Erro ao iniciar servidor (anyIPv4 e localhost falharam)"), error, kCategory);
            throw std::runtime_error(error.toStdString());
        }
        m_boundAddress = listener->serverAddress().toString();
        AppLogger::i(QStringLiteral("API iniciada em http://localhost:") + QString::number(chosen)
                         + QStringLiteral(" (localhost)"),
                     kCategory);
    }
    // Only now is the server considered started: isListening and connectionCount look at this
    // listener.
    m_listener = std::move(listener);
    m_port = chosen;

    // The status stream's printer monitor follows this server from now on.
    _startPrinterMonitoring();

    // Where a developer finds the API.
    const QString base = QStringLiteral("http://localhost:") + QString::number(chosen);
    AppLogger::d(QStringLiteral("Doc: ") + base + QStringLiteral("/api/info"), kCategory);
    AppLogger::d(QStringLiteral("Health: ") + base + QStringLiteral("/health"), kCategory);
    AppLogger::d(QStringLiteral("SSE: ") + base + QStringLiteral("/printer/status/stream"), kCategory);
    AppLogger::d(QStringLiteral("Cluster Status: ") + base + QStringLiteral("/cluster/status"), kCategory);
}

// The listener object is kept, so a later start() still throws instead of binding again.
void HttpApiServer::_stopListening()
{
    _stopPrinterMonitoring();
    for (const auto& client : std::exchange(m_sseClients, {}))
        client->close();
    // Stop accepting; connections already open are left to finish.
    if (m_listener)
        m_listener->close();
}

// Stops at once; requests already running are left to finish.
QCoro::Task<void> HttpApiServer::stop()
{
    _stopListening();
    AppLogger::i(QStringLiteral("Servidor API parado"), kCategory);
    co_return;
}
