// The real program under a low descriptor limit (as a desktop session gives it): a flood of
// connections and status-stream clients far past the limit leaves it alive and serving, and
// its descriptors come back once the flood is gone.
#include "support/agent_process.h"
#include "support/http_client.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using testutil::AgentProcess;
using testutil::httpRequest;

namespace {

const QString kHost = QStringLiteral("127.0.0.1");
constexpr rlim_t kAgentLimit = 256;
// Open connections the agent holds by default under this limit: a quarter of it is kept for
// everything else.
constexpr int kConnectionCap = 192;
// Status-stream clients served by default, and clients accepted in one turn of the loop: a
// flood of stream clients holds the served ones plus at most two turns' worth in flight.
constexpr int kStreamClients = 64;
constexpr int kAcceptedPerTurn = 32;
// Descriptors the agent may open besides its connections meanwhile (printer tests, logs).
constexpr int kSlack = 16;

int descriptorsOf(qint64 pid)
{
    return static_cast<int>(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// Plain sockets: opened in bulk, never read, closed together.
class Flood {
public:
    ~Flood() { close(); }
    // Opens `count` connections and sends `request` on each (nothing when empty).
    int open(int count, const QByteArray& request = {})
    {
        int opened = 0;
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(9999);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                continue;
            }
            if (!request.isEmpty())
                (void)!::write(fd, request.constData(), static_cast<size_t>(request.size()));
            m_fds.push_back(fd);
            ++opened;
        }
        return opened;
    }
    void close()
    {
        for (int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

// The most descriptors a process held while it lived, sampled every few milliseconds.
class PeakDescriptors {
public:
    explicit PeakDescriptors(qint64 pid)
        : m_thread([this, pid] {
              while (!m_stop) {
                  m_peak = std::max(m_peak.load(), descriptorsOf(pid));
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          })
    {
    }
    ~PeakDescriptors() { stop(); }
    int stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_peak;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_peak{0};
    std::thread m_thread;
};

bool healthy()
{
    return httpRequest(kHost, 9999, "GET", "/health", {}, {}, 3000).status == 200;
}

} // namespace

TEST(DescriptorLimit, FloodsPastTheLimitLeaveTheAgentAliveAndServing)
{
    AgentProcess agent;
    agent.process().setChildProcessModifier([] {
        const rlimit limit{kAgentLimit, kAgentLimit};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    ASSERT_TRUE(agent.start({QStringLiteral("--background")}));
    ASSERT_TRUE(agent.waitForHealth(9999)) << agent.output().toStdString();
    const qint64 pid = agent.process().processId();
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    ASSERT_TRUE(limits.open(QIODevice::ReadOnly));
    ASSERT_TRUE(QString::fromLatin1(limits.readAll()).contains(QRegularExpression(QStringLiteral("Max open files +256 +256"))));
    const int idleDescriptors = descriptorsOf(pid);

    // Idle connections past the limit: the agent keeps at most its bound, and a real client
    // still gets through by taking the place of an idle one.
    PeakDescriptors idlePeak(pid);
    Flood idle;
    EXPECT_GE(idle.open(300), 290) << "the kernel takes the connections into the backlog";
    QThread::msleep(500);
    EXPECT_EQ(agent.process().state(), QProcess::Running);
    EXPECT_TRUE(healthy()) << agent.output().toStdString();
    EXPECT_LE(idlePeak.stop(), idleDescriptors + kConnectionCap + kSlack) << "started with " << idleDescriptors;

    // Gone clients give their descriptors back.
    const auto settles = [&] {
        QElapsedTimer clock;
        clock.start();
        while (descriptorsOf(pid) > idleDescriptors + 8 && clock.elapsed() < 15000)
            QThread::msleep(200);
        return descriptorsOf(pid) <= idleDescriptors + 8;
    };
    idle.close();
    EXPECT_TRUE(settles()) << descriptorsOf(pid) << ", started with " << idleDescriptors;

    // Status-stream clients that never read: 64 are served, the rest refused and closed as
    // they come, so the flood never holds many more descriptors than the served ones.
    PeakDescriptors streamPeak(pid);
    Flood streams;
    streams.open(300, "GET /printer/status/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QThread::msleep(1000);
    EXPECT_EQ(agent.process().state(), QProcess::Running);
    EXPECT_TRUE(healthy());
    EXPECT_LE(streamPeak.stop(), idleDescriptors + kStreamClients + 2 * kAcceptedPerTurn + kSlack)
        << "started with " << idleDescriptors;

    streams.close();
    EXPECT_TRUE(settles()) << descriptorsOf(pid) << ", started with " << idleDescriptors;
    EXPECT_TRUE(healthy());
    EXPECT_EQ(agent.terminate(), 0) << agent.output().toStdString();
}
