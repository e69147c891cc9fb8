// A server stopped and destroyed while a slow PDF conversion is running on it (what the
// Advanced settings screen does with its stop and start buttons): the request still gets
// its whole answer, a new server starts at once on the same port and answers, and the old
// one is freed only after its last handler finished. Run under ASan, a handler resuming
// inside freed memory would abort the test.
#include "conversion_test_support.h"

#include "http/http_api_server.h"
#include "support/http_client.h"
#include "support/test_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFuture>
#include <QPainter>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

namespace {

using Json = nlohmann::ordered_json;

using testutil::pumpUntil;

// Starts the server on the first free port from `port`; the port actually bound, or 0.
int start(HttpApiServer& server, int port)
{
    QString failure;
    QCoro::waitFor([](HttpApiServer& s, int p, QString& out) -> QCoro::Task<void> {
        try {
            co_await s.start(p);
        } catch (const std::exception& e) {
            out = QString::fromUtf8(e.what());
        }
    }(server, port, failure));
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    return failure.isEmpty() ? server.port() : 0;
}

// A document that takes a while to render at 203 dpi: many A4 pages full of text.
QByteArray slowPdf()
{
    return convtest::writePdf(QSizeF(595, 842), 24, [](QPainter& painter, int page) {
        painter.setFont(QFont(QStringLiteral("Sans"), 9));
        for (int line = 0; line < 70; ++line)
            painter.drawText(QPointF(30, 20 + line * 11.5), QStringLiteral("Página %1, linha %2: etiqueta de expedição").arg(page).arg(line));
        painter.fillRect(QRectF(400, 700, 150, 100), Qt::black);
    });
}

} // namespace

TEST(ServerRestart, StopAndStartWithASlowPdfRequestInFlight)
{
    const QByteArray pdf = slowPdf();
    auto server = std::make_unique<HttpApiServer>();
    // Below the system's ephemeral range and apart from other tests' servers: the port must
    // still be free when the second server asks for it, and tests run side by side.
    const int port = start(*server, 28410);
    ASSERT_GT(port, 0);
    QPointer<HttpApiServer> old(server.get());

    QFuture<testutil::HttpResult> slow = QtConcurrent::run([port, pdf] {
        return testutil::httpRequest(QStringLiteral("127.0.0.1"), quint16(port), "POST", "/convert/pdf-to-pcx/multiple", {{"Content-Type", "application/octet-stream"}},
                                     pdf, 300000);
    });
    ASSERT_TRUE(pumpUntil([&] { return server->requestsInFlight() > 0; }, 30000)) << "the request never reached a handler";

    // Stop and drop it the way the home screen does, while the conversion runs.
    QCoro::waitFor(server->stop());
    server.reset();
    ASSERT_TRUE(old) << "a server with a handler running must outlive its owner";
    EXPECT_EQ(old->requestsInFlight(), 1);
    EXPECT_FALSE(old->isListening());

    // The port is free at once: a new server takes it and answers while the old one drains.
    auto next = std::make_unique<HttpApiServer>();
    ASSERT_EQ(start(*next, port), port);
    QFuture<testutil::HttpResult> health = QtConcurrent::run(
        [port] { return testutil::httpRequest(QStringLiteral("127.0.0.1"), quint16(port), "GET", "/health", {}, {}, 30000); });
    ASSERT_TRUE(pumpUntil([&] { return health.isFinished(); }, 60000));
    EXPECT_EQ(health.result().status, 200);

    ASSERT_TRUE(pumpUntil([&] { return slow.isFinished(); }, 300000));
    const testutil::HttpResult answer = slow.result();
    ASSERT_EQ(answer.status, 200) << answer.body.left(300).toStdString();
    const Json body = Json::parse(answer.body.toStdString(), nullptr, false);
    ASSERT_TRUE(body.is_object()) << answer.body.left(300).toStdString();
    EXPECT_FALSE(body.empty());

    ASSERT_TRUE(pumpUntil([&] { return old.isNull(); }, 10000)) << "the drained server was never freed";

    // The new server keeps answering, also a second conversion.
    QFuture<testutil::HttpResult> again = QtConcurrent::run([port] {
        return testutil::httpRequest(QStringLiteral("127.0.0.1"), quint16(port), "POST", "/convert/pdf-to-pcx",
                                     {{"Content-Type", "application/octet-stream"}}, convtest::writePdf(QSizeF(200, 100), 1, [](QPainter& p, int) {
                                         p.fillRect(QRectF(10, 10, 50, 50), Qt::black);
                                     }),
                                     60000);
    });
    ASSERT_TRUE(pumpUntil([&] { return again.isFinished(); }, 60000));
    EXPECT_EQ(again.result().status, 200) << again.result().body.left(300).toStdString();
    QCoro::waitFor(next->stop());
}
