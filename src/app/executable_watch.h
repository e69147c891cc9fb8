#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

// Notices that the program's own file was replaced while it runs (an update installed the
// new version over it) and, once the program is idle, asks for a restart: the running
// process still is the old version and would otherwise offer the same update again.
class ExecutableWatch : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool replaced READ replaced NOTIFY executableReplaced)

public:
    // `isIdle` says whether a restart would cut nothing short (no request being answered);
    // it is asked every `interval` once the file changed.
    explicit ExecutableWatch(std::function<bool()> isIdle, std::chrono::milliseconds interval = std::chrono::seconds(10),
                             QObject* parent = nullptr);

    // Remembers the file this process runs from and starts looking. False when the
    // system does not say which file that is.
    bool start();
    // Watches the file now at `path` instead (false when there is none).
    bool watch(const QString& path);
    bool replaced() const { return m_replaced; }
    // The path the program was started from.
    QString path() const { return m_path; }

    // Interval of the checks: BREVINDO_EXE_WATCH_MS in test builds, else `fallback`.
    static std::chrono::milliseconds intervalFromEnvironment(std::chrono::milliseconds fallback);

signals:
    // Once, when a different file took the program's place.
    void executableReplaced();
    // Once, after executableReplaced, as soon as the program is idle.
    void restartWhenIdle();

private:
    void poll();

    std::function<bool()> m_isIdle;
    QTimer m_timer;
    QString m_path;
    quint64 m_device = 0;
    quint64 m_inode = 0;
    bool m_replaced = false;
    bool m_asked = false;
};
