#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <type_traits>
#include <utility>

// The one way work leaves the event loop: a job runs on a worker thread of a bounded pool
// and the coroutine that started it awaits the returned QFuture (`co_await`). Whatever the
// job throws is re-raised, unchanged, where the future is awaited, so ConversionError and
// friends reach the handler that answers the client.
//
// The job runs on another thread: it must own everything it touches (capture copies, never
// references to the caller's state or to objects that live on the event loop).
namespace offloop {

// CPU-heavy work (decoding, rendering, encoding): as many threads as cores, at least 1 and
// at most 4, so many simultaneous conversions queue instead of spawning threads.
QThreadPool& cpuPool();
// Calls that may block on the outside world (a write to a printer that stops taking data):
// a few threads of their own, so a stalled device never holds up a conversion. Never torn
// down: a job still blocked at exit must not hold up the exit.
QThreadPool& blockingPool();
// Jobs that spend their time waiting for another process (a PDF worker rendering a page,
// up to its deadline): a pool of their own, so they never hold up the conversions on the
// CPU pool nor a printer write on the blocking one.
QThreadPool& processWaitPool();

template <typename F>
QFuture<std::invoke_result_t<F>> runOn(QThreadPool& pool, F job)
{
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "offloop jobs return a value");
    return QtConcurrent::run(&pool, [job = std::move(job)](QPromise<R>& promise) mutable {
        try {
            promise.addResult(job());
        } catch (...) {
            // QtConcurrent would wrap anything that is not a QException; the promise keeps it as is.
            promise.setException(std::current_exception());
        }
    });
}

template <typename F>
QFuture<std::invoke_result_t<F>> run(F job)
{
    return runOn(cpuPool(), std::move(job));
}

template <typename F>
QFuture<std::invoke_result_t<F>> runBlocking(F job)
{
    return runOn(blockingPool(), std::move(job));
}

template <typename F>
QFuture<std::invoke_result_t<F>> runWaiting(F job)
{
    return runOn(processWaitPool(), std::move(job));
}

} // namespace offloop
