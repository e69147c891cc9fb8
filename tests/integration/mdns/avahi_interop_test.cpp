// Interoperability with a standard mDNS stack: a real avahi-daemon on the same loopback
// link, with its own private D-Bus, lists our node with avahi-browse, and services it
// publishes (avahi-publish) are found by our browser and querier.
//
// avahi-daemon writes its pid file under /run/avahi-daemon, so it runs in a private mount
// namespace with a fresh tmpfs on /run; it shares the test's network namespace. Every
// process started here is stopped in TearDown.
#include "cluster/manual_cluster_clock.h"
#include "mdns/mdns_browser.h"
#include "mdns/mdns_coordinator_service.h"
#include "mdns/mdns_querier.h"
#include "mdns_test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using mdnstest::waitUntil;

class AvahiInterop : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* tool : {"dbus-daemon", "avahi-daemon", "avahi-browse", "avahi-publish", "unshare", "mount"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromUtf8(tool), {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}).isEmpty())
                << tool << " is missing (scripts/install-deps.sh installs it)";
        ASSERT_EQ(geteuid(), 0u) << "avahi-daemon needs root here: run the suite through scripts/run-tests.sh";
        ASSERT_TRUE(m_dir.isValid());
        m_avahiHost = QStringLiteral("bvavahi%1").arg(mdnstest::tag());

        const QString busPath = m_dir.filePath(QStringLiteral("bus"));
        writeFile(QStringLiteral("dbus.conf"),
                  QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n  <type>system</type>\n  <listen>unix:path=%1</listen>\n  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                                 "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n")
                      .arg(busPath));
        writeFile(QStringLiteral("avahi.conf"), QStringLiteral("[server]\nhost-name=%1\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                                               "ratelimit-interval-usec=1000000\nratelimit-burst=1000\n"
                                                               "[wide-area]\nenable-wide-area=no\n"
                                                               "[publish]\npublish-hinfo=no\npublish-workstation=no\n")
                                                    .arg(m_avahiHost));
        m_env = QProcessEnvironment::systemEnvironment();
        m_env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + busPath);

        QProcess* bus = launch(QStringLiteral("dbus-daemon"),
                               {QStringLiteral("--config-file=") + m_dir.filePath(QStringLiteral("dbus.conf")), QStringLiteral("--nofork"),
                                QStringLiteral("--nopidfile")});
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(busPath) || bus->state() == QProcess::NotRunning; }, 10000))
            << "dbus-daemon did not create its socket";
        ASSERT_EQ(bus->state(), QProcess::Running) << bus->readAllStandardError().toStdString();

        m_avahi = launch(QStringLiteral("unshare"),
                        {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                         QStringLiteral("-c"),
                         QStringLiteral("mount -t tmpfs -o mode=0755 brevindo-avahi /run && mkdir -p /run/avahi-daemon && "
                                        "exec avahi-daemon -f \"$0\" --no-chroot --no-drop-root --no-rlimits"),
                         m_dir.filePath(QStringLiteral("avahi.conf"))});
        ASSERT_TRUE(waitUntil(
            [&] {
                m_avahiLog += m_avahi->readAllStandardError() + m_avahi->readAllStandardOutput();
                return m_avahiLog.contains("Server startup complete") || m_avahi->state() == QProcess::NotRunning;
            },
            15000))
            << "avahi-daemon did not start: " << m_avahiLog.toStdString();
        ASSERT_EQ(m_avahi->state(), QProcess::Running) << m_avahiLog.toStdString();
    }

    void TearDown() override
    {
        // Newest first: clients, then the daemon, then its bus.
        for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
            QProcess& p = **it;
            if (p.state() == QProcess::NotRunning)
                continue;
            p.terminate();
            if (!p.waitForFinished(5000)) {
                p.kill();
                p.waitForFinished(5000);
            }
        }
        m_processes.clear();
    }

    void writeFile(const QString& name, const QString& text)
    {
        QFile f(m_dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
    }

    QProcess* launch(const QString& program, const QStringList& args)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(m_env);
        p->start(program, args);
        EXPECT_TRUE(p->waitForStarted(5000)) << program.toStdString();
        m_processes.push_back(std::move(p));
        return m_processes.back().get();
    }

    // Runs an avahi client to its end with the event loop turning (our responder must
    // answer meanwhile) and returns its standard output.
    QString runClient(const QString& program, const QStringList& args, int timeoutMs = 20000)
    {
        QProcess* p = launch(program, args);
        const bool done = waitUntil([&] { return p->state() == QProcess::NotRunning; }, timeoutMs);
        EXPECT_TRUE(done) << program.toStdString() << " did not finish";
        const QString err = QString::fromUtf8(p->readAllStandardError());
        EXPECT_EQ(p->exitCode(), 0) << err.toStdString();
        return QString::fromUtf8(p->readAllStandardOutput());
    }

    QTemporaryDir m_dir;
    QString m_avahiHost;
    QProcessEnvironment m_env;
    QProcess* m_avahi = nullptr;
    QByteArray m_avahiLog;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

TEST_F(AvahiInterop, AvahiBrowseListsOurNodeUntilItSaysGoodbye)
{
    ManualClusterClock clock;
    MdnsCoordinatorService node(clock);
    const QString host = QStringLiteral("iop%1").arg(mdnstest::tag());
    node.setHostNameProvider([host] { return host; });
    QCoro::waitFor(node.start(10007, std::nullopt));
    ASSERT_NE(node.registration(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return node.registration()->isRegistered(); }, 5000));
    const QString name = QStringLiteral("bv-") + host;
    ASSERT_EQ(node.serviceName(), name);

    // The plain listing the operator would run ...
    const QString plain = runClient(QStringLiteral("avahi-browse"), {QStringLiteral("-rt"), QStringLiteral("_brevindo._tcp")});
    EXPECT_TRUE(plain.contains(name)) << plain.toStdString();
    EXPECT_TRUE(plain.contains(QStringLiteral("port = [10007]"))) << plain.toStdString();
    // ... and the parsable one, field by field: resolved host, address and port.
    const QString parsable = runClient(QStringLiteral("avahi-browse"), {QStringLiteral("-rtp"), QStringLiteral("_brevindo._tcp")});
    const QString expected = QStringLiteral("=;lo;IPv4;%1;_brevindo._tcp;local;%1.local;127.0.0.1;10007;").arg(name);
    EXPECT_TRUE(parsable.contains(expected)) << parsable.toStdString();

    // The service enumeration lists the type as well.
    const QString types = runClient(QStringLiteral("avahi-browse"), {QStringLiteral("-atp")});
    EXPECT_TRUE(types.contains(QStringLiteral(";%1;_brevindo._tcp;local").arg(name))) << types.toStdString();

    QCoro::waitFor(node.stop());
    mdnstest::spin(1500); // goodbye records leave caches one second after they arrive
    const QString after = runClient(QStringLiteral("avahi-browse"), {QStringLiteral("-rtp"), QStringLiteral("_brevindo._tcp")});
    EXPECT_FALSE(after.contains(name)) << after.toStdString();
}

TEST_F(AvahiInterop, ServicesPublishedByAvahiAreFoundAndBecomePeers)
{
    const QString instance = QStringLiteral("Estação Avahi %1").arg(mdnstest::tag());
    QProcess* publisher = launch(QStringLiteral("avahi-publish"), {QStringLiteral("-s"), instance, QStringLiteral("_brevindo._tcp"), QStringLiteral("10123")});

    ManualClusterClock clock;
    MdnsCoordinatorService node(clock);
    node.setHostNameProvider([] { return QStringLiteral("nos%1").arg(mdnstest::tag()); });
    QList<std::pair<QString, int>> hellos;
    node.setHelloSender([&hellos](QString address, int port) -> QCoro::Task<bool> {
        hellos << std::make_pair(address, port);
        co_return false;
    });
    QCoro::waitFor(node.start(10008, std::nullopt));
    ASSERT_NE(node.discovery(), nullptr);

    auto findInstance = [&]() -> std::optional<MdnsServiceInfo> {
        for (const MdnsServiceInfo& s : node.discovery()->services())
            if (s.name == instance)
                return s;
        return std::nullopt;
    };
    ASSERT_TRUE(waitUntil([&] { return findInstance().has_value(); }, 10000)) << m_avahiLog.toStdString();
    const MdnsServiceInfo found = *findInstance();
    EXPECT_EQ(found.port, 10123);
    EXPECT_EQ(found.host, m_avahiHost + QStringLiteral(".local"));
    EXPECT_TRUE(found.addresses.contains(QHostAddress(QStringLiteral("127.0.0.1"))));
    EXPECT_EQ(node.knownPeers(), QStringList{"127.0.0.1"});
    ASSERT_FALSE(hellos.isEmpty());
    EXPECT_EQ(hellos.first(), std::make_pair(QStringLiteral("127.0.0.1"), 10123));

    // avahi withdraws the service when its publisher ends; our browser follows.
    QStringList removed;
    QObject::connect(node.discovery(), &MdnsBrowser::serviceRemoved, [&](const QString& n) { removed << n; });
    publisher->terminate();
    ASSERT_TRUE(publisher->waitForFinished(5000));
    ASSERT_TRUE(waitUntil([&] { return removed.contains(instance); }, 10000));
    QCoro::waitFor(node.stop());
}

TEST_F(AvahiInterop, QuerierResolvesAPrinterPublishedByAvahi)
{
    const QString instance = QStringLiteral("Zebra ZD220 %1").arg(mdnstest::tag());
    launch(QStringLiteral("avahi-publish"), {QStringLiteral("-s"), instance, QStringLiteral("_pdl-datastream._tcp"), QStringLiteral("9100")});
    mdnstest::spin(1500); // let avahi probe and announce

    MdnsQuerier querier;
    ASSERT_TRUE(querier.start());
    const QList<DnsRecord> ptrs = QCoro::waitFor(querier.lookup(dns::typePTR, QStringLiteral("_pdl-datastream._tcp.local")));
    const auto ptr = std::find_if(ptrs.begin(), ptrs.end(), [&](const DnsRecord& r) { return r.ptr.firstLabel() == instance; });
    ASSERT_NE(ptr, ptrs.end()) << ptrs.size() << " PTR records; avahi log: " << m_avahiLog.toStdString();
    const QList<DnsRecord> srv = QCoro::waitFor(querier.lookup(dns::typeSRV, ptr->ptr));
    ASSERT_EQ(srv.size(), 1);
    EXPECT_EQ(srv[0].srv.port, 9100);
    EXPECT_EQ(srv[0].srv.target.toString(), m_avahiHost + QStringLiteral(".local"));
    const QList<DnsRecord> a = QCoro::waitFor(querier.lookup(dns::typeA, srv[0].srv.target));
    ASSERT_FALSE(a.isEmpty());
    EXPECT_EQ(a[0].address.toString(), QStringLiteral("127.0.0.1"));
}

} // namespace
