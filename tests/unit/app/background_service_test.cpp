// The in-process background server: one server on 9999, a second start does nothing; once
// the operator stopped it, only resume() brings it back.
#include "app/background_service.h"
#include "http/http_api_server.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

TEST(BackgroundServiceManager, StartTwiceStartsOneServer)
{
    QStringList lines;
    BackgroundServiceManager::setPrinter([&lines](const QString& l) { lines << l; });
    auto& manager = BackgroundServiceManager::instance();
    QCoro::waitFor(manager.autoStart());
    ASSERT_TRUE(manager.isRunning());
    ASSERT_NE(manager.server(), nullptr);
    EXPECT_EQ(manager.server()->port(), 9999);
    HttpApiServer* first = manager.server();

    QCoro::waitFor(manager.start());
    QCoro::waitFor(manager.autoStart());
    EXPECT_EQ(manager.server(), first);
    EXPECT_EQ(lines, (QStringList{"Iniciando serviço automaticamente...", "Iniciando background service...",
                                  "Background service iniciado com sucesso na porta 9999", "Serviço já está rodando"}));
    QCoro::waitFor(manager.shutdown());
    BackgroundServiceManager::setPrinter({});
}

TEST(BackgroundServiceManager, StoppedByTheOperatorStaysStoppedUntilResumed)
{
    BackgroundServiceManager::setPrinter([](const QString&) {});
    auto& manager = BackgroundServiceManager::instance();
    const auto answers = [] {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, 9999);
        const bool connected = s.waitForConnected(2000);
        s.abort();
        return connected;
    };
    QCoro::waitFor(manager.resume());
    ASSERT_TRUE(manager.isRunning());
    EXPECT_TRUE(answers());

    QCoro::waitFor(manager.stop());
    EXPECT_FALSE(manager.isRunning());
    EXPECT_EQ(manager.server(), nullptr);
    EXPECT_FALSE(answers());
    // The retry after a failed start-up goes through autoStart(): it must not undo the stop.
    QCoro::waitFor(manager.autoStart());
    EXPECT_FALSE(manager.isRunning());
    EXPECT_FALSE(answers());

    QCoro::waitFor(manager.resume());
    ASSERT_TRUE(manager.isRunning());
    ASSERT_NE(manager.server(), nullptr);
    EXPECT_EQ(manager.server()->port(), 9999);
    EXPECT_TRUE(answers());
    QCoro::waitFor(manager.shutdown());
    EXPECT_FALSE(answers());
    BackgroundServiceManager::setPrinter({});
}
