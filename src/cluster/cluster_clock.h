#pragma once

#include <QtGlobal>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

// Wall-clock instant as the cluster sees it (peer ages, heartbeats, lease identifiers).
using ClusterTime = std::chrono::system_clock::time_point;

// A whole number from 0 up to, but not including, `bound` (bound > 0).
using RandomSource = std::function<quint32(quint32 bound)>;
RandomSource defaultRandomSource();

// A running timer; destroying the handle cancels it.
class ClusterTimer {
public:
    virtual ~ClusterTimer() = default;
};

// Time and timers behind the cluster's periodic work. The program uses the system clock
// on the event loop; tests drive a manual clock so that 12-second purges and 30-second
// evaluations happen without waiting.
class ClusterClock {
public:
    virtual ~ClusterClock() = default;

    virtual ClusterTime now() const = 0;
    // Calls `tick` every `period` until the returned handle is destroyed.
    virtual std::unique_ptr<ClusterTimer> startPeriodic(std::chrono::milliseconds period, std::function<void()> tick) = 0;
    // Calls `fire` once after `delay` unless the returned handle is destroyed first.
    virtual std::unique_ptr<ClusterTimer> startSingleShot(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    // Completes after `delay` of this clock's time.
    virtual QCoro::Task<> sleepFor(std::chrono::milliseconds delay) = 0;

    // The process-wide clock backed by the system time and Qt timers.
    static ClusterClock& system();
};

// Milliseconds since the epoch of an instant.
qint64 clusterMillisSinceEpoch(ClusterTime time);
