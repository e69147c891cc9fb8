#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

// A small fixed set of threads for raster work that must not run on the event loop.
// Jobs queue up when every thread is busy, so many simultaneous conversions cannot spawn
// an unbounded number of threads. An exception thrown by a job reaches its future.
class LabelWorkerPool {
public:
    explicit LabelWorkerPool(unsigned threadCount);
    ~LabelWorkerPool();
    LabelWorkerPool(const LabelWorkerPool&) = delete;
    LabelWorkerPool& operator=(const LabelWorkerPool&) = delete;

    // The process-wide pool: as many threads as cores, at least 1 and at most 4.
    static LabelWorkerPool& instance();

    unsigned threadCount() const { return static_cast<unsigned>(m_threads.size()); }

    template <typename F>
    std::future<std::invoke_result_t<F>> submit(F&& job)
    {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
        std::future<R> result = task->get_future();
        enqueue([task] { (*task)(); });
        return result;
    }

private:
    void enqueue(std::function<void()> job);
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};
