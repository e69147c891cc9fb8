#include "cluster/manual_cluster_clock.h"

#include <algorithm>
#include <coroutine>

namespace {

class ManualTimerHandle final : public ClusterTimer {
public:
    explicit ManualTimerHandle(std::weak_ptr<ManualClusterClock::Entry> entry) : m_entry(std::move(entry)) {}
    ~ManualTimerHandle() override
    {
        if (auto e = m_entry.lock())
            e->alive = false;
    }

private:
    std::weak_ptr<ManualClusterClock::Entry> m_entry;
};

struct ManualSleep {
    ManualClusterClock* clock;
    std::chrono::milliseconds delay;
    std::unique_ptr<ClusterTimer> timer;

    bool await_ready() const noexcept { return delay.count() <= 0; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        timer = clock->startSingleShot(delay, [handle] { handle.resume(); });
    }
    void await_resume() noexcept {}
};

} // namespace

ManualClusterClock::ManualClusterClock(ClusterTime start) : m_now(start) {}

std::unique_ptr<ClusterTimer> ManualClusterClock::add(std::chrono::milliseconds interval, bool periodic,
                                                      std::function<void()> callback)
{
    auto entry = std::make_shared<Entry>();
    entry->due = m_now + interval;
    // A zero period would never let the time move on; treat it as one millisecond.
    entry->period = periodic ? std::max<std::chrono::microseconds>(interval, std::chrono::milliseconds(1))
                             : std::chrono::microseconds(0);
    entry->order = m_nextOrder++;
    entry->callback = std::move(callback);
    m_entries.push_back(entry);
    return std::make_unique<ManualTimerHandle>(entry);
}

std::unique_ptr<ClusterTimer> ManualClusterClock::startPeriodic(std::chrono::milliseconds period, std::function<void()> tick)
{
    return add(period, true, std::move(tick));
}

std::unique_ptr<ClusterTimer> ManualClusterClock::startSingleShot(std::chrono::milliseconds delay, std::function<void()> fire)
{
    return add(delay, false, std::move(fire));
}

QCoro::Task<> ManualClusterClock::sleepFor(std::chrono::milliseconds delay)
{
    co_await ManualSleep{this, delay, nullptr};
}

void ManualClusterClock::advance(std::chrono::microseconds by)
{
    const ClusterTime target = m_now + by;
    for (;;) {
        std::erase_if(m_entries, [](const std::shared_ptr<Entry>& e) { return !e->alive; });
        std::shared_ptr<Entry> next;
        for (const auto& e : m_entries) {
            if (e->due > target)
                continue;
            if (!next || e->due < next->due || (e->due == next->due && e->order < next->order))
                next = e;
        }
        if (!next)
            break;
        m_now = next->due;
        if (next->period.count() > 0) {
            next->due += next->period;
        } else {
            next->alive = false;
        }
        auto callback = next->callback; // the callback may cancel its own timer
        callback();
    }
    m_now = target;
}

int ManualClusterClock::activeTimers() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& e) { return e->alive; }));
}
