#pragma once

#include "ui/ui_clock.h"
#include "updates/update_types.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class AutoUpdater;

// The update banner over the bottom edge of the window: the updater's current progress
// event, or nothing. A burst of download events updates it at most twice a second; a
// completed banner leaves after 5 s and an error banner after 8 s, unless a newer event
// replaced it first.
class UpdateBanner : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The update banner is reached through AppContext.updateBanner")
    Q_PROPERTY(bool visible READ visible NOTIFY changed)
    Q_PROPERTY(QString kind READ kind NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)
    Q_PROPERTY(double fraction READ fraction NOTIFY changed)
    Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
    Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY changed)
public:
    // updater: whose progress to follow (nullptr: none, events come through accept()).
    explicit UpdateBanner(AutoUpdater* updater, UiClock& clock = UiClock::system(), QObject* parent = nullptr);
    ~UpdateBanner() override;

    static constexpr qint64 throttleMs = 500;
    static constexpr qint64 completedMs = 5000;
    static constexpr qint64 errorMs = 8000;

    // One progress event, as the updater publishes it.
    void accept(const UpdateProgress& progress);
    // The frame went away: pending clear-outs do nothing more.
    void unmount() { m_mounted = false; }

    bool visible() const { return m_current.has_value(); }
    QString kind() const;
    QString title() const;
    QString message() const { return m_current ? m_current->message : QString(); }
    double fraction() const { return m_current ? qBound(0.0, m_current->progress, 1.0) : 0.0; }
    // fraction × 100, truncated, followed by "%".
    QString percentText() const;
    bool showsProgress() const;

signals:
    void changed();

private:
    void _clear();

    UiClock& m_clock;
    std::optional<UpdateProgress> m_current;
    std::optional<qint64> m_lastAccepted;
    UiClock::TimerId m_clearTimer = 0;
    bool m_mounted = true;
};
