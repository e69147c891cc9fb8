// The local HTTP API over real sockets on 127.0.0.1: the route table's informational routes,
// the middlewares, port choice, and how the server copes with broken or hostile requests.

#include "raw_http_client.h"

#include "http/body_decoding.h"
#include "http/http_api_server.h"
#include "http/http_connection.h"
#include "http/http_listener.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/event_logger.h"
#include "support/json_keys.h"
#include "support/test_util.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTcpServer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using httptest::exchange;
using httptest::RawClient;

namespace {

using testutil::keysOf;

// Matches a timestamp with a four-digit year, a 'T' separator and exactly three fractional digits,
// optionally followed by three more. The $ anchor means any zone suffix or offset after the
// fraction makes the match fail.
const QRegularExpression kIsoTimestamp(QStringLiteral(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(\d{3})?$)"));

// Keeps the stream made by /sse alive after the handler returns, so a test can write to it and
// close it. SetUp and TearDown both reset it, so no test sees a stream left by another.
std::shared_ptr<HttpStream> g_stream;
// Counts handler runs rather than bytes delivered. This lets the back-pressure test see how many
// answers were produced while its client was not reading.
int g_bigAnswers = 0; // answers of /big made so far

// QCoro::waitFor never returns when the task throws; carry the exception out instead.
QCoro::Task<void> captureFailure(QCoro::Task<void> task, std::exception_ptr* failure)
{
    // Any exception raised while the wrapped task runs, including one thrown before its first
    // suspension, ends up in the catch below instead of escaping the coroutine.
    try {
        co_await task;
    } catch (...) {
        *failure = std::current_exception();
    }
}

// Runs the task to completion on the event loop, then rethrows any failure on the caller's stack.
// That lets gtest assertions and try/catch blocks see it, such as start()'s runtime_error when no
// port is free.
void runToEnd(QCoro::Task<void> task)
{
    // Lives on this frame for the whole wait, because waitFor only returns once captureFailure has
    // finished writing through the pointer.
    std::exception_ptr failure;
    QCoro::waitFor(captureFailure(std::move(task), &failure));
    if (failure)
        std::rethrow_exception(failure);
}

// Routes for the pipeline tests that need behaviour no production route has yet.
QCoro::Task<HttpResponse> testRoutes(HttpRequest& request)
{
    // Throws before any co_await, so the exception leaves the handler on its first resume.
    // errorMiddleware turns it into the 500 that the throwing-handler test checks.
    if (request.path == QLatin1String("/throw"))
        throw std::runtime_error("falha de teste");
    if (request.path == QLatin1String("/slow")) {
        // The 200 ms delay makes a later pipelined /fast finish first. Answers therefore come back
        // in request order only if the connection queues them by arrival.
        co_await QCoro::sleepFor(200ms);
        co_return HttpResponse::text(200, QStringLiteral("slow"));
    }
    if (request.path == QLatin1String("/fast"))
        co_return HttpResponse::text(200, QStringLiteral("fast"));
    if (request.path == QLatin1String("/big")) {
        // Counted before the 32 KiB answer is returned, so the count includes answers that are
        // made but not yet sent.
        ++g_bigAnswers;
        co_return HttpResponse::bytes(200, QByteArray(32 * 1024, 'b'));
    }
    if (request.path == QLatin1String("/echo")) {
        // Sends back the request body byte for byte. It also reports the request id and the dpi
        // query value, with "-" when dpi is absent, so tests can see what the handler was given.
        HttpResponse r = HttpResponse::bytes(200, request.body);
        r.headers.set(QStringLiteral("X-Req-Id"), request.reqId());
        r.headers.set(QStringLiteral("X-Query-Dpi"), request.queryValue(QStringLiteral("dpi")).value_or(QStringLiteral("-")));
        co_return r;
    }
    if (request.path == QLatin1String("/own-origin")) {
        HttpResponse r = HttpResponse::text(200, QStringLiteral("x"));
        // The handler sets its own allowed origin. The CORS middleware must leave this value alone
        // and must not add a second Access-Control-Allow-Origin header.
        r.headers.set(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("https://painel.exemplo"));
        co_return r;
    }
    if (request.path == QLatin1String("/json")) {
        // How an endpoint answers a body it cannot decode.
        try {
            // decodeRequestBody throws FormatError for a body it cannot decode. The BadBodies
            // cases check only the start of the message field of the 400 built in the catch.
            const auto value = bodydecoding::decodeRequestBody(request);
            co_return HttpResponse::json(200, value);
        } catch (const FormatError& e) {
            co_return HttpResponse::jsonError(400, QStringLiteral("JSON inválido"), QString::fromUtf8(e.what()));
        }
    }
    if (request.path == QLatin1String("/bmp")) {
        // /bmp catches nothing, so any exception from extractBmpData leaves the handler; the
        // invalid-base64 case expects the resulting 500. An empty result is turned into a 400
        // instead.
        const QByteArray data = bodydecoding::extractBmpData(request);
        if (data.isEmpty())
            co_return HttpResponse::jsonError(400, QStringLiteral("Nenhum arquivo BMP fornecido"), QStringLiteral("-"));
        co_return HttpResponse::bytes(200, data);
    }
    if (request.path == QLatin1String("/sse")) {
        // The first event is written before the response is returned. The client can therefore see
        // "data: 1" without the test writing anything.
        auto stream = HttpStream::create();
        stream->write(QByteArrayLiteral("event: a\ndata: 1\n\n"));
        // This copy of the pointer keeps the stream reachable after the handler's local goes away.
        g_stream = stream;
        HttpResponse r = HttpResponse::streaming(200, stream);
        r.headers.set(QStringLiteral("Content-Type"), QStringLiteral("text/event-stream"));
        co_return r;
    }
    // Uses the same body text as the real server's unknown-route answer. The route probes treat
    // both kinds of 404 the same way.
    co_return HttpResponse::text(404, QStringLiteral("Route not found"));
}

// Each test starts either the real HttpApiServer on a chosen port or a bare HttpListener running
// testRoutes behind the production middlewares. TearDown tears down whichever one exists.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Debug level is needed because the RES line the request-id test looks for is logged at
        // DEBUG.
        AppLogger::resetForTests();
        AppLogger::minFileLevel = AppLogLevel::debug;
        AppLogger::initFileLogging();
        EventLogger::resetForTests();
        ErrorLogger::resetForTests();
        // Timeout and unsent-byte bound are set through static calls. Tests that lower them rely
        // on SetUp to restore these values before the next test.
        HttpConnection::setTimeout(30000);
        HttpConnection::setMaxUnsentBytes(256 * 1024);
        g_stream.reset();
        g_bigAnswers = 0;
        // Tests of one process share the day's files; each test reads only what it added.
        m_appStart = appLogAll().size();
        m_eventStart = eventLogAll().size();
        m_errorStart = errorLogAll().size();
    }

    void TearDown() override
    {
        // Waits for stop() so that connections and the listening socket close before the server
        // object is destroyed.
        if (m_server)
            QCoro::waitFor(m_server->stop());
        m_server.reset();
        m_listener.reset();
        // The test's reference to the stream is dropped last, after the listener and its
        // connections are gone.
        g_stream.reset();
    }

    // A port of 0 asks httptest::freePortPair for one. The returned port is the one actually
    // bound, which can be higher than requested when start() falls back.
    quint16 startServer(int port = 0)
    {
        m_server = std::make_unique<HttpApiServer>();
        runToEnd(m_server->start(port ? port : httptest::freePortPair()));
        return static_cast<quint16>(m_server->port());
    }

    // The CORS layer is outermost, so even the 500 from errorMiddleware carries CORS headers. The
    // logger sits inside errorMiddleware, so an exception from /throw passes through it first,
    // which explains the expected EXC line.
    quint16 startTestPipeline()
    {
        m_listener = std::make_unique<HttpListener>(HttpApiServer::corsMiddleware(
            HttpApiServer::errorMiddleware(HttpApiServer::requestLoggerMiddleware(testRoutes))));
        // Port 0 lets the OS choose the port. EXPECT rather than ASSERT is used because ASSERT
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(m_listener->listen(QHostAddress::LocalHost, 0));
        return m_listener->serverPort();
    }

    static QByteArray appLogAll()
    {
        // Flushing first makes buffered lines from the current test part of the file that is read.
        AppLogger::flush();
        return testutil::readFile(AppLogger::currentFilePath());
    }
    static QByteArray eventLogAll()
    {
        EventLogger::flush();
        return testutil::readFile(EventLogger::currentFilePath());
    }
    static QByteArray errorLogAll()
    {
        ErrorLogger::flush();
        return testutil::readFile(ErrorLogger::currentFilePath());
    }
    QString appLog() const { return QString::fromUtf8(appLogAll().mid(m_appStart)); }
    QString eventLog() const { return QString::fromUtf8(eventLogAll().mid(m_eventStart)); }
    QString errorLog() const { return QString::fromUtf8(errorLogAll().mid(m_errorStart)); }

    // Despite the name, this helper builds a minimal request for any method, such as OPTIONS, HEAD
    // or a lower-case "get", with a Host header and no body.
    static QByteArray get(const QByteArray& path, const QByteArray& method = "GET")
    {
        return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }

    void expectServes(quint16 port)
    {
        // /health exists only in HttpApiServer's route table, so this helper suits ports from
        // startServer, not from startTestPipeline.
        const auto r = exchange(port, get("/health"));
        EXPECT_EQ(r.status, 200) << "the server must keep serving";
    }

    std::unique_ptr<HttpApiServer> m_server;
    std::unique_ptr<HttpListener> m_listener;
    qsizetype m_appStart = 0;
    qsizetype m_eventStart = 0;
    qsizetype m_errorStart = 0;
};

// These are the exact CORS headers expected on ordinary answers. Preflight answers are checked
// separately because they also carry Access-Control-Max-Age.
void expectCorsHeaders(const testutil::HttpResult& r)
{
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
              "Origin, Content-Type, Content-Encoding, Accept, Authorization, X-Requested-With, Cache-Control");
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Content-Disposition, Content-Encoding");
    EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
}

} // namespace

TEST_F(HttpServerTest, HealthAnswersItsDocumentInOrder)
{
    const quint16 port = startServer();
    const auto r = exchange(port, get("/health"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    expectCorsHeaders(r);
    // ordered_json keeps keys in the order the server wrote them, so keysOf compares key order as
    // well as key names.
    const auto body = nlohmann::ordered_json::parse(r.body.toStdString());
    EXPECT_EQ(keysOf(body),
              (std::vector<std::string>{"status", "timestamp", "service", "version", "buildNumber", "fullVersion"}));
    EXPECT_EQ(body["status"], "healthy");
    EXPECT_TRUE(kIsoTimestamp.match(QString::fromStdString(body["timestamp"].get<std::string>())).hasMatch())
        << body["timestamp"];
    EXPECT_EQ(body["service"], "BMP to ZPL Converter API");
    EXPECT_EQ(body["version"], "1.0.2");
    EXPECT_TRUE(body["buildNumber"].is_number_integer());
    EXPECT_EQ(body["buildNumber"], 2);
    EXPECT_EQ(body["fullVersion"], "1.0.2+2");
}

TEST_F(HttpServerTest, ApiInfoBodyIsExact)
{
    const quint16 port = startServer();
    const auto r = exchange(port, get("/api/info"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    const QByteArray expected =
        R"j({"name":"Brevindo API","version":"1.0.2","description":"API para conversão de arquivos BMP para protocolos de impressora","endpoints":{)j"
        R"j("POST /convert/bmp-to-zpl":"Converte arquivo BMP para formato ZPL",)j"
        R"j("POST /convert/bmp-to-ppla":"Converte arquivo BMP para formato PPLA",)j"
        R"j("POST /convert/pdf-to-zpl":"Converte arquivo PDF para formato ZPL (via BMP monocromático)",)j"
        R"j("POST /convert/pdf-to-pcx":"Converte arquivo PDF para PCX (1bpp, primeira página, exportação). Por padrão, sem inversão de bits (ideal para visualizadores PCX). Salva automaticamente na pasta output_pcx. Suporta invert/dpi/threshold e debug/includePng para retornar JSON com PCX e PNG base64.",)j"
        R"j("POST /convert/pdf-to-pcx/multiple":"Converte PDF para PCX (1bpp) em todas as páginas; retorna JSON com base64 por página (pageN.pcx). Suporta invert/dpi/threshold via query. Salva automaticamente na pasta output_pcx com nomes pageN.pcx.",)j"
        R"j("POST /convert/base64-bmp-to-zpl":"Converte BMP base64 para ZPL (JavaScript-friendly)",)j"
        R"j("POST /print/bmp-to-zpl":"Converte BMP para ZPL e imprime na impressora padrão",)j"
        R"j("POST /print/bmp-to-ppla":"Converte BMP para PPLA e imprime na impressora padrão",)j"
        R"j("POST /print/multiple/png-to-zpl":"Converte múltiplas imagens PNG para ZPL e imprime (suporta gzip). Em impressoras PPLA, converte PNG para PCX e retorna saída JSON sem imprimir.",)j"
        R"j("POST /print/multiple/label-to-printer-code":"Recebe imagens (WEBP/PNG/BMP gzip) com metadata e pageSizeMm, converte para ZPL/PPLA e imprime com processamento paralelo",)j"
        R"j("POST /print/pdf-to-zpl":"Converte PDF para ZPL e imprime na impressora padrão",)j"
        R"j("POST /print/raw":"Envia comandos de impressora (ZPL, EPL, PPLA) sem conversão; ?printer=endereço ou nome escolhe a impressora",)j"
        R"j("GET /printer/default":"Informações da impressora padrão",)j"
        R"j("GET /printer/status/stream":"Stream SSE com status da impressora padrão em tempo real",)j"
        R"j("GET /printers":"Impressoras salvas e a impressora padrão",)j"
        R"j("GET /health":"Verifica o status da API",)j"
        R"j("GET /api/info":"Informações sobre a API",)j"
        R"j("GET /cluster/status":"Status do cluster P2P por impressora",)j"
        R"j("POST /cluster/hello":"Registrar/atualizar participante no cluster"},)j"
        R"j("usage":{"content-type":"multipart/form-data ou application/octet-stream",)j"
        R"j("content-encoding":"Suporta compressão gzip (Content-Encoding: gzip) para todas as requisições JSON",)j"
        R"j("bmp_file_field":"bmp_file (para multipart) ou envie dados binários diretamente",)j"
        R"j("pdf_file_field":"pdf_file (para multipart) ou envie dados binários diretamente",)j"
        R"j("multiple_images":"Para /print/multiple/png-to-zpl, envie JSON com array de strings base64 no campo \"images\"",)j"
        R"j("response":"Dados ZPL/PPLA como texto"}})j";
    // The whole body is compared byte for byte, including key order and the absence of whitespace.
    EXPECT_EQ(r.body, expected);
    // Content-Length counts UTF-8 bytes. The accented letters take two bytes each, so a character
    // count would come out smaller than expected.size().
    EXPECT_EQ(r.header("Content-Length").toLongLong(), expected.size());
}

TEST_F(HttpServerTest, RouteTableHasEveryRouteInOrder)
{
    const quint16 port = startServer();
    const QList<QPair<QString, QString>> expected = {
        {"GET", "/health"},
        {"GET", "/cluster/status"},
        {"POST", "/convert/bmp-to-zpl"},
        {"POST", "/convert/bmp-to-ppla"},
        {"POST", "/convert/pdf-to-zpl"},
        {"POST", "/convert/pdf-to-pcx"},
        {"POST", "/convert/pdf-to-pcx/multiple"},
        {"POST", "/print/bmp-to-zpl"},
        {"POST", "/print/bmp-to-ppla"},
        {"POST", "/print/multiple/png-to-zpl"},
        {"POST", "/print/multiple/label-to-printer-code"},
        {"POST", "/print/pdf-to-zpl"},
        {"POST", "/print/raw"},
        {"POST", "/convert/base64-bmp-to-zpl"},
        {"GET", "/printer/default"},
        {"GET", "/printer/status"},
        {"GET", "/printer/status/stream"},
        {"GET", "/printers"},
        {"GET", "/api/info"},
        {"POST", "/cluster/hello"},
        {"POST", "/cluster/printer-removed"},
        {"GET", "/jobs"},
        {"GET", "/jobs/{id}/preview.png"},
        {"POST", "/jobs/{id}/reprint"},
    };
    // Route order is checked as well as route membership, using each index i against the expected
    // list.
    ASSERT_EQ(m_server->routes().size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(m_server->routes()[i].method, expected[i].first) << i;
        EXPECT_EQ(m_server->routes()[i].path, expected[i].second) << i;
    }
    // Every route is live: matched by method and path, whatever its handler answers (an empty
    // body keeps the handlers away from real work).
    for (const auto& [method, path] : expected) {
        // GET routes are probed with HEAD so no handler sends a body. Content-Length: 0 gives POST
        // handlers an empty body to refuse.
        const bool isGet = method == QLatin1String("GET");
        const QByteArray req = (isGet ? QByteArray("HEAD") : method.toLatin1()) + ' ' + path.toLatin1()
                               + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
        // The last argument is true exactly when the request is HEAD, i.e. when no answer body
        // follows the headers.
        const auto r = exchange(port, req, nullptr, isGet);
        EXPECT_NE(r.status, 0) << path.toStdString();
        // Any status is accepted as long as it is neither a missing answer nor the not-found
        // answer. A handler's own 400 for an empty body therefore still proves the route matched.
        EXPECT_NE(r.status, 404) << path.toStdString();
        EXPECT_NE(r.body, "Route not found") << path.toStdString();
    }
}

TEST_F(HttpServerTest, OptionsOnAnyPathIsAPreflight)
{
    const quint16 port = startServer();
    // Includes a path with no route and a POST-only route. OPTIONS is answered before routing,
    // with an empty body and no Content-Type.
    for (const QByteArray path : {"/health", "/nao/existe", "/convert/bmp-to-zpl"}) {
        const auto r = exchange(port, get(path, "OPTIONS"));
        EXPECT_EQ(r.status, 200) << path.constData();
        EXPECT_TRUE(r.body.isEmpty());
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"),
                  "Origin, Content-Type, Content-Encoding, Accept, Authorization, X-Requested-With, Cache-Control");
        EXPECT_EQ(r.header("Access-Control-Max-Age"), "86400");
        EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
        EXPECT_FALSE(r.hasHeader("Content-Type"));
    }
}

TEST_F(HttpServerTest, HeadAnswersLikeGetWithoutBodyAndKeepsTheConnectionUsable)
{
    const quint16 port = startServer();
    RawClient client;
    ASSERT_TRUE(client.connectTo(port));
    // HEAD and GET pipelined on one connection: a body after HEAD would break the second answer.
    client.send(get("/api/info", "HEAD") + get("/api/info") + get("/health", "HEAD") + get("/health"));
    // Indices 0 and 2 match the positions of the two HEAD requests.
    const auto rs = client.readResponses(4, {0, 2});
    ASSERT_EQ(rs.size(), 4);
    const auto& head = rs[0];
    const auto& full = rs[1];
    EXPECT_EQ(head.status, 200);
    // The headers are identical, including Content-Length, so HEAD advertises the length of the
    // body it leaves out.
    EXPECT_EQ(head.headers, full.headers);
    EXPECT_FALSE(full.body.isEmpty());
    EXPECT_EQ(rs[2].status, 200);
    EXPECT_EQ(rs[2].header("Content-Type"), "application/json");
    EXPECT_EQ(rs[3].status, 200);
    // Nothing beyond the four answers arrived.
    qsizetype total = 0;
    for (const auto& r : rs)
        total += r.raw.size();
    // If the raw answers add up to every byte received, no stray body bytes followed a HEAD
    // answer.
    EXPECT_EQ(total, client.data.size());
    // HEAD on a POST route is not a match.
    EXPECT_EQ(exchange(port, get("/cluster/hello", "HEAD"), nullptr, true).status, 404);
}

TEST_F(HttpServerTest, UnknownRoutesAnswerPlain404WithCors)
{
    const quint16 port = startServer();
    // Routing is exact on method and path. A trailing slash, a case change or a wrong method each
    // miss.
    const QList<QPair<QByteArray, QByteArray>> cases = {
        {"GET", "/convert/bmp-to-zpl"}, // wrong method
        {"POST", "/health"},
        {"GET", "/health/"},           // exact path only
        {"GET", "/HEALTH"},
        {"DELETE", "/api/info"},
    };
    for (const auto& [method, path] : cases) {
        const auto r = exchange(port, get(path, method));
        EXPECT_EQ(r.status, 404) << method.constData() << ' ' << path.constData();
        EXPECT_EQ(r.body, "Route not found");
        // startsWith allows a charset parameter after text/plain.
        EXPECT_TRUE(r.header("Content-Type").startsWith("text/plain"));
        expectCorsHeaders(r);
    }
    // The query string is not part of the path; lower-case methods are compared in upper case.
    EXPECT_EQ(exchange(port, get("/health?x=1&y=2")).status, 200);
    EXPECT_EQ(exchange(port, get("/health", "get")).status, 200);
}

TEST_F(HttpServerTest, HandlersOwnCorsHeaderWins)
{
    const quint16 port = startTestPipeline();
    const auto r = exchange(port, get("/own-origin"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "https://painel.exemplo");
    int count = 0;
    // Counting every header named Access-Control-Allow-Origin, in any case, catches a second copy
    // added next to the handler's own.
    for (const auto& h : r.headers)
        count += h.first.compare("Access-Control-Allow-Origin", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(count, 1);
    // The middleware still adds its other headers when the handler set only the origin.
    EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Content-Disposition, Content-Encoding");
}

TEST_F(HttpServerTest, ThrowingHandlerGetsThe500AndIsLoggedAndServerGoesOn)
{
    const quint16 port = startTestPipeline();
    const auto r = exchange(port, get("/throw"));
    ASSERT_EQ(r.status, 500);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    const auto body = nlohmann::ordered_json::parse(r.body.toStdString());
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"error", "message", "timestamp"}));
    EXPECT_EQ(body["error"], "Erro interno do servidor");
    EXPECT_EQ(body["message"], "Ocorreu um erro inesperado. Verifique os logs do servidor.");
    EXPECT_TRUE(kIsoTimestamp.match(QString::fromStdString(body["timestamp"].get<std::string>())).hasMatch());

    const QString log = appLog();
    // The EXC line has the request id in brackets, the full URI built from the Host header, and
    // the elapsed milliseconds.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(\[ERROR\]\[http_api\] EXC \[\d+-\d{1,4}\] GET http://127\.0\.0\.1/throw após \d+ms)"))
                    .match(log)
                    .hasMatch())
        << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR][http_api] Erro no servidor")));
    EXPECT_TRUE(log.contains(QStringLiteral("falha de teste")));
    // The endpoint event still records status=500, the status the client received, even though the
    // handler produced no response.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(\[EVENT\]\[endpoint\] GET http://127\.0\.0\.1/throw status=500 time_ms=\d+ id=\d+-\d{1,4}\n)"))
                    .match(eventLog())
                    .hasMatch())
        << eventLog().toStdString();

    // A later request on a new connection is served normally.
    EXPECT_EQ(exchange(port, get("/fast")).body, "fast");
}

TEST_F(HttpServerTest, RequestIdAndEndpointEvent)
{
    const quint16 port = startServer();
    // The Host names localhost with the port, and the URI in the log is built from this header
    // rather than from the peer address.
    const QByteArray request = "GET /health HTTP/1.1\r\nHost: localhost:" + QByteArray::number(port) + "\r\n\r\n";
    const auto r = exchange(port, request);
    ASSERT_EQ(r.status, 200);
    const QString uri = QStringLiteral("http://localhost:%1/health").arg(port);
    const QString log = appLog();
    // The id is two numbers joined by a dash. The checks below treat the first as microseconds
    // since the epoch and the second as at most four digits.
    const auto req = QRegularExpression(QStringLiteral(R"(\[INFO\]\[http_api\] REQ \[(\d+)-(\d{1,4})\] GET )")
                                        + QRegularExpression::escape(uri) + QLatin1Char('\n'))
                         .match(log);
    ASSERT_TRUE(req.hasMatch()) << log.toStdString();
    const QString id = req.captured(1) + QLatin1Char('-') + req.captured(2);
    EXPECT_LT(req.captured(2).toInt(), 9999);
    // Microseconds since the epoch: within a minute of now.
    const qint64 micros = req.captured(1).toLongLong();
    // Both values are turned into seconds. With 60 s of slack the check holds on slow machines but
    // rejects a unit of milliseconds or seconds.
    EXPECT_NEAR(static_cast<double>(micros) / 1e6, QDateTime::currentMSecsSinceEpoch() / 1e3, 60.0);

    // len= in both the RES line and the endpoint event must equal the Content-Length the client
    // received.
    const QString len = QString::fromLatin1(r.header("Content-Length"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(\[DEBUG\]\[http_api\] RES \[)") + QRegularExpression::escape(id)
                                   + QStringLiteral(R"(\] GET )") + QRegularExpression::escape(uri)
                                   + QStringLiteral(R"( 200 \d+ms len=)") + len + QLatin1Char('\n'))
                    .match(log)
                    .hasMatch())
        << log.toStdString();
    const QString events = eventLog();
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\[[^\]]+\]\[EVENT\]\[endpoint\] GET )")
                                   + QRegularExpression::escape(uri) + QStringLiteral(R"( status=200 time_ms=\d+ len=)")
                                   + len + QStringLiteral(" id=") + QRegularExpression::escape(id) + QStringLiteral("$"),
                                   QRegularExpression::MultilineOption)
                    .match(events)
                    .hasMatch())
        << events.toStdString();

    // Handlers see the id in the request context.
    const quint16 testPort = startTestPipeline();
    // This request has no Host header. The dpi query value and the body both reach the handler
    // intact.
    const auto echo = exchange(testPort, "POST /echo?dpi=300 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(echo.body, "abc");
    EXPECT_EQ(echo.header("X-Query-Dpi"), "300");
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\d+-\d{1,4}$)")).match(QString::fromLatin1(echo.header("X-Req-Id"))).hasMatch());
}

TEST_F(HttpServerTest, StartFallsBackToNextPortWhenTakenOnLoopback)
{
    const quint16 base = httptest::freePortPair();
    ASSERT_NE(base, 0);
    QTcpServer squatter;
    // The squatter holds only the loopback address at base.
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, base));
    const quint16 port = startServer(base);
    // The server still treats the port as taken, moves on to base+1, and binds to every IPv4
    // address.
    EXPECT_EQ(port, base + 1);
    EXPECT_EQ(m_server->boundAddress(), QStringLiteral("0.0.0.0"));
    const QString log = appLog();
    const QString warning = QStringLiteral("[WARN][http_api] Porta %1 em uso, tentando próxima...").arg(base);
    EXPECT_EQ(log.count(warning), 1) << log.toStdString();
    // Exactly one "in use" warning across the whole log, because only base was busy.
    EXPECT_EQ(log.count(QStringLiteral("em uso, tentando próxima")), 1);
    EXPECT_TRUE(log.contains(QStringLiteral("API iniciada em http://0.0.0.0:%1 (anyIPv4)").arg(port)));
    // The failed probe of base is also recorded in the error log.
    EXPECT_TRUE(errorLog().contains(QStringLiteral("Erro ao testar porta %1").arg(base)));
    EXPECT_EQ(exchange(port, get("/health")).status, 200);
}

TEST_F(HttpServerTest, StartThrowsWhenNoPortInTheRangeIsFree)
{
    // Take 100 consecutive loopback ports.
    std::vector<std::unique_ptr<QTcpServer>> taken;
    quint16 base = 0;
    // Up to 20 attempts to hold 100 consecutive loopback ports. The inner loop stops at the first
    // port it cannot bind, and the next attempt starts from a fresh base.
    for (int attempt = 0; attempt < 20 && taken.size() < 100; ++attempt) {
        taken.clear();
        base = httptest::freePortPair();
        for (int i = 0; i < 100; ++i) {
            auto s = std::make_unique<QTcpServer>();
            if (!s->listen(QHostAddress::LocalHost, static_cast<quint16>(base + i)))
                break;
            taken.push_back(std::move(s));
        }
    }
    ASSERT_EQ(taken.size(), 100u);
    HttpApiServer server;
    try {
        runToEnd(server.start(base));
        FAIL() << "start must throw";
    } catch (const std::runtime_error& e) {
        // The message names base and base + 100 as the range that was tried.
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  QStringLiteral("Nenhuma porta disponível encontrada no range %1-%2").arg(base).arg(base + 100));
    }
    EXPECT_FALSE(server.isListening());
    // One warning per port tried, which is 100 in all.
    EXPECT_EQ(appLog().count(QStringLiteral("em uso, tentando próxima")), 100);
}

TEST_F(HttpServerTest, StopClosesTheListener)
{
    const quint16 port = startServer();
    QCoro::waitFor(m_server->stop());
    EXPECT_FALSE(m_server->isListening());
    EXPECT_TRUE(appLog().contains(QStringLiteral("[INFO][http_api] Servidor API parado")));
    RawClient client;
    // connectTo is given 2000 ms; a refused connection shows the listening socket is really
    // closed.
    EXPECT_FALSE(client.connectTo(port, 2000));
    // Resetting here means TearDown does not call stop() a second time.
    m_server.reset();
}

TEST_F(HttpServerTest, MalformedAndOversizedRequestsGetACleanAnswerAndTheServerGoesOn)
{
    const quint16 port = startServer();
    struct Case {
        const char* name;
        QByteArray request;
        int status;
    };
    // A single 70 KiB header value pushes the request head over its size bound, giving 431.
    const QByteArray hugeHeader = "GET /health HTTP/1.1\r\nX-Big: " + QByteArray(70 * 1024, 'a') + "\r\n\r\n";
    // 4000 short header lines add up to 82,890 bytes of head: 10 names with one digit at 18 bytes
    // a line, 90 at 19, 900 at 20 and 3000 at 21. The test only requires 431.
    const QByteArray manyHeaders = [] {
        QByteArray r = "GET /health HTTP/1.1\r\n";
        for (int i = 0; i < 4000; ++i)
            r += "X-H" + QByteArray::number(i) + ": vvvvvvvvvv\r\n";
        return r + "\r\n";
    }();
    const std::vector<Case> cases = {
        {"garbage", "GARBAGE\r\n\r\n", 400},
        {"no version", "GET /health\r\n\r\n", 400},
        {"bad target", "GET health HTTP/1.1\r\n\r\n", 400},
        {"header without colon", "GET /health HTTP/1.1\r\nBroken header\r\n\r\n", 400},
        {"space before colon", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        {"folded header", "GET /health HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", 400},
        {"bad content length", "POST /cluster/hello HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 400},
        {"two lengths", "POST /cluster/hello HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"length and chunked", "POST /cluster/hello HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        {"bad chunk size", "POST /cluster/hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"chunk longer than said", "POST /cluster/hello HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 400},
        {"unknown coding", "POST /cluster/hello HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"http 2", "GET /health HTTP/2.0\r\n\r\n", 505},
        {"huge header", hugeHeader, 431},
        {"many headers", manyHeaders, 431},
        {"huge head without end", "GET /" + QByteArray(70 * 1024, 'a'), 431},
        {"absurd body", "POST /print/pdf-to-zpl HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n", 413},
        {"absurd length digits", "POST /print/pdf-to-zpl HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 413},
        {"absurd chunk", "POST /print/pdf-to-zpl HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20000000\r\n", 413},
    };
    // Every refusal must close the connection and still carry JSON and CORS headers.
    for (const Case& c : cases) {
        bool closed = false;
        const auto r = exchange(port, c.request, &closed);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << c.name;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*") << c.name;
        // A status of 0 means no answer was parsed, so the body is not inspected.
        if (r.status != 0) {
            const auto body = nlohmann::ordered_json::parse(r.body.toStdString(), nullptr, false);
            ASSERT_TRUE(body.is_object()) << c.name;
            // Refusals carry only error and message, unlike the middleware's 500, which also has a
            // timestamp.
            EXPECT_EQ(keysOf(body), (std::vector<std::string>{"error", "message"})) << c.name;
        }
    }
    expectServes(port);
    EXPECT_TRUE(appLog().contains(QStringLiteral("http: requisição recusada status=431")));

    // A client already sending its oversized body still gets to read the 413.
    RawClient eager;
    ASSERT_TRUE(eager.connectTo(port));
    // The 8 MiB of body follow the head in one send. The server refuses on the head alone but must
    // not reset the connection before the client reads the 413.
    eager.send("POST /print/pdf-to-zpl HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n" + QByteArray(8 * 1024 * 1024, 'x'));
    const auto rs = eager.readResponses(1);
    ASSERT_EQ(rs.size(), 1);
    EXPECT_EQ(rs[0].status, 413);
    expectServes(port);
}

TEST_F(HttpServerTest, PipelinedAnswersKeepRequestOrderAndAnErrorEndsTheConnectionAfterThem)
{
    const quint16 port = startTestPipeline();
    RawClient client;
    ASSERT_TRUE(client.connectTo(port));
    // Four requests, but only three answers are expected. The request after the malformed line is
    // never answered.
    client.send(get("/slow") + get("/fast") + "BROKEN\r\n\r\n" + get("/fast"));
    const auto rs = client.readResponses(3);
    ASSERT_EQ(rs.size(), 3);
    EXPECT_EQ(rs[0].body, "slow");
    EXPECT_EQ(rs[1].body, "fast");
    EXPECT_EQ(rs[2].status, 400);
    EXPECT_TRUE(client.waitForClose());
    // Asking for four answers after the close still yields three.
    EXPECT_EQ(client.readResponses(4).size(), 3) << "nothing is answered after the malformed request";
}

TEST_F(HttpServerTest, ChunkedAndSplitRequestBodiesArriveWhole)
{
    const quint16 port = startTestPipeline();
    RawClient client;
    ASSERT_TRUE(client.connectTo(port));
    // The chunks carry 5 + 1 + 5 = 11 bytes: "hello", a single space sent through a chunk with an
    // extension, then "world". A trailer header follows the zero-size chunk.
    const QByteArray request = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nX-Trailer: 1\r\n\r\n";
    // Byte by byte, each write a separate segment the server has to piece together.
    for (char c : request) {
        client.send(QByteArray(1, c));
        // A predicate that is never true pumps the event loop for 1 ms, so each byte arrives as
        // its own segment.
        httptest::waitUntil([] { return false; }, 1);
    }
    auto rs = client.readResponses(1);
    ASSERT_EQ(rs.size(), 1);
    EXPECT_EQ(rs[0].body, "hello world");

    // A client that asks before sending its body gets the interim answer first.
    RawClient asking;
    ASSERT_TRUE(asking.connectTo(port));
    // No body is sent yet. The server must send the 100 interim answer before waiting for the 4
    // body bytes.
    asking.send("POST /echo HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_TRUE(httptest::waitUntil([&] { return asking.data.contains("100 Continue"); }));
    asking.send("abcd");
    rs = asking.readResponses(2);
    ASSERT_EQ(rs.size(), 2);
    EXPECT_EQ(rs[0].status, 100);
    EXPECT_EQ(rs[1].body, "abcd");
}

TEST_F(HttpServerTest, HttpTenClosesAfterTheAnswerUnlessKeptAlive)
{
    const quint16 port = startServer();
    bool closed = false;
    // HTTP/1.0 closes after the answer by default. HTTP/1.1 closes only on Connection: close, and
    // echoes that header back.
    auto r = exchange(port, "GET /health HTTP/1.0\r\n\r\n", &closed);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(closed);
    r = exchange(port, "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", &closed);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(closed);
    // HTTP/1.0 with keep-alive leaves the connection open.
    r = exchange(port, "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", &closed);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(closed);
}

TEST_F(HttpServerTest, StalledRequestsAndIdleConnectionsTimeOut)
{
    // A 300 ms timeout. SetUp puts the 30000 ms value back for the next test.
    HttpConnection::setTimeout(300);
    const quint16 port = startServer();
    RawClient partial;
    ASSERT_TRUE(partial.connectTo(port));
    // The head never gets its blank line, so it cannot complete, and the deadline answers 408.
    partial.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    const auto rs = partial.readResponses(1, {}, 5000);
    ASSERT_EQ(rs.size(), 1);
    EXPECT_EQ(rs[0].status, 408);
    EXPECT_TRUE(partial.waitForClose());

    // Trickling bytes does not extend the deadline of a request head.
    RawClient trickle;
    ASSERT_TRUE(trickle.connectTo(port));
    bool answered = false;
    // 40 sends 50 ms apart span about 2 s, far beyond 300 ms. If each byte restarted the deadline,
    // no 408 would arrive inside the loop.
    for (int i = 0; i < 40 && !trickle.closed; ++i) {
        trickle.send("X");
        httptest::waitUntil([] { return false; }, 50);
        answered = trickle.data.contains(" 408 ");
    }
    EXPECT_TRUE(answered);

    RawClient idle;
    ASSERT_TRUE(idle.connectTo(port));
    // A connection that sends nothing is closed with no answer at all.
    EXPECT_TRUE(idle.waitForClose(5000));
    EXPECT_TRUE(idle.data.isEmpty());
}

TEST_F(HttpServerTest, StreamedResponseStaysOpenAfterTheHandlerAndEndsCleanly)
{
    const quint16 port = startTestPipeline();
    RawClient client;
    ASSERT_TRUE(client.connectTo(port));
    // /fast is pipelined behind the stream, so its answer may only come after the stream closes.
    client.send(get("/sse") + get("/fast"));
    ASSERT_TRUE(httptest::waitUntil([&] { return client.data.contains("data: 1"); }));
    ASSERT_TRUE(g_stream);
    // The stream's length is unknown, so it goes out with chunked transfer encoding.
    EXPECT_TRUE(client.data.contains("Transfer-Encoding: chunked"));
    EXPECT_TRUE(client.data.contains("Content-Type: text/event-stream"));
    EXPECT_FALSE(client.data.contains("fast")) << "the next answer waits for the stream";
    // The QString overload writes the text as UTF-8.
    EXPECT_TRUE(g_stream->write(QStringLiteral("event: b\ndata: ção\n\n")));
    ASSERT_TRUE(httptest::waitUntil([&] { return client.data.contains("data: ção"); }));
    g_stream->close();
    EXPECT_FALSE(g_stream->isOpen());
    const auto rs = client.readResponses(2);
    ASSERT_EQ(rs.size(), 2);
    // After the chunked framing is decoded, the body is both events in the order they were
    // written.
    EXPECT_EQ(rs[0].body, QByteArray("event: a\ndata: 1\n\nevent: b\ndata: ção\n\n"));
    EXPECT_EQ(rs[1].body, "fast");
}

TEST_F(HttpServerTest, StreamNoticesWhenTheClientGoesAway)
{
    const quint16 port = startTestPipeline();
    RawClient client;
    ASSERT_TRUE(client.connectTo(port));
    client.send(get("/sse"));
    ASSERT_TRUE(httptest::waitUntil([&] { return client.data.contains("data: 1"); }));
    ASSERT_TRUE(g_stream);
    bool closedSignal = false;
    QObject::connect(g_stream.get(), &HttpStream::closed, [&] { closedSignal = true; });
    // Closing the client is enough for the stream to close and emit closed().
    client.close();
    ASSERT_TRUE(httptest::waitUntil([&] { return closedSignal; }));
    EXPECT_FALSE(g_stream->isOpen());
    // write() reports failure once the stream is no longer open.
    EXPECT_FALSE(g_stream->write(QByteArrayLiteral("data: x\n\n")));
    // Dropping the last reference inside the closed() notice is fine.
    auto other = HttpStream::create();
    // The handler resets the only shared_ptr while close() is still emitting. The stream must
    // survive its own notification.
    QObject::connect(other.get(), &HttpStream::closed, [&] { other.reset(); });
    other->close();
    EXPECT_FALSE(other);
}

TEST_F(HttpServerTest, BadBodiesGetTheEndpointsAnswerAndTheServerGoesOn)
{
    const quint16 port = startTestPipeline();
    struct Case {
        const char* name;
        QByteArray path;
        QByteArray headers;
        QByteArray body;
        int status;
        QByteArray messageStart;
    };
    const std::vector<Case> cases = {
        {"invalid json", "/json", "Content-Type: application/json\r\n", "{nope", 400, "JSON inválido: "},
        {"json array", "/json", "Content-Type: application/json\r\n", "[1,2]", 400, "JSON inválido: "},
        {"bad gzip", "/json", "Content-Encoding: gzip\r\n", "\x1f\x8bnot really gzip", 400, "Falha ao decodificar dados gzip: "},
        {"multipart without boundary", "/bmp", "Content-Type: multipart/form-data\r\n", "--x\r\n\r\nabc\r\n--x--", 400, ""},
        {"invalid base64 data url", "/bmp", "", "data:image/bmp;base64,%%%%", 500, ""},
    };
    for (const Case& c : cases) {
        const QByteArray request = "POST " + c.path + " HTTP/1.1\r\n" + c.headers
                                   + "Content-Length: " + QByteArray::number(c.body.size()) + "\r\n\r\n" + c.body;
        const auto r = exchange(port, request);
        EXPECT_EQ(r.status, c.status) << c.name;
        const auto body = nlohmann::ordered_json::parse(r.body.toStdString(), nullptr, false);
        ASSERT_TRUE(body.is_object()) << c.name;
        EXPECT_TRUE(QByteArray::fromStdString(body.value("message", std::string())).startsWith(c.messageStart)) << c.name;
    }
    // The Content-Length of 8 is the 7-byte object plus a newline. With no Content-Type, the body
    // is still decoded as JSON and returned compact.
    const auto ok = exchange(port, "POST /json HTTP/1.1\r\nContent-Length: 8\r\n\r\n{\"a\":1}\n");
    EXPECT_EQ(ok.body, R"({"a":1})");
    // The length of 26 is the 22-character data-URL prefix plus 4 base64 characters.
    const auto bmp = exchange(port, "POST /bmp HTTP/1.1\r\nContent-Length: 26\r\n\r\ndata:image/bmp;base64,Qk0=");
    EXPECT_EQ(bmp.body, "BM");
}

namespace {

// A client on a plain descriptor with a small receive window that sends its requests without
// blocking and reads only when told: the server sees a client that does not read.
class SlowReader {
public:
    explicit SlowReader(quint16 port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // The receive buffer is set before connect so the small window applies from the handshake.
        // The server's answers then fill the path quickly.
        const int window = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connect is blocking; only later send and recv calls are non-blocking.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~SlowReader() { ::close(m_fd); }
    bool connected() const { return m_connected; }
    // Queues bytes to send; sendSome() hands the kernel what it takes.
    void queue(const QByteArray& bytes) { m_out += bytes; }
    // Stops at the first send that takes nothing, such as a full buffer or an error. Unsent bytes
    // stay queued for the next call.
    void sendSome()
    {
        while (!m_out.isEmpty()) {
            const ssize_t n = ::send(m_fd, m_out.constData(), static_cast<size_t>(m_out.size()), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            m_out.remove(0, n);
        }
    }
    // Reads what has arrived; false once the server closed or reset the connection.
    bool readSome()
    {
        // Drains everything available and counts it, header bytes included, without keeping the
        // data.
        char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0) {
                received += n;
                continue;
            }
            // n == 0 is an orderly close. Any errno other than "would block" means a reset or
            // other failure.
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                ended = true;
                return false;
            }
            return true;
        }
    }
    qint64 received = 0;
    bool ended = false;

private:
    int m_fd = -1;
    bool m_connected = false;
    QByteArray m_out;
};

} // namespace

TEST_F(HttpServerTest, ClientThatDoesNotReadStopsBeingReadAndIsCutOffWhenItNeverDrains)
{
    const quint16 port = startTestPipeline();
    // 1000 answers of 32 KiB each.
    constexpr int kRequests = 1000; // 32 KiB answers: 32 MiB if every one were made
    const QByteArray request = get("/big");
    {
        SlowReader client(port);
        ASSERT_TRUE(client.connected());
        for (int i = 0; i < kRequests; ++i)
            client.queue(request);
        // Send while the server reads, without reading a byte of the answers.
        for (int i = 0; i < 200; ++i) {
            client.sendSome();
            httptest::waitUntil([] { return false; }, 5);
        }
        // Sampled before the client reads. The answers made by then are bounded by the kernel
        // buffers and the 256 KiB unsent bound set in SetUp.
        const int madeWhileNotReading = g_bigAnswers;
        EXPECT_GT(madeWhileNotReading, 0);
        // The answers made are what fits in the kernel's buffers and the small unsent bound, not
        // one per request sent.
        EXPECT_LT(madeWhileNotReading, 400) << "answers pile up for a client that does not read";
        // A second connection is served while the first is stalled, so one non-reading client does
        // not block the event loop.
        EXPECT_EQ(exchange(port, get("/fast")).body, "fast") << "other clients are served meanwhile";

        // Once the client reads, the requests it already sent are all answered.
        const qint64 total = static_cast<qint64>(kRequests) * (32 * 1024);
        ASSERT_TRUE(httptest::waitUntil(
            [&] {
                client.sendSome();
                client.readSome();
                return client.received >= total || client.ended;
            },
            30000));
        EXPECT_EQ(g_bigAnswers, kRequests);
        // The connection must still be open: draining slowly but steadily does not count as idle.
        EXPECT_FALSE(client.ended);
    }
    // The client's destructor closed its socket; the listener must drop the connection in turn.
    ASSERT_TRUE(httptest::waitUntil([&] { return m_listener->connectionCount() == 0; }, 5000));

    // A client that stops reading for the whole idle time loses its connection.
    HttpConnection::setTimeout(300);
    SlowReader stuck(port);
    ASSERT_TRUE(stuck.connected());
    for (int i = 0; i < 200; ++i)
        stuck.queue(request);
    stuck.sendSome();
    ASSERT_TRUE(httptest::waitUntil([&] { return m_listener->connectionCount() == 1; }, 5000));
    // The answers to these 200 requests never drain, yet the connection must still close once the
    // idle timeout passes.
    EXPECT_TRUE(httptest::waitUntil([&] { return m_listener->connectionCount() == 0; }, 5000))
        << "a connection whose answers never drain stays open";
}
