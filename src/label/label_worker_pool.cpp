#include "label/label_worker_pool.h"

#include <algorithm>

LabelWorkerPool::LabelWorkerPool(unsigned threadCount)
{
    threadCount = std::max(1u, threadCount);
    threads_.reserve(threadCount);
    for (unsigned i = 0; i < threadCount; ++i)
        threads_.emplace_back([this] { run(); });
}

LabelWorkerPool::~LabelWorkerPool()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

LabelWorkerPool& LabelWorkerPool::instance()
{
    static LabelWorkerPool pool(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    return pool;
}

void LabelWorkerPool::enqueue(std::function<void()> job)
{
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void LabelWorkerPool::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Queued jobs still run on shutdown so that no caller waits on a future forever.
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}
