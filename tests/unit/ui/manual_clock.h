#pragma once

#include "ui/ui_clock.h"

#include <functional>
#include <map>
#include <utility>

// A clock that moves only when the test says so; due callbacks run in time order, each
// with the clock set to its due time.
class ManualClock final : public UiClock {
public:
    qint64 nowMs() const override { return m_now; }
    TimerId schedule(qint64 delayMs, std::function<void()> callback) override
    {
        const TimerId id = ++m_next;
        m_pending.emplace(id, Entry{m_now + std::max<qint64>(0, delayMs), std::move(callback)});
        return id;
    }
    void cancel(TimerId id) override { m_pending.erase(id); }

    void advance(qint64 ms)
    {
        const qint64 target = m_now + ms;
        for (;;) {
            auto next = m_pending.end();
            for (auto it = m_pending.begin(); it != m_pending.end(); ++it)
                if (it->second.due <= target && (next == m_pending.end() || it->second.due < next->second.due))
                    next = it;
            if (next == m_pending.end())
                break;
            m_now = next->second.due;
            auto callback = std::move(next->second.callback);
            m_pending.erase(next);
            callback();
        }
        m_now = target;
    }
    // Delays of the callbacks still pending, from now.
    std::size_t pendingCount() const { return m_pending.size(); }

private:
    struct Entry {
        qint64 due;
        std::function<void()> callback;
    };
    qint64 m_now = 0;
    TimerId m_next = 0;
    std::map<TimerId, Entry> m_pending;
};
