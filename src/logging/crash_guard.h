#pragma once

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>

// Last line of defence for failures nobody awaited: detached coroutines, timer slots,
// Qt event handlers. Everything that escapes ends up in reportUncaught(), which logs it
// (category "crash") and runs the process's clean-up hook; the program keeps running.
class CrashGuard {
public:
    using Handler = std::function<void(const QString& error, const QString& stackTrace)>;

    // Replaces the handler run after the failure was logged (start-up installs one that
    // stops the resource monitor and disposes the log).
    static void setZoneHandler(Handler handler);
    static void reportUncaught(const QString& error, const QString& stackTrace = {});

    // Runs `task` to completion without the caller awaiting it; an exception escaping
    // the task is reported instead of vanishing with the coroutine frame.
    static void detach(QCoro::Task<void>&& task, const QString& what = {});
    // Runs `fn` and reports anything it throws. For timer slots and callbacks.
    static void guard(const std::function<void()>& fn, const QString& what = {});
};
