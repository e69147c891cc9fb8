#include "settings/settings_watcher.h"

#include "settings/settings_store.h"

SettingsWatcher::SettingsWatcher(std::chrono::milliseconds interval, QObject* parent)
    : QObject(parent)
{
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &SettingsWatcher::check);
}

void SettingsWatcher::start()
{
    // The counter only means something relative to an earlier reading on the same
    // connection: take the baseline now.
    m_lastCounter = SettingsStore::instance().externalChangeCounter();
    m_timer.start();
}

void SettingsWatcher::stop()
{
    m_timer.stop();
}

void SettingsWatcher::check()
{
    const std::optional<qint64> counter = SettingsStore::instance().externalChangeCounter();
    if (!counter || counter == m_lastCounter)
        return;
    const bool first = !m_lastCounter.has_value();
    m_lastCounter = counter;
    if (!first)
        emit changedElsewhere();
}
