#include "logging/log_flush.h"

#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/event_logger.h"
#include "logging/resource_logger.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <cstdio>

namespace logflush {

namespace {

std::atomic<bool> g_armed{false};
std::atomic<bool> g_exitHook{false};

void flushAtExit()
{
    flushAll();
    g_armed = false;
    g_exitHook = false;
}

} // namespace

void lineBuffered()
{
    if (g_armed.exchange(true))
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        g_armed = false;
        return;
    }
    // The timer must live on the application's thread; the line may come from a worker.
    QMetaObject::invokeMethod(
        app,
        [] {
            if (!g_exitHook.exchange(true))
                qAddPostRoutine(flushAtExit);
            QTimer::singleShot(kDelayMs, QCoreApplication::instance(), [] {
                // Disarmed first: a line written while flushing arms the next round.
                g_armed = false;
                flushAll();
            });
        },
        Qt::QueuedConnection);
}

void flushAll()
{
    AppLogger::flush();
    ErrorLogger::flush();
    EventLogger::flush();
    ResourceLogger::flush();
    // The console copy, when it goes to a pipe or a file.
    std::fflush(stdout);
    std::fflush(stderr);
}

} // namespace logflush
