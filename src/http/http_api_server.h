#pragma once

#include "cluster/cluster_node.h"
#include "conversion/api_service.h"
#include "http/http_types.h"
#include "http/server_limits.h"

#include <QElapsedTimer>
#include <QFuture>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <vector>

class HttpListener;
class QTimer;

// The agent's local HTTP API: route table, middlewares (CORS, error catcher, request
// logger), port choice, start and stop. Each route family is implemented in its own
// routes_*.cpp file as member handlers.
//
// Handlers: QCoro::Task<HttpResponse> _handleX(HttpRequest& request). They read
// request.body / request.header("content-type") / request.queryValue("dpi") /
// request.reqId(), and answer with HttpResponse::json / jsonError / text / bytes /
// streaming. Everything on the application's event loop.
class HttpApiServer : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kVersion = "1.0.2";
    static constexpr int kBuildNumber = 2;

    struct Route {
        QString method;
        QString path;
        HttpHandler handler;
    };

    // What kind of work a route does; /api/info and the Advanced screen list routes grouped
    // by it.
    enum class RouteKind { info, convert, print, printer, cluster };
    using MemberHandler = QCoro::Task<HttpResponse> (HttpApiServer::*)(HttpRequest&);
    // One row of the route table: the server routes with it, /api/info describes the routes
    // from it, and the Advanced screen shows the rows that have a screen label.
    struct RouteEntry {
        const char* method;
        const char* path;
        MemberHandler handler;
        RouteKind kind;
        const char* description; // /api/info; empty: not listed there
        const char* screenLabel; // Advanced screen; empty: not shown there
        quint32 screenColor;     // ARGB of the screen row's badge
    };
    // The table, in registration (matching) order.
    static const std::vector<RouteEntry>& routeTable();
    // Rows in the order /api/info lists them: conversions, printing, printers, information,
    // cluster; registration order within a kind.
    static std::vector<RouteEntry> apiInfoRoutes();
    // Rows the Advanced screen shows: information first, then conversions, printing and
    // printers.
    static std::vector<RouteEntry> screenRoutes();

    explicit HttpApiServer(QObject* parent = nullptr);
    ~HttpApiServer() override;

    // Deleting a server (through an HttpApiServer pointer: unique_ptr, delete) while
    // handlers are still running (a request awaiting a PDF render, a printer, a peer) would
    // let them resume inside freed memory. Such a server is only stopped at once: it stops
    // listening and the last handler to finish destroys it. The port is free right away, so
    // a new server can start while the old one drains.
    void operator delete(HttpApiServer* server, std::destroying_delete_t);
    // Handlers (and starts) now running on this server.
    int requestsInFlight() const { return m_inFlight; }

    // Builds the routes and the pipeline, finds a free port from `port` upward, binds on all
    // IPv4 interfaces (loopback when that fails) and starts the status monitor. Throws
    // std::runtime_error when no port is free or nothing can be bound.
    QCoro::Task<void> start(int port);
    // Stops the monitor, closes every status-stream client and stops listening. Connections
    // already open finish what they are doing.
    QCoro::Task<void> stop();

    // Port and address actually bound (0 / empty before start).
    int port() const { return m_port; }
    QString boundAddress() const { return m_boundAddress; }
    bool isListening() const;

    // Called with a "data:image/bmp;base64,..." preview when a conversion made one.
    void setImagePreviewCallback(std::function<void(const QString&)> callback);

    // The registered routes, in matching order (after start).
    const QList<Route>& routes() const { return m_routes; }
    // Runs one request through the whole pipeline without a socket.
    QCoro::Task<HttpResponse> handle(HttpRequest& request);

    // The middlewares, outermost first. Public so that they can be composed on their own.
    static HttpHandler corsMiddleware(HttpHandler inner);
    static HttpHandler errorMiddleware(HttpHandler inner);
    static HttpHandler requestLoggerMiddleware(HttpHandler inner);
    // Microseconds since the epoch, "-", a random number from 0 to 9998.
    static QString makeRequestId();

    // JSON the error middleware answers with: {"error", "message", "timestamp"}.
    static HttpResponse internalErrorResponse();

    // Status stream helpers, pure and public so they can be checked on their own.
    // "event: printer-status\ndata: <compact JSON>\n\n", UTF-8.
    static QByteArray _formatSSEMessage(const nlohmann::ordered_json& status);
    // Same members (count and keys) with equal values; nested objects compared the same way.
    static bool _mapsEqual(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
    // Open status-stream clients (for diagnostics and tests).
    qsizetype statusStreamClientCount() const { return static_cast<qsizetype>(m_sseClients.size()); }
    // The bounds this server applies, read from the settings by start().
    const ServerLimits& limits() const { return m_limits; }
    // Open connections of this server (for diagnostics and tests).
    int connectionCount() const;

    // --- cluster (routes_cluster.cpp)
    // The cluster node this server answers hellos, batches and the cluster status from:
    // the process's node (ClusterNode::instance()) unless one was given.
    ClusterNode& clusterNode() const { return _cluster(); }
    void setClusterNode(ClusterNode* node) { m_clusterNode = node; }
    // The default printer's cluster as this node sees it (creates its coordinator).
    nlohmann::ordered_json getClusterStatus();

private:
    // --- core (http_api_server.cpp)
    void _registerRoutes();
    QCoro::Task<HttpResponse> _route(HttpRequest& request);
    QCoro::Task<int> _findAvailablePort(int start);
    // Hook: awaits the printer catalog's load before the routes go live.
    QCoro::Task<void> _awaitPrinterCatalog();

    // --- "/health", "/api/info" (routes_info.cpp)
    QCoro::Task<HttpResponse> _handleHealth(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleApiInfo(HttpRequest& request);

    // --- conversion (routes_convert.cpp)
    QCoro::Task<HttpResponse> _handleBmpToZplConversion(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleBmpToPplaConversion(HttpRequest& request);
    QCoro::Task<HttpResponse> _handlePdfToZplConversion(HttpRequest& request);
    QCoro::Task<HttpResponse> _handlePdfToPcxConversion(HttpRequest& request);
    QCoro::Task<HttpResponse> _handlePdfToPcxMultipleConversion(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleBase64BmpToZplConversion(HttpRequest& request);

    // --- printing (routes_print.cpp)
    QCoro::Task<HttpResponse> _handleBmpToZplAndPrint(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleBmpToPplaAndPrint(HttpRequest& request);
    QCoro::Task<HttpResponse> _handlePdfToZplAndPrint(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleGetDefaultPrinter(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleListPrinters(HttpRequest& request);
    QCoro::Task<HttpResponse> _handlePrintRaw(HttpRequest& request);
    // 503 when the single print routes already have as many requests in progress as allowed.
    std::optional<HttpResponse> _refuseWhenPrintsPile();

    // --- batch printing (routes_batch.cpp)
    QCoro::Task<HttpResponse> _handleMultipleBmpToZplAndPrint(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleLabelToPrinterCode(HttpRequest& request);

    // --- "/printer/status": what the default printer reports about itself (routes_printer_status.cpp)
    QCoro::Task<HttpResponse> _handleGetPrinterStatus(HttpRequest& request);

    // --- printer status stream (routes_status_stream.cpp)
    QCoro::Task<HttpResponse> _handlePrinterStatusSSE(HttpRequest& request);
    void _startPrinterMonitoring();
    void _stopPrinterMonitoring();
    QCoro::Task<void> _monitorTick();
    QCoro::Task<nlohmann::ordered_json> _getCurrentPrinterStatus();
    // The printer status for the stream: a probe already running is joined, and a new
    // client takes the result of one that ended less than a monitor interval ago, so the
    // printer is tested once per tick however many clients there are.
    QCoro::Task<nlohmann::ordered_json> _sharedPrinterStatus(bool acceptRecent);
    void _broadcastToSSEClients(const nlohmann::ordered_json& status);

    // --- cluster (routes_cluster.cpp)
    // --- "/jobs" (routes_jobs.cpp): the job journal, its previews and reprints
    QCoro::Task<HttpResponse> _handleJobsList(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleJobPreview(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleJobReprint(HttpRequest& request);

    QCoro::Task<HttpResponse> _handleClusterStatus(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleClusterHello(HttpRequest& request);
    QCoro::Task<HttpResponse> _handleClusterPrinterRemoved(HttpRequest& request);
    ClusterNode& _cluster() const;

    std::unique_ptr<HttpListener> m_listener;
    QList<Route> m_routes;
    HttpHandler m_pipeline;
    int m_port = 0;
    QString m_boundAddress;
    std::function<void(const QString&)> m_imagePreviewCallback;
    // Conversions for the conversion, print and batch routes.
    ApiService m_apiService;

    // Status stream (routes_status_stream.cpp).
    std::vector<std::shared_ptr<HttpStream>> m_sseClients;
    QTimer* m_monitorTimer = nullptr;
    bool m_monitoring = false;
    nlohmann::ordered_json m_lastStatus = nlohmann::ordered_json::object();
    std::optional<QFuture<nlohmann::ordered_json>> m_statusProbe; // the probe running now
    nlohmann::ordered_json m_probedStatus;                           // the last probe's result
    QElapsedTimer m_probedAt;
    ServerLimits m_limits;
    int m_pendingPrints = 0; // single print requests converting or printing now

    // Counts a running handler or start for the lifetime of one coroutine frame.
    class InFlight {
    public:
        explicit InFlight(HttpApiServer* server);
        ~InFlight();
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;

    private:
        HttpApiServer* m_server;
    };
    void _stopListening();
    // Some time after the last request has finished, the memory its buffers held goes back
    // to the system: a burst must not leave the agent big for good.
    void _scheduleMemoryRelease();
    QTimer* m_memoryReleaseTimer = nullptr;
    int m_inFlight = 0;
    bool m_retired = false;

    // Given cluster node, or nullptr for the process's node.
    QPointer<ClusterNode> m_clusterNode;
};
