#pragma once

#include <QtGlobal>

#include <functional>

// Time as the screen controllers see it: the current time and one-shot callbacks. The
// program uses the event loop's timers; tests drive a manual clock and move time by hand,
// so retry series and periodic checks are checked without waiting.
class UiClock {
public:
    using TimerId = quint64;
    virtual ~UiClock() = default;
    // Milliseconds on a monotonic scale.
    virtual qint64 nowMs() const = 0;
    // Runs `callback` once, `delayMs` from now, on the event loop. Never 0.
    virtual TimerId schedule(qint64 delayMs, std::function<void()> callback) = 0;
    // Forgets a pending callback; unknown or already fired ids are ignored.
    virtual void cancel(TimerId id) = 0;

    // The event loop's timers and a monotonic clock; lives as long as the process.
    static UiClock& system();
};
