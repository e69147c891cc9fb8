#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <optional>

// Notices, cheaply, that another process (the command line) committed a change to the
// settings store: one "PRAGMA data_version" query per tick, on a short timer. This
// process's own writes never trigger it.
class SettingsWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultInterval{1000};

    explicit SettingsWatcher(std::chrono::milliseconds interval = defaultInterval, QObject* parent = nullptr);

    void start();
    void stop();
    bool isRunning() const { return m_timer.isActive(); }
    // One look at the store now; emits changedElsewhere when it changed since the last look.
    void check();

signals:
    void changedElsewhere();

private:
    QTimer m_timer;
    std::optional<qint64> m_lastCounter;
};
