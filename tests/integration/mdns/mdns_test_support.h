#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QString>
#include <QTimer>

#include <functional>

namespace mdnstest {

// Runs the event loop until `done` holds or `timeoutMs` passes; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Runs the event loop for `ms`.
inline void spin(int ms)
{
    waitUntil([] { return false; }, ms);
}

// A short random tag that keeps the names of one run apart from any other.
inline QString tag()
{
    return QString::number(QRandomGenerator::global()->bounded(100000, 999999));
}

} // namespace mdnstest
