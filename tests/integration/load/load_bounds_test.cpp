// The agent's bounds under hostile load, over real sockets on 127.0.0.1 with small numbers
// set through the settings: status-stream clients, clients that do not read, open
// connections, descriptors running out, bodies that trickle in.

#include "../http/raw_http_client.h"

#include "conversion/conversion_budget.h"
#include "http/http_api_server.h"
#include "http/http_connection.h"
#include "http/http_listener.h"
#include "logging/app_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/test_util.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDir>
#include <QImage>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>
#include <QTcpSocket>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

using httptest::exchange;
using httptest::RawClient;
using httptest::waitUntil;
using ojson = nlohmann::ordered_json;

namespace {

int openDescriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// A client socket made without Qt: it never reads unless told to, so what the server sends
// piles up in the kernel and then in the server.
class SilentClient {
public:
    explicit SilentClient(int receiveBuffer = 0)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && receiveBuffer > 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    ~SilentClient() { close(); }
    SilentClient(const SilentClient&) = delete;
    SilentClient& operator=(const SilentClient&) = delete;

    bool connectTo(quint16 port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    void send(const QByteArray& bytes) { (void)!::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())); }
    // True when the server closed its side: reads (without waiting) until the end of the
    // stream or until nothing more is there.
    bool serverClosed()
    {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return true;
            if (n < 0)
                return false;
        }
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    int fd = -1;
};

std::shared_ptr<HttpStream> g_flood;

QCoro::Task<HttpResponse> floodRoutes(HttpRequest& request)
{
    if (request.path == QLatin1String("/flood")) {
        g_flood = HttpStream::create();
        HttpResponse r = HttpResponse::streaming(200, g_flood);
        r.headers.set(QStringLiteral("Content-Type"), QStringLiteral("text/event-stream"));
        co_return r;
    }
    co_return HttpResponse::text(200, QStringLiteral("ok"));
}

QByteArray get(const QByteArray& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

class LoadBoundsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        AppLogger::resetForTests();
        AppLogger::minFileLevel = AppLogLevel::debug;
        AppLogger::initFileLogging();
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        PrinterService::resetInstance();
        HttpConnection::setTimeout(30000);
        g_flood.reset();
        m_logStart = logAll().size();
    }

    void TearDown() override
    {
        if (m_server)
            QCoro::waitFor(m_server->stop());
        m_server.reset();
        m_listener.reset();
        g_flood.reset();
        HttpListener::setMaxConnections(0);
    }

    quint16 startServer()
    {
        m_server = std::make_unique<HttpApiServer>();
        QCoro::waitFor(m_server->start(httptest::freePortPair()));
        return static_cast<quint16>(m_server->port());
    }

    quint16 startFloodPipeline()
    {
        m_listener = std::make_unique<HttpListener>(floodRoutes);
        EXPECT_TRUE(m_listener->listen(QHostAddress::LocalHost, 0));
        return m_listener->serverPort();
    }

    static void setInt(const char* key, qint64 value)
    {
        ASSERT_TRUE(SettingsStore::instance().setInt(QString::fromLatin1(key), value));
    }

    static QByteArray logAll()
    {
        AppLogger::flush();
        return testutil::readFile(AppLogger::currentFilePath());
    }
    QString log() const { return QString::fromUtf8(logAll().mid(m_logStart)); }

    std::unique_ptr<HttpApiServer> m_server;
    std::unique_ptr<HttpListener> m_listener;
    qsizetype m_logStart = 0;
};

// Counts the connection tests a fake printer receives.
class CountingPrinter {
public:
    CountingPrinter()
    {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server.nextPendingConnection()) {
                ++connections;
                s->deleteLater();
            }
        });
    }
    QTcpServer server;
    int connections = 0;
};

} // namespace

TEST_F(LoadBoundsTest, StreamClientsShareOneConnectionTestPerTickAndTheSameStatus)
{
    CountingPrinter printer;
    PrinterDevice device;
    device.name = QStringLiteral("Balcão");
    device.address = QStringLiteral("127.0.0.1:%1").arg(printer.server.serverPort());
    device.type = PrinterType::network;
    device.model = QStringLiteral("ZT230");
    ASSERT_TRUE(SettingsStore::instance().setString(QStringLiteral("default_printer"),
                                                    QString::fromStdString(device.toJson(false).dump())));
    const quint16 port = startServer();

    constexpr int kClients = 30;
    std::vector<std::unique_ptr<RawClient>> clients;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(clients.back()->connectTo(port));
        clients.back()->send(get("/printer/status/stream"));
    }
    auto eventsOf = [](const RawClient& c) { return c.data.count("event: printer-status\n"); };
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& c : clients)
            if (eventsOf(*c) < 3)
                return false;
        return true;
    }, 10000));
    const qint64 elapsed = clock.elapsed();
    // One test per 300 ms tick (plus the first client's), not one per client and tick.
    EXPECT_LE(printer.connections, elapsed / 300 + 3) << "after " << elapsed << " ms";
    EXPECT_EQ(m_server->statusStreamClientCount(), kClients);

}

TEST_F(LoadBoundsTest, StreamClientsBeyondTheLimitGet503AndKeepNoConnection)
{
    setInt("api_max_stream_clients", 2);
    const quint16 port = startServer();
    RawClient a, b;
    for (RawClient* c : {&a, &b}) {
        ASSERT_TRUE(c->connectTo(port));
        c->send(get("/printer/status/stream"));
    }
    ASSERT_TRUE(waitUntil([&] { return a.data.contains("event: ") && b.data.contains("event: "); }));
    ASSERT_EQ(m_server->statusStreamClientCount(), 2);

    RawClient refused;
    ASSERT_TRUE(refused.connectTo(port));
    refused.send(get("/printer/status/stream"));
    const auto rs = refused.readResponses(1);
    ASSERT_EQ(rs.size(), 1);
    EXPECT_EQ(rs[0].status, 503);
    EXPECT_EQ(rs[0].header("Retry-After"), "30");
    EXPECT_EQ(rs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(rs[0].header("Connection"), "close");
    const ojson body = ojson::parse(rs[0].body.toStdString());
    EXPECT_EQ(body["error"], "Limite de clientes atingido");
    EXPECT_NE(body["message"].get<std::string>().find("2 clientes"), std::string::npos);
    EXPECT_TRUE(refused.waitForClose()) << "a refused client keeps no connection open";
    EXPECT_EQ(m_server->statusStreamClientCount(), 2);

    // A place that frees up is taken by the next client.
    a.close();
    ASSERT_TRUE(waitUntil([&] { return m_server->statusStreamClientCount() == 1; }));
    RawClient next;
    ASSERT_TRUE(next.connectTo(port));
    next.send(get("/printer/status/stream"));
    ASSERT_TRUE(waitUntil([&] { return next.data.contains("event: printer-status"); }));
    EXPECT_TRUE(next.data.startsWith("HTTP/1.1 200"));
}

TEST_F(LoadBoundsTest, AClientThatDoesNotReadIsDroppedAndItsDescriptorReturned)
{
    HttpStream::maxPendingBytes = 16 * 1024;
    const quint16 port = startFloodPipeline();
    const int before = openDescriptors();

    SilentClient client(4096);
    ASSERT_TRUE(client.connectTo(port));
    client.send(get("/flood"));
    ASSERT_TRUE(waitUntil([] { return g_flood != nullptr; }));
    bool closedSignal = false;
    QObject::connect(g_flood.get(), &HttpStream::closed, [&] { closedSignal = true; });

    // The kernel buffers take the first writes; once they are full the server's own pending
    // output passes the bound and the stream gives up on the client.
    const QByteArray event = "data: " + QByteArray(4000, 'x') + "\n\n";
    int written = 0;
    while (g_flood->isOpen() && written < 2000) {
        g_flood->write(event);
        ++written;
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(g_flood->isOpen()) << "still open after " << written << " events of 4 KB";
    EXPECT_TRUE(closedSignal);
    ASSERT_TRUE(waitUntil([&] { return m_listener->connectionCount() == 0; }));
    ASSERT_TRUE(waitUntil([&] { return client.serverClosed(); }));

    client.close();
    ASSERT_TRUE(waitUntil([&] { return openDescriptors() <= before; })) << openDescriptors() << " > " << before;
}

TEST_F(LoadBoundsTest, StreamClientsThatLeaveGiveBackEveryDescriptor)
{
    const quint16 port = startServer();
    // Warm up whatever the first request opens once (log files, the settings store).
    EXPECT_EQ(exchange(port, get("/health")).status, 200);
    const int before = openDescriptors();
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 20; ++i) {
            clients.push_back(std::make_unique<RawClient>());
            ASSERT_TRUE(clients.back()->connectTo(port));
            clients.back()->send(get("/printer/status/stream"));
        }
        ASSERT_TRUE(waitUntil([&] { return m_server->statusStreamClientCount() == 20; }));
        EXPECT_GE(openDescriptors(), before + 38) << "client and server side of each stream";
        for (auto& c : clients)
            c->close();
    }
    EXPECT_TRUE(waitUntil([&] { return m_server->statusStreamClientCount() == 0 && m_server->connectionCount() == 0; }));
    EXPECT_TRUE(waitUntil([&] { return openDescriptors() <= before; }, 5000)) << openDescriptors() << " > " << before;
}

TEST_F(LoadBoundsTest, ConnectionsBeyondTheCapTakeAnIdlePlaceOrAreClosedAtOnce)
{
    setInt("api_max_connections", 3);
    const quint16 port = startServer();
    EXPECT_EQ(HttpListener::maxConnections(), 3);

    // Three connections busy with requests that are still arriving: none can give way.
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<RawClient>());
        ASSERT_TRUE(busy.back()->connectTo(port));
        busy.back()->send("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nabc");
    }
    ASSERT_TRUE(waitUntil([&] { return m_server->connectionCount() == 3; }));
    waitUntil([] { return false; }, 300); // the heads are read: each connection is busy
    const qint64 refusedBefore = HttpListener::refusedConnections();
    for (int i = 0; i < 4; ++i) {
        RawClient extra;
        extra.connectTo(port); // may already see the connection closed
        EXPECT_TRUE(extra.waitForClose(2000)) << "closed at once, beyond the cap";
        EXPECT_TRUE(extra.data.isEmpty());
    }
    EXPECT_EQ(HttpListener::refusedConnections() - refusedBefore, 4);
    EXPECT_EQ(log().count(QStringLiteral("conexões recusadas")), 1) << "one line a minute, not one per connection";
    for (const auto& b : busy)
        EXPECT_FALSE(b->closed) << "requests in progress are never given up for newcomers";

    // Once the requests are answered the connections wait idle: a newcomer takes the place of
    // the one idle the longest, and is served.
    for (const auto& b : busy) {
        b->send(QByteArray(97, 'x'));
        ASSERT_EQ(b->readResponses(1).size(), 1);
    }
    const auto r = exchange(port, get("/health"));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(busy.front()->waitForClose()) << "the oldest idle connection gave way";
    EXPECT_FALSE(busy.back()->closed);
}

TEST_F(LoadBoundsTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt)
{
    const quint16 port = startFloodPipeline();
    // One connection served and closed first, so that nothing of the kind is done for the
    // first time while the process is at its limit (the sanitizers need descriptors then).
    EXPECT_EQ(exchange(port, get("/health")).status, 200);
    ASSERT_TRUE(waitUntil([&] { return m_listener->connectionCount() == 0; }));
    waitUntil([] { return false; }, 100);

    // The undefined-behaviour checker looks up an object's type at its first use and needs
    // descriptors to do so: the types the exhausted path uses are met here first.
    {
        QSocketNotifier notifier(QSocketNotifier::Read);
        notifier.setEnabled(false);
        QTimer timer;
        timer.start(1000);
        timer.stop();
    }

    // Sockets made now, connected after the limit is lowered: the server then has no
    // descriptor for them.
    std::vector<std::unique_ptr<SilentClient>> flood;
    for (int i = 0; i < 12; ++i)
        flood.push_back(std::make_unique<SilentClient>());
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(openDescriptors() + 4);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (auto& c : flood)
        ASSERT_TRUE(c->connectTo(port)); // completes in the kernel's backlog
    // Let the server accept what it can, fail, shed and retry for a while.
    waitUntil([] { return false; }, 600);
    const int accepted = m_listener->connectionCount();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_LT(accepted, 12) << "the limit was not reached; the test proves nothing";
    EXPECT_GT(HttpListener::refusedConnections(), 0);
    EXPECT_TRUE(log().contains(QStringLiteral("sem descritores de arquivo livres"))) << log().toStdString();
    // Accepting goes on once descriptors are free again.
    flood.clear();
    EXPECT_TRUE(waitUntil([&] { return exchange(port, get("/health")).status == 200; }, 5000));
}

TEST_F(LoadBoundsTest, ABodyThatTricklesInIsCutOffWhileAPromptOneIsServed)
{
    setInt("api_min_body_bytes_per_second", 200);
    setInt("api_body_grace_ms", 400);
    const quint16 port = startServer();

    // 5 bytes every 100 ms is 50 bytes a second: cut off soon after the grace period,
    // although every byte comes well within the idle time-out.
    RawClient slow;
    ASSERT_TRUE(slow.connectTo(port));
    slow.send("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n");
    QElapsedTimer clock;
    clock.start();
    while (!slow.closed && clock.elapsed() < 5000) {
        slow.send("xxxxx");
        waitUntil([] { return false; }, 100);
    }
    const auto rs = slow.readResponses(1);
    ASSERT_EQ(rs.size(), 1);
    EXPECT_EQ(rs[0].status, 408);
    EXPECT_NE(rs[0].body.indexOf("devagar demais"), -1) << rs[0].body.toStdString();
    EXPECT_LT(clock.elapsed(), 3000);

    // 1000 bytes in 5 pieces over 400 ms keep well above the rate: the request is answered.
    RawClient prompt;
    ASSERT_TRUE(prompt.connectTo(port));
    prompt.send("POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
        waitUntil([] { return false; }, 80);
        prompt.send(QByteArray(200, 'y'));
    }
    const auto ok = prompt.readResponses(1);
    ASSERT_EQ(ok.size(), 1);
    EXPECT_EQ(ok[0].status, 404) << "the route answers; the body was not cut off";
}

TEST_F(LoadBoundsTest, ListenBacklogTakesABurstOfConnections)
{
    setInt("api_max_connections", 400); // all of the burst is held, none given way
    const quint16 port = startServer();
    // Far more connections than a backlog of 50 holds, opened before the server accepts any
    // of them: with room in the backlog each handshake completes at once in the kernel.
    constexpr int kBurst = 300;
    std::vector<std::unique_ptr<SilentClient>> burst;
    std::vector<pollfd> polls;
    for (int i = 0; i < kBurst; ++i) {
        burst.push_back(std::make_unique<SilentClient>());
        const int fd = burst.back()->fd;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        polls.push_back(pollfd{fd, POLLOUT, 0});
    }
    ASSERT_GE(::poll(polls.data(), polls.size(), 0), 0);
    int established = 0;
    for (const pollfd& p : polls)
        established += (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP)) ? 1 : 0;
    EXPECT_EQ(established, kBurst) << "handshakes completed before any accept";
    EXPECT_TRUE(waitUntil([&] { return m_server->connectionCount() == kBurst; }, 5000)) << m_server->connectionCount();
}

TEST_F(LoadBoundsTest, AConversionThatFindsNoMemoryWaitsThenGets503WithRetryAfter)
{
    setInt("api_conversion_memory_mb", 64);
    setInt("api_conversion_wait_ms", 300);
    const quint16 port = startServer();
    ConversionBudget& budget = ConversionBudget::instance();
    ASSERT_EQ(budget.limitBytes(), 64LL * 1024 * 1024);

    QImage label(400, 200, QImage::Format_RGB32);
    label.fill(Qt::white);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(label.save(&buffer, "PNG"));
    const QByteArray upload = "POST /convert/bmp-to-zpl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                              "Content-Length: "
                              + QByteArray::number(png.size()) + "\r\n\r\n" + png;

    // Everything taken by conversions already running.
    std::optional<ConversionBudget::Reservation> running;
    [](ConversionBudget& b, std::optional<ConversionBudget::Reservation>& into) -> QCoro::Task<void> {
        into = co_await b.reserve(b.limitBytes());
    }(budget, running);
    ASSERT_TRUE(running);

    QElapsedTimer clock;
    clock.start();
    const auto busy = exchange(port, upload);
    EXPECT_EQ(busy.status, 503);
    EXPECT_GE(clock.elapsed(), 250) << "it waited for memory first";
    EXPECT_EQ(busy.header("Retry-After"), "1");
    EXPECT_EQ(busy.header("Content-Type"), "application/json");
    const ojson body = ojson::parse(busy.body.toStdString());
    EXPECT_EQ(body["error"], "Servidor ocupado");
    EXPECT_NE(body["message"].get<std::string>().find("limite de memória"), std::string::npos);
    EXPECT_EQ(exchange(port, get("/health")).status, 200) << "the rest of the API answers meanwhile";

    // Memory that comes free within the wait serves the waiting request.
    bool answered = false;
    RawClient waiting;
    ASSERT_TRUE(waiting.connectTo(port));
    waiting.send(upload);
    waitUntil([] { return false; }, 100);
    EXPECT_TRUE(waiting.data.isEmpty());
    running.reset();
    const auto rs = waiting.readResponses(1, {}, 10000);
    ASSERT_EQ(rs.size(), 1);
    answered = rs[0].status == 200;
    EXPECT_TRUE(answered) << rs[0].body.toStdString();
    EXPECT_TRUE(rs[0].body.startsWith("^XA"));
    EXPECT_EQ(budget.reservedBytes(), 0);
}

TEST_F(LoadBoundsTest, SinglePrintsBeyondTheBoundOfRequestsInProgressGet503)
{
    setInt("print_max_pending_requests", 1);
    setInt("api_conversion_wait_ms", 3000);
    PrinterDevice device;
    device.name = QStringLiteral("Expedição");
    device.address = QStringLiteral("127.0.0.1:9");
    device.type = PrinterType::network;
    ASSERT_TRUE(SettingsStore::instance().setString(QStringLiteral("default_printer"),
                                                    QString::fromStdString(device.toJson(false).dump())));
    const quint16 port = startServer();

    QImage label(200, 100, QImage::Format_RGB32);
    label.fill(Qt::white);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(label.save(&buffer, "PNG"));
    const QByteArray print = "POST /print/bmp-to-zpl HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(png.size())
                             + "\r\n\r\n" + png;

    // The first print waits for conversion memory, so it stays in progress.
    ConversionBudget& budget = ConversionBudget::instance();
    std::optional<ConversionBudget::Reservation> running;
    [](ConversionBudget& b, std::optional<ConversionBudget::Reservation>& into) -> QCoro::Task<void> {
        into = co_await b.reserve(b.limitBytes());
    }(budget, running);
    RawClient first;
    ASSERT_TRUE(first.connectTo(port));
    first.send(print);
    ASSERT_TRUE(waitUntil([&] { return budget.waitingCount() == 1; }));

    const auto second = exchange(port, print);
    EXPECT_EQ(second.status, 503);
    EXPECT_FALSE(second.header("Retry-After").isEmpty());
    EXPECT_EQ(ojson::parse(second.body.toStdString())["error"], "Fila de impressão cheia");

    running.reset();
    const auto rs = first.readResponses(1, {}, 10000);
    ASSERT_EQ(rs.size(), 1);
    EXPECT_NE(rs[0].status, 503) << "the first one went on to print (the printer is not there)";
    EXPECT_NE(exchange(port, print).status, 503) << "the place is free again";
}
