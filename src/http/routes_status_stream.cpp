// Printer status stream: server-sent events carrying the default printer's status, pushed
// by a 300 ms monitor while clients are connected.
#include "http/http_api_server.h"

#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/exception_text.h"
#include "logging/timestamp.h"
#include "printers/printer_service.h"
#include "printers/printer_status_service.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QPromise>
#include <QTimer>

#include <qcoro/qcorofuture.h>

#include <exception>

namespace {

const QString kCategory = QStringLiteral("http_api");
constexpr int kMonitorIntervalMs = 300;

QString sseHeaderValue(const char* text)
{
    return QString::fromLatin1(text);
}

// Seconds a client refused for the client limit is asked to wait.
constexpr int kStreamRetryAfterSeconds = 30;

} // namespace

QByteArray HttpApiServer::_formatSSEMessage(const nlohmann::ordered_json& status)
{
    // jsonBytes never emits invalid UTF-8, so a browser's EventSource always decodes it.
    return QByteArrayLiteral("event: printer-status\ndata: ") + jsonBytes(status) + QByteArrayLiteral("\n\n");
}

bool HttpApiServer::_mapsEqual(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b)
{
    if (!a.is_object() || !b.is_object())
        return a == b;
    if (a.size() != b.size())
        return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end())
            return false;
        if (it.value().is_object() && other.value().is_object()) {
            if (!_mapsEqual(it.value(), other.value()))
                return false;
        } else if (it.value() != other.value()) {
            return false;
        }
    }
    return true;
}

QCoro::Task<nlohmann::ordered_json> HttpApiServer::_getCurrentPrinterStatus()
{
    auto& printers = PrinterService::instance();
    // Another process (the command line) may have changed the default printer.
    printers.reloadFromStore();
    const std::optional<PrinterDevice> printer = printers.defaultPrinter();

    nlohmann::ordered_json status;
    if (!printer) {
        status["hasDefaultPrinter"] = false;
        status["isConnected"] = false;
        status["message"] = "Nenhuma impressora padrão configurada";
        status["timestamp"] = isoTimestamp().toStdString();
        co_return status;
    }

    bool connected = false;
    QString message;
    try {
        connected = co_await printers.testPrinterConnection(*printer);
        message = connected ? QStringLiteral("Impressora conectada") : QStringLiteral("Impressora desconectada");
    } catch (const std::exception& e) {
        connected = false;
        message = QStringLiteral("Erro ao testar conexão: ") + exceptionText(e);
    }
    nlohmann::ordered_json info;
    info["name"] = printer->name.toStdString();
    info["address"] = printer->address.toStdString();
    info["type"] = printerTypeText(printer->type).toStdString();
    info["model"] = printer->model.toStdString();
    info["isThermal"] = printer->isThermal ? nlohmann::ordered_json(*printer->isThermal) : nlohmann::ordered_json(nullptr);
    status["hasDefaultPrinter"] = true;
    status["isConnected"] = connected;
    status["printer"] = std::move(info);
    status["message"] = message.toStdString();
    status["timestamp"] = isoTimestamp().toStdString();
    // What the printer says about itself, when known: one shared query at most every 2 s,
    // however many clients listen; never waited for here.
    if (const auto reading = PrinterStatusService::instance().latest(*printer, PrinterStatusService::kTrustedAge))
        reading->appendKnownMembers(status);
    co_return status;
}

void HttpApiServer::_broadcastToSSEClients(const nlohmann::ordered_json& status)
{
    const QByteArray event = _formatSSEMessage(status);
    std::erase_if(m_sseClients, [](const std::shared_ptr<HttpStream>& client) { return !client->isOpen(); });
    // A client that fails here closes itself and is dropped by the next broadcast.
    const auto clients = m_sseClients;
    for (const auto& client : clients) {
        if (!client->write(event))
            AppLogger::w(QStringLiteral("sse: erro ao enviar para cliente"), kCategory);
    }
}

QCoro::Task<nlohmann::ordered_json> HttpApiServer::_sharedPrinterStatus(bool acceptRecent)
{
    if (acceptRecent && m_probedAt.isValid() && m_probedAt.elapsed() < kMonitorIntervalMs)
        co_return m_probedStatus;
    if (m_statusProbe) {
        QFuture<nlohmann::ordered_json> running = *m_statusProbe;
        co_return co_await running;
    }
    auto promise = std::make_shared<QPromise<nlohmann::ordered_json>>();
    promise->start();
    m_statusProbe = promise->future();
    const QPointer<HttpApiServer> self(this);
    nlohmann::ordered_json status;
    std::exception_ptr failure;
    try {
        status = co_await _getCurrentPrinterStatus();
    } catch (...) {
        failure = std::current_exception();
    }
    // The server may be gone by now; the clients that joined still get their answer.
    if (self) {
        m_statusProbe.reset();
        if (!failure) {
            m_probedStatus = status;
            m_probedAt.start();
        }
    }
    if (failure)
        promise->setException(failure);
    else
        promise->addResult(status);
    promise->finish();
    if (failure)
        std::rethrow_exception(failure);
    co_return status;
}

QCoro::Task<HttpResponse> HttpApiServer::_handlePrinterStatusSSE(HttpRequest& request)
{
    if (static_cast<qsizetype>(m_sseClients.size()) >= m_limits.maxStreamClients) {
        // A flood of clients would flood the log too: one line a minute says how many.
        static QElapsedTimer lastLine;
        static int refusedSinceLine = 0;
        ++refusedSinceLine;
        if (!lastLine.isValid() || lastLine.elapsed() >= 60 * 1000) {
            AppLogger::w(QLatin1Char('[') + request.reqId() + QStringLiteral("] sse: limite de ")
                             + QString::number(m_limits.maxStreamClients) + QStringLiteral(" clientes atingido, ")
                             + QString::number(refusedSinceLine) + QStringLiteral(" cliente(s) recusado(s) desde o último aviso"),
                         kCategory);
            lastLine.start();
            refusedSinceLine = 0;
        }
        HttpResponse busy = HttpResponse::jsonError(
            503, QStringLiteral("Limite de clientes atingido"),
            QStringLiteral("O stream de status já atende o máximo de %1 clientes. Tente novamente mais tarde.")
                .arg(m_limits.maxStreamClients));
        busy.headers.set(QStringLiteral("Retry-After"), QString::number(kStreamRetryAfterSeconds));
        // The refused client does not keep a connection (and a descriptor) open.
        busy.headers.set(QStringLiteral("Connection"), QStringLiteral("close"));
        co_return busy;
    }
    auto stream = HttpStream::create();
    m_sseClients.push_back(stream);
    // A client that goes away leaves the list at once, not only at the next broadcast.
    const std::weak_ptr<HttpStream> weak = stream;
    connect(stream.get(), &HttpStream::closed, this, [this, weak] {
        std::erase_if(m_sseClients, [&weak](const std::shared_ptr<HttpStream>& client) {
            return client == weak.lock() || !client->isOpen();
        });
    });

    // The first event goes to this client only; the shared last status stays as it was.
    // Only locals are used after the wait: the server may stop meanwhile.
    const nlohmann::ordered_json status = co_await _sharedPrinterStatus(true);
    if (stream->isOpen())
        stream->write(_formatSSEMessage(status));

    HttpResponse response = HttpResponse::streaming(200, stream);
    response.headers.set(QStringLiteral("Content-Type"), QStringLiteral("text/event-stream"));
    response.headers.set(QStringLiteral("Cache-Control"), QStringLiteral("no-cache"));
    response.headers.set(QStringLiteral("Connection"), QStringLiteral("keep-alive"));
    response.headers.set(QStringLiteral("Access-Control-Allow-Origin"), QStringLiteral("*"));
    response.headers.set(QStringLiteral("Access-Control-Allow-Methods"), sseHeaderValue("GET, POST, PUT, DELETE, OPTIONS"));
    response.headers.set(QStringLiteral("Access-Control-Allow-Headers"),
                         sseHeaderValue("Origin, Content-Type, Content-Encoding, Accept, Authorization, X-Requested-With, Cache-Control"));
    response.headers.set(QStringLiteral("Access-Control-Expose-Headers"), sseHeaderValue("Content-Disposition, Content-Encoding"));
    co_return response;
}

void HttpApiServer::_startPrinterMonitoring()
{
    if (m_monitoring)
        return;
    m_monitoring = true;
    m_monitorTimer = new QTimer(this);
    m_monitorTimer->setInterval(kMonitorIntervalMs);
    connect(m_monitorTimer, &QTimer::timeout, this, [this] {
        // Ticks are not serialised: a slow connection test must not delay the next tick. A
        // tick that finds a test still running joins it instead of starting another.
        CrashGuard::detach(_monitorTick(), QStringLiteral("printer_monitor"));
    });
    m_monitorTimer->start();
    AppLogger::i(QStringLiteral("printer_monitor: iniciado interval=300ms"), kCategory);
}

QCoro::Task<void> HttpApiServer::_monitorTick()
{
    if (m_sseClients.empty())
        co_return;
    QPointer<HttpApiServer> self(this);
    nlohmann::ordered_json status;
    try {
        status = co_await _sharedPrinterStatus(false);
    } catch (const std::exception& e) {
        if (self)
            AppLogger::e(QStringLiteral("printer_monitor: erro ao obter status"), exceptionText(e), kCategory);
        co_return;
    }
    // The server may have stopped or gone while the connection test ran.
    if (!self || !m_monitoring)
        co_return;
    if (!_mapsEqual(status, m_lastStatus)) {
        m_lastStatus = status;
        _broadcastToSSEClients(status);
    }
}

void HttpApiServer::_stopPrinterMonitoring()
{
    m_monitoring = false;
    if (m_monitorTimer) {
        m_monitorTimer->stop();
        m_monitorTimer->deleteLater();
        m_monitorTimer = nullptr;
    }
    AppLogger::i(QStringLiteral("printer_monitor: parado"), kCategory);
}
