#include "logging/crash_guard.h"

#include "logging/app_logger.h"
#include "logging/exception_text.h"

#include <exception>

namespace {

CrashGuard::Handler& zoneHandler()
{
    static CrashGuard::Handler handler;
    return handler;
}

QCoro::Task<void> runReporting(QCoro::Task<void> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        const QString text = exceptionText(std::current_exception(), QStringLiteral("unknown exception"));
        CrashGuard::reportUncaught(what.isEmpty() ? text : what + QStringLiteral(": ") + text);
    }
}

} // namespace

void CrashGuard::setZoneHandler(Handler handler)
{
    zoneHandler() = std::move(handler);
}

void CrashGuard::reportUncaught(const QString& error, const QString& stackTrace)
{
    try {
        AppLogger::e(QStringLiteral("Erro não tratado na zona"), error, QStringLiteral("crash"),
                     stackTrace.isEmpty() ? std::nullopt : std::optional<QString>(stackTrace));
        if (zoneHandler())
            zoneHandler()(error, stackTrace);
    } catch (...) {
        // Reporting must never become a second failure.
    }
}

void CrashGuard::detach(QCoro::Task<void>&& task, const QString& what)
{
    // The wrapper coroutine starts eagerly and frees itself when done.
    [[maybe_unused]] auto running = runReporting(std::move(task), what);
}

void CrashGuard::guard(const std::function<void()>& fn, const QString& what)
{
    try {
        fn();
    } catch (...) {
        const QString text = exceptionText(std::current_exception(), QStringLiteral("unknown exception"));
        reportUncaught(what.isEmpty() ? text : what + QStringLiteral(": ") + text);
    }
}
