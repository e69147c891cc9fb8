#pragma once

#include "label/label_worker_pool.h"

#include <QFuture>
#include <QPromise>

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

// Raster work leaves the event loop: these helpers run a job on a worker thread and hand
// back a QFuture that a coroutine can co_await. An exception thrown by the job is re-raised,
// unchanged, where the future is awaited.
namespace offloop {

// Runs `job` on the label worker pool (a few threads shared by every conversion, so many
// simultaneous requests queue instead of spawning threads). The job must own everything it
// touches: capture copies, never references to the caller's state.
template <typename F>
QFuture<std::invoke_result_t<F>> run(F job)
{
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "offloop::run needs a job that returns a value");
    auto promise = std::make_shared<QPromise<R>>();
    QFuture<R> future = promise->future();
    promise->start();
    LabelWorkerPool::instance().submit([promise, job = std::move(job)]() mutable {
        try {
            promise->addResult(job());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// Waits for `future` (from ZplGfa::encodeAsync and the like) on a thread of a small waiter
// pool and delivers its value or exception through a QFuture, so the event loop never blocks.
template <typename T>
QFuture<T> fromStdFuture(std::future<T> future);

namespace detail {
void startWaiter(std::function<void()> wait);
}

template <typename T>
QFuture<T> fromStdFuture(std::future<T> future)
{
    auto promise = std::make_shared<QPromise<T>>();
    auto source = std::make_shared<std::future<T>>(std::move(future));
    QFuture<T> result = promise->future();
    promise->start();
    detail::startWaiter([promise, source] {
        try {
            promise->addResult(source->get());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return result;
}

} // namespace offloop
