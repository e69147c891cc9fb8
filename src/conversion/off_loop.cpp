#include "conversion/off_loop.h"

#include <QThreadPool>

namespace offloop::detail {

void startWaiter(std::function<void()> wait)
{
    // Waiters only block on a worker pool that makes progress on its own threads, so they
    // can never hold that pool up; the cap only bounds idle threads.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(32);
        return p;
    }();
    pool->start(std::move(wait));
}

} // namespace offloop::detail
