#pragma once

#include "cluster/cluster_clock.h"

#include <cstdint>
#include <memory>
#include <vector>

// A clock that only moves when told to. Timers fire inside advance(), in order of their
// due time (ties in the order they were started), with now() set to each due time.
class ManualClusterClock final : public ClusterClock {
public:
    explicit ManualClusterClock(ClusterTime start = ClusterTime(std::chrono::seconds(1'700'000'000)));

    ClusterTime now() const override { return m_now; }
    std::unique_ptr<ClusterTimer> startPeriodic(std::chrono::milliseconds period, std::function<void()> tick) override;
    std::unique_ptr<ClusterTimer> startSingleShot(std::chrono::milliseconds delay, std::function<void()> fire) override;
    QCoro::Task<> sleepFor(std::chrono::milliseconds delay) override;

    // Moves the time forward by `by`, firing every timer that falls due on the way.
    void advance(std::chrono::microseconds by);
    // Number of timers still armed.
    int activeTimers() const;

    struct Entry {
        ClusterTime due;
        std::chrono::microseconds period; // zero: single shot
        std::uint64_t order = 0;
        std::function<void()> callback;
        bool alive = true;
    };

private:
    std::unique_ptr<ClusterTimer> add(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback);

    ClusterTime m_now;
    std::uint64_t m_nextOrder = 0;
    std::vector<std::shared_ptr<Entry>> m_entries;
};
