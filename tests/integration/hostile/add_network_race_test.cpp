// Many `brevindo printers add-network` commands at the same moment, as a set-up script
// running them in parallel would: every printer that was reported added is kept.
#include "support/agent_process.h"
#include "support/test_util.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <iostream>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listening socket on every 127.x address at one port. The kernel completes the
// connection tests on its own (a deep backlog, nothing accepted), so the printers need no
// event loop here while the commands run.
class Listener {
public:
    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Every address: the commands reach it on 127.0.x.y, all of which are loopback.
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1024) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    quint16 port = 0;
};

} // namespace

TEST(AddNetworkRace, FortyPairsAtOnceKeepAllEightyPrinters)
{
    Listener printers;
    ASSERT_NE(printers.port, 0);
    QTemporaryDir appData;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), appData.path());

    std::vector<std::unique_ptr<QProcess>> commands;
    std::set<std::string> expected;
    for (int pair = 0; pair < 40; ++pair) {
        for (int member = 0; member < 2; ++member) {
            const int n = 2 + pair * 2 + member;
            const QString ip = QStringLiteral("127.0.%1.%2").arg(n / 200).arg(1 + n % 200);
            expected.insert((ip + QLatin1Char(':') + QString::number(printers.port)).toStdString());
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(env);
            p->start(testutil::binDir() + QStringLiteral("/brevindo"),
                     {QStringLiteral("printers"), QStringLiteral("add-network"), ip, QString::number(printers.port),
                      QStringLiteral("--name"), QStringLiteral("Etiquetas %1").arg(n)});
            commands.push_back(std::move(p));
        }
    }
    ASSERT_EQ(expected.size(), 80u);
    // A command that could not even finish its connection test (the machine starved it of
    // time past the 2 s limit) said so and stored nothing; it is run once more on its own.
    // What matters is that no command that reported success lost its printer.
    int succeeded = 0;
    QList<QStringList> retry;
    for (auto& p : commands) {
        ASSERT_TRUE(p->waitForFinished(240000));
        if (p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0) {
            ++succeeded;
            continue;
        }
        const QString error = QString::fromUtf8(p->readAllStandardError());
        EXPECT_TRUE(error.contains(QStringLiteral("Não foi possível conectar"))) << error.toStdString();
        retry.append(p->arguments());
    }
    std::cout << succeeded << " of 80 commands succeeded at once; " << retry.size() << " retried" << std::endl;
    EXPECT_GE(succeeded, 60);
    for (const QStringList& args : retry)
        EXPECT_EQ(testutil::runBrevindo(args, appData.path()).exitCode, 0);

    const auto listed = testutil::runBrevindo({"printers", "list", "--json"}, appData.path());
    ASSERT_EQ(listed.exitCode, 0) << listed.err.toStdString();
    const auto doc = nlohmann::json::parse(listed.out.toStdString());
    std::set<std::string> kept;
    for (const auto& printer : doc["savedPrinters"])
        kept.insert(printer["address"].get<std::string>());
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(doc["savedPrinters"].size(), 80u);
}
