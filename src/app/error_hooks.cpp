#include "app/error_hooks.h"

#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "logging/resource_usage_monitor.h"

#include <cstdio>
#include <exception>

namespace {

QtMessageHandler g_previousHandler = nullptr;
thread_local bool g_inHook = false;

void frameworkHook(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if ((type == QtCriticalMsg || type == QtFatalMsg) && !g_inHook) {
        g_inHook = true;
        AppLogger::e(QStringLiteral("Erro do framework capturado"), message, QStringLiteral("crash"),
                     context.function ? std::optional<QString>(QString::fromUtf8(context.function)) : std::nullopt);
        g_inHook = false;
        if (type == QtFatalMsg)
            std::fflush(nullptr); // the process ends next; the console copy goes out first
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

[[noreturn]] void platformHook()
{
    const std::exception_ptr ep = std::current_exception();
    const QString what = ep ? exceptionText(ep, QStringLiteral("unknown exception")) : QStringLiteral("terminate");
    AppLogger::e(QStringLiteral("Erro de plataforma não tratado"), what, QStringLiteral("crash"), QStringLiteral("(sem stack trace)"));
    AppLogger::flush();
    std::fflush(nullptr); // the console copy too, when it is buffered
    std::abort();
}

} // namespace

bool GuardedApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QGuiApplication::notify(receiver, event);
    } catch (const std::exception& e) {
        CrashGuard::reportUncaught(exceptionText(e));
    } catch (...) {
        CrashGuard::reportUncaught(QStringLiteral("unknown exception"));
    }
    return false;
}

void installErrorHooks()
{
    g_previousHandler = qInstallMessageHandler(frameworkHook);
    std::set_terminate(platformHook);
    CrashGuard::setZoneHandler([](const QString&, const QString&) {
        try {
            ResourceUsageMonitor::stop();
            AppLogger::dispose();
        } catch (const std::exception& e) {
            ErrorLogger::logError(QStringLiteral("crash"), exceptionText(e),
                                  QStringLiteral("Erro ao finalizar recursos após erro não tratado"), std::nullopt);
        }
    });
}
