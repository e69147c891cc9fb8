#include "label/label_worker_pool.h"

#include <algorithm>

LabelWorkerPool::LabelWorkerPool(unsigned threadCount)
{
    threadCount = std::max(1u, threadCount);
    m_threads.reserve(threadCount);
    for (unsigned i = 0; i < threadCount; ++i)
        m_threads.emplace_back([this] { run(); });
}

LabelWorkerPool::~LabelWorkerPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads)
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
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void LabelWorkerPool::run()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            // Queued jobs still run on shutdown so that no caller waits on a future forever.
            if (m_queue.empty())
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job();
    }
}
