#pragma once

#include "ui/ui_clock.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class SettingsStore;

// The password in front of the Advanced settings screen. Each time the screen opens it
// starts closed and reads the store: no password yet → the operator chooses one (typed
// twice); a stored hash → the operator types it; a stored value that is not a hash → the
// screen stays closed and says how to set a new one. Hashing runs on a worker thread, so
// the window keeps drawing while PBKDF2 works. After each wrong password the next attempt
// waits a little longer (1 s, 2 s, 4 s … up to 30 s); a right one resets the series.
class AdvancedSettingsGate : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The password gate is reached through AppContext.advancedGate")
    // "choose" (no password yet), "locked", "open", or "refused" (stored value unusable).
    Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
    // A password is being hashed or checked.
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // Whole seconds until the next attempt is taken; 0 when it is taken now.
    Q_PROPERTY(int waitSeconds READ waitSeconds NOTIFY waitChanged)
    // Why the last action did not open the screen; empty when there is nothing to say.
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
public:
    static constexpr qint64 firstDelayMs = 1000;
    static constexpr qint64 maxDelayMs = 30000;
    // The wait after the n-th wrong password in a row (n ≥ 1).
    static qint64 retryDelayMs(int failures);

    // The program's gate: the process's settings store and the event loop's timers.
    explicit AdvancedSettingsGate(QObject* parent = nullptr);
    AdvancedSettingsGate(SettingsStore& store, UiClock& clock, QObject* parent = nullptr);
    ~AdvancedSettingsGate() override;

    // Work factor of the hashes this gate writes (tests lower it); stored hashes are
    // always checked with their own count.
    void setHashIterations(int iterations) { m_iterations = iterations; }

    // The screen was opened: closed again, the store read anew, the last message cleared.
    Q_INVOKABLE void begin();
    // The screen went away: closed, and a check still running is forgotten.
    Q_INVOKABLE void end();
    // Checks a typed password. False when it was not taken (no password to compare with,
    // busy, or still waiting after a wrong one).
    Q_INVOKABLE bool submit(const QString& password);
    // Chooses the first password. False when refused (too short, the two differ, busy,
    // or a password exists already).
    Q_INVOKABLE bool choose(const QString& password, const QString& confirmation);

    QString mode() const { return m_mode; }
    bool busy() const { return m_busy; }
    int waitSeconds() const { return m_waitSeconds; }
    QString message() const { return m_message; }
    int failures() const { return m_failures; }

signals:
    void modeChanged();
    void busyChanged();
    void waitChanged();
    void messageChanged();
    // A wrong password was typed (the view clears the field and tells the operator).
    void wrongPassword();
    // The screen may be shown.
    void opened();

private:
    void setMode(const QString& mode);
    void setBusy(bool busy);
    void setMessage(const QString& message);
    void readStore();
    void tick();
    void checked(int result);
    void saved(bool ok, const QString& hash);

    SettingsStore& m_store;
    UiClock& m_clock;
    int m_iterations;
    QString m_mode = QStringLiteral("locked");
    bool m_busy = false;
    int m_waitSeconds = 0;
    QString m_message;
    int m_failures = 0;
    qint64 m_retryAt = 0;
    UiClock::TimerId m_tickTimer = 0;
    // Bumped by begin()/end(), so the answer of a check started for an earlier opening
    // of the screen is dropped.
    quint64 m_generation = 0;
};
