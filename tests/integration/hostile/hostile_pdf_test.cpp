// Hostile PDFs sent to the real agent: each is answered with an error within the worker
// deadline while the agent keeps serving other requests, and SIGTERM still stops it with
// its workers.
#include "conversion_test_support.h"
#include "support/agent_process.h"
#include "support/http_client.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <set>

using testutil::AgentProcess;
using testutil::httpRequest;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
constexpr quint16 kPort = 9999;

testutil::HttpResult post(const QByteArray& path, const QByteArray& body, int timeoutMs = 60000)
{
    return httpRequest(kHost, kPort, "POST", path, {{"Content-Type", "application/octet-stream"}}, body, timeoutMs);
}

QByteArray labelPng()
{
    QImage image(200, 100, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (int y = 20; y < 80; ++y)
        for (int x = 20; x < 60; ++x)
            image.setPixel(x, y, qRgb(0, 0, 0));
    return convtest::encodeImage(image, "PNG");
}

// Process ids of the agent's PDF workers (children named brevindo-pdf-worker).
std::set<qint64> workerPids(qint64 agentPid)
{
    std::set<qint64> pids;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        const QByteArray name = text.mid(text.indexOf('(') + 1, close - text.indexOf('(') - 1);
        const QList<QByteArray> fields = text.mid(close + 2).split(' ');
        // Zombies are already gone as far as the worker goes; only live ones count.
        if (name.startsWith("brevindo-pdf-w") && fields.size() > 1 && fields[1].toLongLong() == agentPid
            && fields[0] != "Z")
            pids.insert(pid);
    }
    return pids;
}

bool alive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/") + QString::number(pid) + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

std::string messageOf(const testutil::HttpResult& r)
{
    try {
        return nlohmann::json::parse(r.body.toStdString()).value("message", std::string());
    } catch (...) {
        return "(not JSON: " + r.body.left(200).toStdString() + ")";
    }
}

} // namespace

TEST(HostilePdf, AnsweredWithinTheDeadlineWhileTheAgentKeepsServingAndStops)
{
    AgentProcess agent;
    ASSERT_EQ(testutil::runBrevindo({"settings", "set", "pdf_worker_timeout_ms", "3000", "--int"}, agent.appData()).exitCode, 0);
    ASSERT_TRUE(agent.start({QStringLiteral("--background")}));
    ASSERT_TRUE(agent.waitForHealth(kPort)) << agent.output().toStdString();

    const QByteArray loop = convtest::selfContainingPageTreePdf();
    const QByteArray forms = convtest::nestedFormsPdf(10, 8);
    ASSERT_LT(loop.size(), 400);
    ASSERT_LT(forms.size(), 4096);

    // Two of each at once: more than the pool has workers.
    QElapsedTimer timer;
    timer.start();
    std::vector<std::future<testutil::HttpResult>> hostile;
    for (const QByteArray& path : {QByteArray("/convert/pdf-to-pcx"), QByteArray("/convert/pdf-to-zpl")})
        for (const QByteArray* pdf : {&loop, &forms})
            hostile.push_back(std::async(std::launch::async, [path, body = *pdf] { return post(path, body); }));

    // Meanwhile the agent answers: health and an image conversion, each several times.
    for (int i = 0; i < 3; ++i) {
        const auto health = httpRequest(kHost, kPort, "GET", "/health", {}, {}, 5000);
        EXPECT_EQ(health.status, 200);
        const auto png = post("/convert/bmp-to-zpl", labelPng(), 15000);
        EXPECT_EQ(png.status, 200) << png.body.left(300).toStdString();
        EXPECT_TRUE(png.body.startsWith("^XA")) << png.body.left(100).toStdString();
    }
    // ...before the hostile requests are over (each holds a worker for its 3 s deadline, two
    // workers for four of them).
    EXPECT_TRUE(std::any_of(hostile.begin(), hostile.end(), [](const auto& request) {
        return request.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }));

    for (auto& request : hostile) {
        const auto answer = request.get();
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(messageOf(answer), "O PDF não pôde ser processado");
    }
    // Four requests through two workers with a 3 s deadline each: well under a minute,
    // where a hung renderer would never answer.
    EXPECT_LT(timer.elapsed(), 60000);

    // A genuine PDF still converts afterwards.
    const QByteArray good = convtest::minimalPdf({QSizeF(144, 72)});
    EXPECT_EQ(post("/convert/pdf-to-pcx", good).status, 200);

    // SIGTERM with a hostile request in flight: the agent stops at once, workers with it.
    auto inFlight = std::async(std::launch::async, [&loop] { return post("/convert/pdf-to-pcx", loop, 20000); });
    std::set<qint64> workers;
    for (int i = 0; i < 50 && workers.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        workers = workerPids(agent.process().processId());
    }
    ASSERT_FALSE(workers.empty());
    EXPECT_EQ(agent.terminate(15000), 0) << agent.output().toStdString();
    inFlight.wait();
    for (qint64 pid : workers)
        EXPECT_FALSE(alive(pid)) << "worker " << pid << " outlived the agent";
}
