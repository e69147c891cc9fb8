// Which pages and host names the API answers: the Host check against DNS rebinding, and
// the opt-in list of trusted origins.

#include "raw_http_client.h"

#include "http/http_api_server.h"
#include "http/web_trust.h"
#include "settings/settings_store.h"

#include <QHostInfo>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using httptest::exchange;

namespace {

QCoro::Task<void> startQuietly(HttpApiServer& server, int port, bool* ok)
{
    try {
        co_await server.start(port);
        *ok = true;
    } catch (...) {
        *ok = false;
    }
}

class WebTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SettingsStore::instance().remove(QStringLiteral("trusted_origins"));
        webtrust::resetCaches();
        bool ok = false;
        QCoro::waitFor(startQuietly(server, httptest::freePortPair(), &ok));
        ASSERT_TRUE(ok);
        port = static_cast<quint16>(server.port());
    }
    void TearDown() override
    {
        QCoro::waitFor(server.stop());
        SettingsStore::instance().remove(QStringLiteral("trusted_origins"));
        webtrust::resetCaches();
    }
    testutil::HttpResult request(const QByteArray& method, const QByteArray& path, const QByteArray& host,
                                 const QByteArray& origin = {}, const QByteArray& fetchSite = {})
    {
        QByteArray raw = method + ' ' + path + " HTTP/1.1\r\nHost: " + host + "\r\n";
        if (!origin.isEmpty())
            raw += "Origin: " + origin + "\r\n";
        if (!fetchSite.isEmpty())
            raw += "Sec-Fetch-Site: " + fetchSite + "\r\n";
        if (method == "POST")
            raw += "Content-Length: 0\r\n";
        return exchange(port, raw + "\r\n");
    }

    HttpApiServer server;
    quint16 port = 0;
};

} // namespace

TEST_F(WebTrustTest, OnlyHostNamesOfThisMachineAreServed)
{
    const QByteArray hostName = QHostInfo::localHostName().toUtf8();
    struct Case {
        QByteArray host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + QByteArray::number(port), 200},
        {"localhost:9999", 200},
        {"LocalHost", 200},
        {"localhost.", 200},
        {"[::1]:9999", 200},
        {"127.0.0.2", 200}, // all of 127/8 is this machine
        {hostName, 200},
        {hostName.toUpper() + ".local:10000", 200},
        // A name an attacker's DNS can point at this machine.
        {"rebind.attacker.example:9999", 403},
        {"localhost.attacker.example", 403},
        {hostName + ".attacker.example", 403},
        {"10.255.255.1", 403}, // not an address of this machine
        {"", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.constData());
        const auto r = request("GET", "/health", c.host);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 403) {
            EXPECT_TRUE(r.body.contains("Host não permitido")) << r.body.constData();
            EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
            // Not even a preflight for such a name.
            EXPECT_EQ(request("OPTIONS", "/print/bmp-to-zpl", c.host, "https://loja.exemplo").status, 403);
        }
    }
    // HTTP/1.0 tools may leave Host out; browsers never do.
    EXPECT_EQ(exchange(port, "GET /health HTTP/1.0\r\n\r\n").status, 200);
}

TEST_F(WebTrustTest, TrustedOriginsGateCorsAndThePrintRoutes)
{
    const QByteArray host = "127.0.0.1:" + QByteArray::number(port);
    // No list: every origin gets the open CORS answers.
    {
        const auto r = request("GET", "/health", host, "https://qualquer.exemplo");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(r.header("Access-Control-Allow-Private-Network"), "true");
    }

    SettingsStore::instance().setString(QStringLiteral("trusted_origins"),
                                        QStringLiteral("https://Loja.Exemplo/, http://localhost:3000"));
    webtrust::resetCaches();

    // A listed origin (compared without case or trailing "/"): its own name back, preflight
    // included, and the print and printer routes open to it.
    for (const QByteArray& origin : {QByteArray("https://loja.exemplo"), QByteArray("http://localhost:3000")}) {
        SCOPED_TRACE(origin.constData());
        const auto preflight = request("OPTIONS", "/print/bmp-to-zpl", host, origin);
        EXPECT_EQ(preflight.status, 200);
        EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(preflight.header("Access-Control-Allow-Private-Network"), "true");
        EXPECT_EQ(preflight.header("Vary"), "Origin");
        const auto printer = request("GET", "/printer/default", host, origin);
        EXPECT_EQ(printer.status, 200);
        EXPECT_EQ(printer.header("Access-Control-Allow-Origin"), origin);
    }

    // Any other page: refused on the print and printer routes and in preflight, and no CORS
    // answer anywhere (its script cannot read what it gets).
    const QByteArray stranger = "https://outra.exemplo";
    EXPECT_EQ(request("OPTIONS", "/health", host, stranger).status, 403);
    for (const auto& [method, path] : {std::pair<QByteArray, QByteArray>{"POST", "/print/bmp-to-zpl"},
                                       {"POST", "/print/multiple/label-to-printer-code"},
                                       {"GET", "/printer/default"},
                                       {"GET", "/printer/status/stream"},
                                       // Conversions keep the workers busy: a page that sends them
                                       // as simple requests (no preflight) is refused as well.
                                       {"POST", "/convert/pdf-to-zpl"},
                                       {"POST", "/convert/bmp-to-zpl"},
                                       {"POST", "/convert/pdf-to-pcx/multiple"},
                                       {"GET", "/cluster/status"}}) {
        SCOPED_TRACE(path.constData());
        const auto r = request(method, path, host, stranger);
        EXPECT_EQ(r.status, 403);
        EXPECT_TRUE(r.body.contains("Origem não permitida"));
        EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Origin"));
        EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Private-Network"));
    }
    const auto health = request("GET", "/health", host, stranger);
    EXPECT_EQ(health.status, 200);
    EXPECT_FALSE(health.hasHeader("Access-Control-Allow-Origin"));
    EXPECT_FALSE(health.hasHeader("Access-Control-Allow-Private-Network"));

    // Programs and peers send no Origin: not web pages, not affected.
    EXPECT_EQ(request("GET", "/printer/default", host).status, 200);
    // A plain GET of another site's page carries no Origin, but the browser names its site.
    EXPECT_EQ(request("GET", "/printer/default", host, {}, "cross-site").status, 403);
    EXPECT_EQ(request("GET", "/printer/default", host, {}, "same-origin").status, 200);
    EXPECT_EQ(request("GET", "/health", host, {}, "cross-site").status, 200);
}
