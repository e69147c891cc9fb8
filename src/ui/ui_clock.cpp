#include "ui/ui_clock.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace {

class SystemClock final : public UiClock {
public:
    SystemClock() { m_elapsed.start(); }

    qint64 nowMs() const override { return m_elapsed.elapsed(); }

    TimerId schedule(qint64 delayMs, std::function<void()> callback) override
    {
        const TimerId id = ++m_next;
        auto* timer = new QTimer(&m_owner);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, &m_owner, [this, id, timer, cb = std::move(callback)] {
            m_timers.remove(id);
            timer->deleteLater();
            cb();
        });
        m_timers.insert(id, timer);
        timer->start(int(std::clamp<qint64>(delayMs, 0, std::numeric_limits<int>::max())));
        return id;
    }

    void cancel(TimerId id) override
    {
        if (QTimer* timer = m_timers.take(id)) {
            timer->stop();
            timer->deleteLater();
        }
    }

private:
    QElapsedTimer m_elapsed;
    QObject m_owner;
    QHash<TimerId, QTimer*> m_timers;
    TimerId m_next = 0;
};

} // namespace

UiClock& UiClock::system()
{
    static SystemClock clock;
    return clock;
}
