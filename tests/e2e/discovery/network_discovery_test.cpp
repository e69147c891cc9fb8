// `brevindo printers discover --network` on a workstation of a test network: a bridge on
// 10.78.0.0/24 in the test's own namespace (scripts/run-tests.sh), one namespace per host
// joined to it by a veth, each held by a sleeping process and gone with it.
//
//   10.78.0.10  the workstation that runs the command
//   10.78.0.21  printer announced over mDNS (avahi-daemon + avahi-publish), raw port 9100
//               (the printer simulator: no SNMP, no answer to "~HI")
//   10.78.0.22  field printer: web page on 80, raw 9100, SNMP agent on UDP 161 (community
//               "public") naming it and its model
//   10.78.0.23  field printer: raw 9100 answering "~HI", no SNMP
//   10.78.0.24  a host serving only a web page: not a printer
//   10.78.0.25  a printer with IPP (631) only: listed, not thermal
//   10.78.0.26  a host accepting TCP on 161 and nothing else: not a printer
//   10.78.0.30  a host that answers nothing (its replies to the workstation are dropped)
//   every other address: no host at all
#include "support/test_util.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <functional>
#include <iostream>
#include <memory>

using ojson = nlohmann::ordered_json;

namespace {

const QString kBridge = QStringLiteral("bvdbr0");

struct Result {
    int code = -1;
    QString output;
};

Result runTool(const QString& program, const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment(),
               int timeoutMs = 120000)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return {-1, QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput()) + QStringLiteral("\n--- stderr ---\n") + QString::fromUtf8(p.readAllStandardError())};
}

Result ip(const QStringList& args)
{
    return runTool(QStringLiteral("ip"), args);
}

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(20);
    }
    return true;
}

class NetworkDiscoveryE2E : public ::testing::Test {
protected:
    struct Host {
        QString ip;
        QProcess holder;
        QString pid() const { return QString::number(holder.processId()); }
        QStringList inside(const QStringList& args) const
        {
            return QStringList{QStringLiteral("-t"), pid(), QStringLiteral("-n"), QStringLiteral("--")} + args;
        }
    };

    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "namespaces need root here: run the suite through scripts/run-tests.sh";
        for (const char* tool : {"ip", "nsenter", "unshare", "sleep", "dbus-daemon", "avahi-daemon", "avahi-publish"})
            ASSERT_FALSE(QStandardPaths::findExecutable(QString::fromUtf8(tool), {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}).isEmpty()) << tool;
        // The bridge must not reach the machine's network: only in a namespace of our own,
        // where the only other interface is the loopback.
        const Result links = ip({QStringLiteral("-o"), QStringLiteral("link"), QStringLiteral("show")});
        for (const QString& line : links.output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (!line.startsWith(QLatin1String("---"))) {
                ASSERT_TRUE(line.contains(QStringLiteral(": lo:")) || line.contains(QStringLiteral(": bv")))
                    << "not in a private network namespace: " << line.toStdString();
            }
        }

        ip({QStringLiteral("link"), QStringLiteral("del"), kBridge}); // left over by an interrupted run
        ASSERT_EQ(ip({"link", "add", kBridge, "type", "bridge", "mcast_snooping", "0"}).code, 0);
        m_bridgeMade = true;
        ASSERT_EQ(ip({"link", "set", kBridge, "up", "multicast", "on"}).code, 0);

        for (const char* address : {"10.78.0.10", "10.78.0.21", "10.78.0.22", "10.78.0.23", "10.78.0.24", "10.78.0.25", "10.78.0.26", "10.78.0.30"})
            ASSERT_NO_FATAL_FAILURE(addHost(QString::fromLatin1(address)));
        // The silent host: its answers to the workstation go nowhere, so a connection
        // attempt from there sees nothing at all, not even a refusal.
        ASSERT_EQ(runTool("nsenter", host("10.78.0.30").inside({"ip", "route", "add", "blackhole", "10.78.0.10/32"})).code, 0);

        ASSERT_NO_FATAL_FAILURE(listen("10.78.0.21", 9100));
        ASSERT_NO_FATAL_FAILURE(fieldPrinter("10.78.0.22", {"--web", "80", "--raw", "9100", "--snmp-name", "Expedição Doca 3", "--snmp-descr",
                                                            "Zebra Technologies ZTC ZD421-203dpi ZPL", "--snmp-device", "ZTC ZD421-203dpi ZPL"}));
        ASSERT_NO_FATAL_FAILURE(fieldPrinter("10.78.0.23", {"--raw", "9100", "--hi", "ZD230-203dpi,V84.20.18Z,8,8192KB"}));
        ASSERT_NO_FATAL_FAILURE(fieldPrinter("10.78.0.24", {"--web", "80"}));
        ASSERT_NO_FATAL_FAILURE(fieldPrinter("10.78.0.25", {"--web", "631"}));
        ASSERT_NO_FATAL_FAILURE(listen("10.78.0.26", 161));
        ASSERT_NO_FATAL_FAILURE(announce("10.78.0.21", QStringLiteral("Zebra ZD220 Expedição"), 9100));
    }

    void TearDown() override
    {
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
        for (auto& h : m_hosts) {
            h->holder.kill(); // the namespace and its veth go with it
            h->holder.waitForFinished(5000);
        }
        if (m_bridgeMade)
            ip({QStringLiteral("link"), QStringLiteral("del"), kBridge});
    }

    Host& host(const QString& address)
    {
        for (auto& h : m_hosts)
            if (h->ip == address)
                return *h;
        throw std::logic_error("no such host");
    }

    void addHost(const QString& address)
    {
        auto h = std::make_unique<Host>();
        h->ip = address;
        // Bounded, so that an interrupted run leaves nothing behind for long.
        h->holder.start(QStringLiteral("unshare"), {QStringLiteral("-n"), QStringLiteral("sleep"), QStringLiteral("900")});
        ASSERT_TRUE(h->holder.waitForStarted(5000));
        ASSERT_TRUE(waitFor([&] { return runTool("readlink", {"/proc/" + h->pid() + "/exe"}).output.contains("sleep"); }, 5000));
        const QString veth = QStringLiteral("bvd") + address.section(QLatin1Char('.'), 3);
        ASSERT_EQ(ip({"link", "add", veth, "type", "veth", "peer", "name", "eth0", "netns", h->pid()}).code, 0);
        ASSERT_EQ(ip({"link", "set", veth, "master", kBridge, "up"}).code, 0);
        const Result inside = runTool(QStringLiteral("nsenter"),
                                      h->inside({QStringLiteral("sh"), QStringLiteral("-ec"),
                                                 QStringLiteral("ip link set lo up; ip link set eth0 up multicast on; "
                                                                "ip addr add %1/24 dev eth0; ip route add 224.0.0.0/4 dev eth0")
                                                     .arg(address)}));
        ASSERT_EQ(inside.code, 0) << inside.output.toStdString();
        m_hosts.push_back(std::move(h));
    }

    QProcess* launch(const QString& program, const QStringList& args, const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->start(program, args);
        EXPECT_TRUE(p->waitForStarted(5000)) << program.toStdString();
        m_processes.push_back(std::move(p));
        return m_processes.back().get();
    }

    // A stand-in printer port: the project's printer simulator on that host.
    void listen(const char* address, int port)
    {
        const QString out = m_dir.filePath(QStringLiteral("jobs-%1-%2").arg(QString::fromLatin1(address)).arg(port));
        QDir().mkpath(out);
        QProcess* p = launch(QStringLiteral("nsenter"), host(QString::fromLatin1(address))
                                                            .inside({testutil::binDir() + QStringLiteral("/brevindo-printer-sim"), "--host",
                                                                     QString::fromLatin1(address), "--port", QString::number(port), "--out", out}));
        QByteArray said;
        ASSERT_TRUE(waitFor([&] { said += p->readAll(); return said.contains("listening on") || p->state() == QProcess::NotRunning; }, 30000));
        ASSERT_TRUE(said.contains("listening on")) << said.toStdString();
    }

    // A stand-in field printer (field_printer.py) on that host.
    void fieldPrinter(const char* address, const QStringList& options)
    {
        QProcess* p = launch(QStringLiteral("nsenter"),
                             host(QString::fromLatin1(address))
                                 .inside(QStringList{QStringLiteral("python3"), QStringLiteral(BREVINDO_SOURCE_DIR "/tests/support/field_printer.py"),
                                                     QStringLiteral("--host"), QString::fromLatin1(address)}
                                         + options));
        QByteArray said;
        ASSERT_TRUE(waitFor([&] { said += p->readAll(); return said.contains("listening") || p->state() == QProcess::NotRunning; }, 30000));
        ASSERT_TRUE(said.contains("listening")) << said.toStdString();
    }

    // A raw-printing service announced from that host by a real avahi-daemon.
    void announce(const char* address, const QString& instance, int port)
    {
        const QString busPath = m_dir.filePath(QStringLiteral("bus"));
        QFile dbus(m_dir.filePath(QStringLiteral("dbus.conf")));
        ASSERT_TRUE(dbus.open(QIODevice::WriteOnly));
        dbus.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                                  "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                  "<busconfig>\n  <type>system</type>\n  <listen>unix:path=%1</listen>\n  <auth>EXTERNAL</auth>\n"
                                  "  <policy context=\"default\">\n    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                                  "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n  </policy>\n</busconfig>\n")
                       .arg(busPath)
                       .toUtf8());
        dbus.close();
        QFile avahi(m_dir.filePath(QStringLiteral("avahi.conf")));
        ASSERT_TRUE(avahi.open(QIODevice::WriteOnly));
        avahi.write("[server]\nhost-name=bvprinter21\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\nallow-interfaces=eth0\n"
                    "[wide-area]\nenable-wide-area=no\n[publish]\npublish-hinfo=no\npublish-workstation=no\n");
        avahi.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), QStringLiteral("unix:path=") + busPath);

        QProcess* bus = launch(QStringLiteral("dbus-daemon"),
                               {QStringLiteral("--config-file=") + dbus.fileName(), QStringLiteral("--nofork"), QStringLiteral("--nopidfile")}, env);
        ASSERT_TRUE(waitFor([&] { return QFile::exists(busPath) || bus->state() == QProcess::NotRunning; }, 10000));
        // avahi-daemon writes under /run/avahi-daemon: a private /run for it.
        QProcess* daemon = launch(QStringLiteral("nsenter"),
                                  host(QString::fromLatin1(address))
                                      .inside({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                               "mount -t tmpfs -o mode=0755 brevindo-avahi /run && mkdir -p /run/avahi-daemon && "
                                               "exec avahi-daemon -f \"$0\" --no-chroot --no-drop-root --no-rlimits",
                                               avahi.fileName()}),
                                  env);
        QByteArray log;
        ASSERT_TRUE(waitFor([&] { log += daemon->readAll(); return log.contains("Server startup complete") || daemon->state() == QProcess::NotRunning; },
                            15000));
        ASSERT_TRUE(log.contains("Server startup complete")) << log.toStdString();
        QProcess* publisher = launch(QStringLiteral("avahi-publish"), {"-s", instance, "_pdl-datastream._tcp", QString::number(port)}, env);
        QByteArray published;
        ASSERT_TRUE(waitFor([&] { published += publisher->readAll(); return published.contains("Established") || publisher->state() == QProcess::NotRunning; },
                            15000));
        ASSERT_TRUE(published.contains("Established")) << published.toStdString();
    }

    Result brevindo(const QStringList& args, const QString& appData)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APPDATA"), appData);
        return runTool(QStringLiteral("nsenter"), host("10.78.0.10").inside(QStringList{testutil::binDir() + QStringLiteral("/brevindo")} + args), env);
    }

    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<Host>> m_hosts;
    std::vector<std::unique_ptr<QProcess>> m_processes;
    bool m_bridgeMade = false;
};

ojson networkList(const Result& found)
{
    const QString json = found.output.section(QStringLiteral("\n--- stderr ---\n"), 0, 0);
    const ojson doc = ojson::parse(json.toStdString(), nullptr, false);
    return doc.is_object() && doc.contains("network") ? doc["network"] : ojson();
}

const ojson* withAddress(const ojson& list, const char* address)
{
    for (const ojson& p : list)
        if (p["address"] == address)
            return &p;
    return nullptr;
}

TEST_F(NetworkDiscoveryE2E, FindsFieldPrintersByTheirPrintingPortsNamedByThemselvesOnceEach)
{
    QTemporaryDir appData;
    // Saved before: one on a host the sweep finds (not listed twice), one elsewhere.
    const QString saved = QStringLiteral(
        R"([{"name":"Balcão","address":"10.78.0.22:9100","type":"network","model":"ZD421","isThermal":true,"brand":"Zebra","imageUrl":null,"language":null},)"
        R"({"name":"Depósito","address":"10.78.0.99:9100","type":"network","model":"ZT230","isThermal":true,"brand":"Zebra","imageUrl":null,"language":null}])");
    const Result set = brevindo({"settings", "set", "saved_printers", saved, "--text"}, appData.path());
    ASSERT_EQ(set.code, 0) << set.output.toStdString();

    QElapsedTimer timer;
    timer.start();
    const Result found = brevindo({"printers", "discover", "--network", "--json"}, appData.path());
    const qint64 elapsed = timer.elapsed();
    ASSERT_EQ(found.code, 0) << found.output.toStdString();
    std::cout << "[measure] discover --network took " << elapsed << " ms" << std::endl;

    const QString console = found.output.section(QStringLiteral("\n--- stderr ---\n"), 1);
    const ojson list = networkList(found);
    ASSERT_TRUE(list.is_array()) << found.output.toStdString();
    QStringList addresses;
    for (const ojson& p : list)
        addresses << QString::fromStdString(p["address"].get<std::string>());
    // The announced printer first, then the sweep in address order, then the saved one not found.
    EXPECT_EQ(addresses, (QStringList{"10.78.0.21", "10.78.0.22", "10.78.0.23", "10.78.0.25", "10.78.0.99:9100"})) << found.output.toStdString();

    struct Expected {
        const char* address;
        const char* name;
        const char* model;
        ojson brand;
        ojson language;
        bool thermal;
    };
    const Expected cases[] = {
        // Announced: its instance name; the simulator tells no model.
        {"10.78.0.21", "Zebra ZD220 Expedição", "Network Printer", "Zebra", "ZPL/EPL", true},
        // SNMP: the configured name and the print engine's description; the catalog knows it.
        {"10.78.0.22", "Expedição Doca 3", "ZTC ZD421-203dpi ZPL", "Zebra", "ZPL/EPL", true},
        // No SNMP: the model from "~HI", named after it and its address.
        {"10.78.0.23", "ZD230-203dpi (10.78.0.23)", "ZD230-203dpi", "Zebra", "ZPL/EPL", true},
        // IPP only: a printer, not a label printer, that nothing identifies.
        {"10.78.0.25", "Impressora de Rede (10.78.0.25)", "SNMP Printer", nullptr, nullptr, false},
    };
    for (const Expected& c : cases) {
        SCOPED_TRACE(c.address);
        const ojson* p = withAddress(list, c.address);
        ASSERT_TRUE(p) << found.output.toStdString();
        EXPECT_EQ((*p)["name"], c.name);
        EXPECT_EQ((*p)["model"], c.model);
        EXPECT_EQ((*p)["brand"], c.brand);
        EXPECT_EQ((*p)["language"], c.language);
        EXPECT_EQ((*p)["isThermal"], c.thermal);
    }
    EXPECT_EQ(list.back()["name"], "Depósito");

    for (const char* line : {"Iniciando descoberta mDNS de impressoras...", "Impressora mDNS encontrada: ", "Iniciando scan SNMP na rede local...",
                             "Impressora em 10.78.0.22:9100 responde - provavelmente térmica",
                             "Impressora em 10.78.0.25:631 responde - impressora não térmica",
                             "SNMP em 10.78.0.22: nome=Expedição Doca 3 modelo=ZTC ZD421-203dpi ZPL",
                             "~HI em 10.78.0.23: modelo=ZD230-203dpi firmware=V84.20.18Z dpi=203", "Impressora SNMP encontrada: ",
                             "Scan SNMP concluído. 4 impressoras encontradas.", "SNMP check failed for 10.78.0.30: Connection timeout"})
        EXPECT_TRUE(console.contains(QString::fromUtf8(line))) << line << "\n" << console.toStdString();
    // The web-only host and the one with TCP 161 alone are no printers.
    EXPECT_TRUE(console.contains(QStringLiteral("SNMP check failed for 10.78.0.24:")));
    EXPECT_TRUE(console.contains(QStringLiteral("SNMP check failed for 10.78.0.26:")));
    // Silent hosts, the mDNS wait and the identification questions all fit in this.
    EXPECT_LT(elapsed, 15000);
}

TEST_F(NetworkDiscoveryE2E, DISABLED_SnmpCommunityComesFromTheSettings)
{
    QTemporaryDir appData;
    ASSERT_EQ(brevindo({"settings", "set", "snmp_community", "etiquetas", "--text"}, appData.path()).code, 0);
    const Result found = brevindo({"printers", "discover", "--network", "--json"}, appData.path());
    ASSERT_EQ(found.code, 0) << found.output.toStdString();
    // The agent drops questions with another community: the printer is still found by its
    // port, unnamed (it answers no "~HI" either).
    const ojson* p = withAddress(networkList(found), "10.78.0.22");
    ASSERT_TRUE(p) << found.output.toStdString();
    EXPECT_EQ((*p)["name"], "Impressora de Rede (10.78.0.22)");
    EXPECT_EQ((*p)["isThermal"], true);
}

} // namespace
