#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

struct sqlite3;

// Notices, cheaply, that the settings file changed: one "PRAGMA data_version" query per
// tick on a connection of its own, on a short timer. The command line writes the same
// file from another process; this is how the running agent hears of it. This process's own
// writes are seen too (they come from another connection); the reaction to a change must
// therefore be cheap when nothing differs from what is in memory.
class SettingsWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultInterval{1000};

    // path: the settings file; empty means the process-wide store's file.
    explicit SettingsWatcher(std::chrono::milliseconds interval = defaultInterval, const QString& path = {}, QObject* parent = nullptr);
    ~SettingsWatcher() override;

    void start();
    void stop();
    bool isRunning() const { return m_timer.isActive(); }
    // One look at the file now; emits changed when a commit happened since the last look.
    void check();

signals:
    void changed();

private:
    std::optional<qint64> _dataVersion();

    QString m_path;
    sqlite3* m_db = nullptr;
    QTimer m_timer;
    std::optional<qint64> m_lastVersion;
};
