/*
 * Implements the password gate's state machine over the settings store's access-password entry and
 * a UiClock. begin() and readStore() set the mode from what is stored. submit() and choose() hand
 * the slow hashing to offLoop, and its answer reaches checked() or saved() only if m_generation
 * has not moved since the call; begin() and end() each bump it. A wrong password sets m_retryAt
 * from retryDelayMs, and tick() counts waitSeconds down using one timer at a time. The set*
 * helpers emit their signal only when the value really changes.
 */
#include "ui/advanced_settings_gate.h"

#include "settings/access_password.h"
#include "settings/settings_store.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>

namespace {

// The four values the mode property takes, compared by setMode and read by QML as the same
// strings.
const QString kChoose = QStringLiteral("choose");
const QString kLocked = QStringLiteral("locked");
const QString kOpen = QStringLiteral("open");
const QString kRefused = QStringLiteral("refused");

// Runs `job` on Qt's worker pool and hands its result to `done` on this object's thread,
// unless `owner` is gone by then.
template <typename R, typename Job, typename Done>
void offLoop(QObject* owner, Job job, Done done)
{
    // The watcher is a child of owner, so destroying the owner deletes it with its connection and
    // done never runs. The connection's context is owner, so done runs on owner's thread although
    // job ran on a pool thread.
    auto* watcher = new QFutureWatcher<R>(owner);
    QObject::connect(watcher, &QFutureWatcher<R>::finished, owner, [watcher, done = std::move(done)]() mutable {
        done(watcher->result());
        watcher->deleteLater();
    });
    // The future is set only after the connection exists, so a job that finishes at once still
    // reaches done.
    watcher->setFuture(QtConcurrent::run(std::move(job)));
}

} // namespace

qint64 AdvancedSettingsGate::retryDelayMs(int failures)
{
    // Zero or negative counts mean no wait.
    if (failures < 1)
        return 0;
    qint64 delay = firstDelayMs;
    // Doubles once for each failure after the first and stops when the cap is reached, so a large
    // count cannot overflow. For example, 6 failures give 1000, 2000, 4000, 8000, 16000, then
    // 32000, which is clamped to 30000.
    for (int i = 1; i < failures && delay < maxDelayMs; ++i)
        delay *= 2;
    return std::min(delay, maxDelayMs);
}

AdvancedSettingsGate::AdvancedSettingsGate(QObject* parent)
    : AdvancedSettingsGate(SettingsStore::instance(), UiClock::system(), parent)
{
}

AdvancedSettingsGate::AdvancedSettingsGate(SettingsStore& store, UiClock& clock, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_clock(clock)
    , m_iterations(access_password::defaultIterations)
{
}

AdvancedSettingsGate::~AdvancedSettingsGate()
{
    // A countdown step may still be scheduled; cancelling it keeps its callback from calling
    // tick() on a destroyed gate.
    if (m_tickTimer)
        m_clock.cancel(m_tickTimer);
}

void AdvancedSettingsGate::begin()
{
    // Bumping the generation makes a check or hash still running for an earlier opening drop its
    // answer.
    ++m_generation;
    setBusy(false);
    setMessage(QString());
    // With a hash stored this also turns an open gate back to locked, so every opening asks again.
    readStore();
}

void AdvancedSettingsGate::end()
{
    ++m_generation;
    setBusy(false);
    setMessage(QString());
    // Only open falls back to locked; choose and refused stay as they are, and a running wait
    // countdown keeps going.
    if (m_mode == kOpen)
        setMode(kLocked);
}

void AdvancedSettingsGate::readStore()
{
    const auto stored = access_password::stored(m_store);
    // Nothing stored: the operator picks the first password.
    if (!stored) {
        setMode(kChoose);
    } else if (!access_password::isHash(*stored)) {
        setMode(kRefused);
        setMessage(QStringLiteral("A senha de acesso salva não é válida. Defina uma nova com \"brevindo settings set-password\"."));
    } else {
        setMode(kLocked);
    }
}

bool AdvancedSettingsGate::submit(const QString& password)
{
    // Rejected without a message; waitSeconds above zero means the delay after the last wrong
    // password has not run out.
    if (m_busy || m_mode != kLocked || m_waitSeconds > 0)
        return false;
    const auto stored = access_password::stored(m_store);
    if (!stored || !access_password::isHash(*stored)) {
        // Changed behind the screen's back (the command line, a cleared store).
        readStore();
        return false;
    }
    setBusy(true);
    // The hash is copied into the job, so the worker compares against the value read here even if
    // the store changes meanwhile. The captured generation ties the answer to this opening of the
    // screen.
    const quint64 generation = m_generation;
    offLoop<int>(
        this, [password, hash = *stored] { return int(access_password::verify(password, hash)); },
        [this, generation](int result) {
            if (generation == m_generation)
                checked(result);
        });
    return true;
}

void AdvancedSettingsGate::checked(int result)
{
    setBusy(false);
    // The worker's int is turned back into access_password::Check.
    switch (access_password::Check(result)) {
    case access_password::Check::Match:
        m_failures = 0;
        setMessage(QString());
        setMode(kOpen);
        emit opened();
        return;
    case access_password::Check::Mismatch: {
        ++m_failures;
        // For example, the third wrong password in a row gives retryAt = now + 4000, and tick()
        // publishes waitSeconds 4.
        m_retryAt = m_clock.nowMs() + retryDelayMs(m_failures);
        setMessage(QStringLiteral("Senha incorreta!"));
        tick();
        emit wrongPassword();
        return;
    }
    case access_password::Check::Refused:
        // The stored value could not be used for checking, so the mode is derived from the store
        // again.
        readStore();
        return;
    }
}

void AdvancedSettingsGate::tick()
{
    // Cancelling first keeps a single timer pending, even when a new wrong password restarts the
    // countdown.
    if (m_tickTimer) {
        m_clock.cancel(m_tickTimer);
        m_tickTimer = 0;
    }
    const qint64 remaining = std::max<qint64>(0, m_retryAt - m_clock.nowMs());
    // Rounds up: 2500 ms left shows 3 s.
    const int seconds = int((remaining + 999) / 1000);
    if (seconds != m_waitSeconds) {
        m_waitSeconds = seconds;
        emit waitChanged();
    }
    if (remaining > 0) {
        // Wakes on the next whole-second boundary. With 2500 ms left the step is 500, which leaves
        // 2000 and shows 2; from then on the step is 1000.
        const qint64 step = remaining % 1000 ? remaining % 1000 : 1000;
        m_tickTimer = m_clock.schedule(step, [this] {
            m_tickTimer = 0;
            tick();
        });
    }
}

bool AdvancedSettingsGate::choose(const QString& password, const QString& confirmation)
{
    if (m_busy || m_mode != kChoose)
        return false;
    // Length is checked before the two entries are compared, so a short pair gets the length
    // message even when the entries differ.
    if (password.size() < access_password::minLength) {
        setMessage(QStringLiteral("A senha precisa ter pelo menos %1 caracteres.").arg(access_password::minLength));
        return false;
    }
    if (password != confirmation) {
        setMessage(QStringLiteral("As senhas não coincidem."));
        return false;
    }
    setMessage(QString());
    setBusy(true);
    const quint64 generation = m_generation;
    offLoop<QString>(
        this, [password, iterations = m_iterations] { return access_password::hash(password, iterations); },
        [this, generation](const QString& hash) {
            if (generation == m_generation)
                saved(!hash.isEmpty(), hash);
        });
    return true;
}

void AdvancedSettingsGate::saved(bool ok, const QString& hash)
{
    setBusy(false);
    // Someone may have set a password (the command line) while this one was hashed: theirs
    // stands, and the operator is asked for it.
    if (access_password::stored(m_store)) {
        readStore();
        if (m_mode == kLocked)
            setMessage(QStringLiteral("Uma senha de acesso já foi definida. Digite-a para continuar."));
        return;
    }
    // A failed hash or a failed write leaves the mode at choose, so the operator can try again.
    if (!ok || !m_store.setString(access_password::settingKey, hash)) {
        setMessage(QStringLiteral("Não foi possível salvar a senha. Tente novamente."));
        return;
    }
    m_failures = 0;
    setMode(kOpen);
    emit opened();
}

void AdvancedSettingsGate::setMode(const QString& mode)
{
    // Emits only on a real change, like setBusy and setMessage.
    if (mode == m_mode)
        return;
    m_mode = mode;
    emit modeChanged();
}

void AdvancedSettingsGate::setBusy(bool busy)
{
    if (busy == m_busy)
        return;
    m_busy = busy;
    emit busyChanged();
}

void AdvancedSettingsGate::setMessage(const QString& message)
{
    if (message == m_message)
        return;
    m_message = message;
    emit messageChanged();
}
