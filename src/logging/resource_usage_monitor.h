#pragma once

#include <QString>

#include <chrono>
#include <functional>

// Samples the process's resident memory every 10 seconds into the resource log,
// labelled with the screen the operator is on.
class ResourceUsageMonitor {
public:
    // Returns the current screen label; an empty text counts as none ("unknown").
    using LabelProvider = std::function<QString()>;

    // Opens the resource log and starts the periodic timer; the first line is written one
    // interval after start. Does nothing while a timer already runs. Needs the event loop's
    // thread (a QCoreApplication).
    static void start(LabelProvider labelProvider = {});
    // Stops the timer and closes the resource log.
    static void stop();
    static bool isRunning();

    // One sample now, as a tick would write it.
    static void sampleNow();
    // Resident set size of this process in bytes; -1 when it cannot be read.
    static qint64 currentResidentBytes();

    static std::chrono::milliseconds interval();
    // Tests: a shorter interval for the next start(); zero restores 10 seconds.
    static void setIntervalForTests(std::chrono::milliseconds interval);
};
