// Failures nobody awaited are logged in category "crash" and the clean-up hook runs.
#include "logging/app_logger.h"
#include "logging/crash_guard.h"

#include <QFile>
#include <QThread>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <gtest/gtest.h>

namespace {

QString readLog()
{
    AppLogger::flush();
    QFile f(AppLogger::currentFilePath());
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QCoro::Task<void> failLater()
{
    QTimer t;
    t.setSingleShot(true);
    t.start(10);
    co_await t;
    throw std::runtime_error("falha depois de esperar");
}

struct CrashGuardTest : ::testing::Test {
    void SetUp() override
    {
        AppLogger::resetForTests();
        AppLogger::initFileLogging();
        handled.clear();
        CrashGuard::setZoneHandler([this](const QString& error, const QString&) { handled << error; });
    }
    void TearDown() override { CrashGuard::setZoneHandler({}); }
    QStringList handled;
};

} // namespace

TEST_F(CrashGuardTest, DetachedCoroutineFailureIsLoggedAndHandled)
{
    CrashGuard::detach(failLater(), QStringLiteral("tarefa"));
    for (int i = 0; i < 200 && handled.isEmpty(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    ASSERT_EQ(handled.size(), 1);
    EXPECT_EQ(handled.first(), "tarefa: falha depois de esperar");
    EXPECT_TRUE(readLog().contains(QStringLiteral("[ERROR][crash] Erro não tratado na zona :: tarefa: falha depois de esperar")));
}

TEST_F(CrashGuardTest, GuardedCallbackFailureDoesNotEscape)
{
    EXPECT_NO_THROW(CrashGuard::guard([] { throw std::logic_error("no timer"); }, QStringLiteral("timer")));
    ASSERT_EQ(handled.size(), 1);
    EXPECT_EQ(handled.first(), "timer: no timer");
}

TEST_F(CrashGuardTest, AFailingCleanUpHookIsSwallowed)
{
    CrashGuard::setZoneHandler([](const QString&, const QString&) { throw std::runtime_error("hook"); });
    EXPECT_NO_THROW(CrashGuard::reportUncaught(QStringLiteral("x")));
    EXPECT_TRUE(readLog().contains(QStringLiteral("Erro não tratado na zona :: x")));
}
