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

} // namespace offloop
