// The in-process background server: one server on 9999, a second start does nothing.
#include "app/background_service.h"
#include "http/http_api_server.h"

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
