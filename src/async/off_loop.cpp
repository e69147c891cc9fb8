#include "async/off_loop.h"

#include <QThread>

#include <algorithm>

namespace offloop {

QThreadPool& cpuPool()
{
    // Joined at exit: a conversion still running finishes first.
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(std::clamp(QThread::idealThreadCount(), 1, 4));
        return true;
    }();
    (void)configured;
    return pool;
}

QThreadPool& blockingPool()
{
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(4);
        return p;
    }();
    return *pool;
}

QThreadPool& processWaitPool()
{
    // Each job holds its thread for as long as another process works for it; more than a
    // few at once would only queue for the same few processes. Never torn down: shutdown
    // kills the processes, which ends the waits.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(8);
        return p;
    }();
    return *pool;
}

} // namespace offloop
