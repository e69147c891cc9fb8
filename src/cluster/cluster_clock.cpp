#include "cluster/cluster_clock.h"

#include <QRandomGenerator>
#include <QTimer>

#include <qcoro/qcorotimer.h>

namespace {

class QtClusterTimer final : public ClusterTimer {
public:
    QtClusterTimer(std::chrono::milliseconds interval, bool singleShot, std::function<void()> callback)
    {
        m_timer.setSingleShot(singleShot);
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(interval);
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(callback));
        m_timer.start();
    }

private:
    QTimer m_timer;
};

class SystemClusterClock final : public ClusterClock {
public:
    ClusterTime now() const override { return std::chrono::system_clock::now(); }

    std::unique_ptr<ClusterTimer> startPeriodic(std::chrono::milliseconds period, std::function<void()> tick) override
    {
        return std::make_unique<QtClusterTimer>(period, false, std::move(tick));
    }

    std::unique_ptr<ClusterTimer> startSingleShot(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        return std::make_unique<QtClusterTimer>(delay, true, std::move(fire));
    }

    QCoro::Task<> sleepFor(std::chrono::milliseconds delay) override { co_await QCoro::sleepFor(delay); }
};

} // namespace

RandomSource defaultRandomSource()
{
    return [](quint32 bound) { return bound == 0 ? 0u : QRandomGenerator::global()->bounded(bound); };
}

ClusterClock& ClusterClock::system()
{
    static SystemClusterClock clock;
    return clock;
}

qint64 clusterMillisSinceEpoch(ClusterTime time)
{
    return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}
