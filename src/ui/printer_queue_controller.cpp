/*
 * Shows the default printer on a page, checks its connection on a timer and, after a failed check,
 * tries to reconnect with growing waits; after a successful check it reads the printer's own
 * status reasons. `start` copies the printer and calls `_startConnectionMonitoring`, which cancels
 * the old series, runs one check and only then begins periodic ticks. Every check goes through
 * `_runTest`, which races the test against a deadline timer, and its outcome reaches
 * `_safeUpdateConnectionState`, which also drives desktop notifications. `m_generation` makes
 * answers from an earlier series harmless, and `m_mounted` freezes all visible state after
 * `unmount`.
 */
#include "ui/printer_queue_controller.h"

#include "catalog/printer_brand_service.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"
#include "printers/printer_status_service.h"
#include "printers/printer_service.h"
#include "ui/desktop_notifier.h"
#include "ui/printer_icon_map.h"


namespace {

// Default connection test: forwards to the process-wide printer service.
QCoro::Task<bool> serviceTest(PrinterDevice printer)
{
    co_return co_await PrinterService::instance().testPrinterConnection(std::move(printer));
}

// Default status query: of the whole status reading, only the host part is kept.
QCoro::Task<std::optional<HostStatus>> serviceStatus(PrinterDevice printer)
{
    const PrinterStatusReading reading = co_await PrinterStatusService::instance().current(std::move(printer));
    co_return reading.host;
}

// Default console: every diagnostic line goes through `printConsoleLine`.
void toStdout(const QString& line)
{
    printConsoleLine(line);
}

} // namespace

// Delegates to the full constructor with the process-wide service, system clock and session
// notifier.
PrinterQueueController::PrinterQueueController(QObject* parent)
    : PrinterQueueController(PrinterService::instance(), UiClock::system(), serviceTest, &DesktopNotifier::session(), parent)
{
}

// An empty `test` falls back to `serviceTest`; the console and status query start at their
// defaults and can be replaced through the setters.
PrinterQueueController::PrinterQueueController(PrinterService& service, UiClock& clock, ConnectionTest test,
                                               DesktopNotifier* notifier, QObject* parent)
    : QObject(parent)
    , m_service(&service)
    , m_clock(clock)
    , m_test(test ? std::move(test) : ConnectionTest(serviceTest))
    , m_notifier(notifier)
    , m_console(toStdout)
    , m_statusQuery(serviceStatus)
{
    // A default printer changed elsewhere (the setup screen of another window, the
    // command line through the settings watcher) shows here without a restart.
    connect(&service, &PrinterService::defaultPrinterChanged, this, [this] {
        // Changes are ignored before `start` and after `unmount`. Only address, name and model are
        // compared, so a renamed printer at the same address still counts as different and
        // restarts monitoring.
        if (!m_started || !m_mounted || !m_service)
            return;
        const auto& current = m_service->defaultPrinter();
        const bool same = current.has_value() == m_printer.has_value()
            && (!current || (current->address == m_printer->address && current->name == m_printer->name && current->model == m_printer->model));
        if (!same)
            updateDefaultPrinter();
    });
}

PrinterQueueController::~PrinterQueueController()
{
    // Every callback captured this object: none may run after it.
    for (UiClock::TimerId id : {m_monitorTimer, m_reconnectTimer, m_restartTimer})
        if (id)
            m_clock.cancel(id);
    // Deadline timers of tests still running are kept apart, because their ids live only in
    // `_runTest`'s shared state.
    for (UiClock::TimerId id : std::as_const(m_deadlines))
        m_clock.cancel(id);
}

void PrinterQueueController::print(const QString& line) const
{
    // After `setConsole` with an empty function, lines are silently dropped.
    if (m_console)
        m_console(line);
}

QString PrinterQueueController::printerType() const
{
    if (!m_printer)
        return {};
    // Any type other than USB is reported as network.
    return m_printer->type == PrinterType::usb ? QStringLiteral("usb") : QStringLiteral("network");
}

QVariantMap PrinterQueueController::printerIcon() const
{
    if (!m_printer || !m_service)
        return {};
    // An empty model is passed as "no model"; the icon is requested at size 64.
    const std::optional<QString> model = m_printer->model.isEmpty() ? std::nullopt : std::optional<QString>(m_printer->model);
    return printerIconMap(m_service->brandService().getPrinterIcon(m_printer->name, model, 64, m_printer->isThermal));
}

void PrinterQueueController::_setPrinter(std::optional<PrinterDevice> printer)
{
    m_printer = std::move(printer);
    // Old reasons described the previous printer; `_setStatusReasons` emits only when the list
    // actually changes.
    _setStatusReasons({});
    emit printerChanged();
}

void PrinterQueueController::start()
{
    // Runs once; later calls do nothing. `m_mounted` starts true, so monitoring can begin at once.
    if (m_started)
        return;
    m_started = true;
    if (m_service)
        _setPrinter(m_service->defaultPrinter());
    _startConnectionMonitoring();
}

void PrinterQueueController::unmount()
{
    // Only the first call acts. Cancelling the monitor raises the generation, so checks still in
    // flight drop their answers; reconnection and restart timers stay armed but their callbacks
    // return on `!m_mounted`.
    if (!m_mounted)
        return;
    print(QStringLiteral("Iniciando dispose de BrevindoHome com segurança"));
    if (m_monitorTimer) {
        print(QStringLiteral("Cancelando timer de conexão"));
        _cancelMonitor();
    }
    m_mounted = false;
    m_printer.reset();
    m_testInProgress = false;
    print(QStringLiteral("BrevindoHome disposed successfully - recursos liberados"));
}

void PrinterQueueController::_cancelMonitor()
{
    if (m_monitorTimer)
        m_clock.cancel(m_monitorTimer);
    m_monitorTimer = 0;
    // Captured by every callback of a series; raising it makes all of them stale.
    ++m_generation;
    // A check still running belongs to the old series; it must not hold up the new one.
    m_testInProgress = false;
}

void PrinterQueueController::_resetReconnection()
{
    m_attempts = 0;
    if (m_reconnectTimer)
        m_clock.cancel(m_reconnectTimer);
    m_reconnectTimer = 0;
}

void PrinterQueueController::_startConnectionMonitoring()
{
    // The generation must be raised before it is captured below, so the new series never matches
    // callbacks of the old one.
    _cancelMonitor();
    _resetReconnection();
    if (!m_printer) {
        print(QStringLiteral("Nenhuma impressora padrão configurada - monitoramento não iniciado"));
        // With no printer, the "connecting" state ends and the page shows disconnected.
        _safeUpdateConnectionState(false);
        return;
    }
    print(QStringLiteral("Iniciando monitoramento de conexão para: ") + m_printer->name);
    if (!m_connecting) {
        m_connecting = true;
        emit connectionChanged();
    }
    // Ticks start only after the first check finishes. If monitoring restarts during that check,
    // the stale generation stops a second tick series from starting.
    const quint64 generation = m_generation;
    _testConnectionAndUpdateState([this, generation] {
        if (!m_mounted || generation != m_generation)
            return;
        _scheduleMonitorTick(generation);
        print(QStringLiteral("Monitoramento de conexão configurado com sucesso com proteções de ciclo de vida"));
    });
}

void PrinterQueueController::_scheduleMonitorTick(quint64 generation)
{
    // The next tick is armed before the check runs, so the period stays 5000 ms. A check still
    // running when a tick fires is skipped by `m_testInProgress`; with the 2000 ms deadline it
    // normally ends well before the next tick.
    m_monitorTimer = m_clock.schedule(monitorPeriodMs, [this, generation] {
        m_monitorTimer = 0;
        if (!m_mounted || generation != m_generation)
            return;
        // Periodic: the next tick is due one period after this one, whatever the check takes.
        _scheduleMonitorTick(generation);
        _testConnectionAndUpdateState();
    });
}

void PrinterQueueController::_runTest(const PrinterDevice& printer, qint64 timeoutMs, std::function<void(Outcome)> done)
{
    // `settled` is shared by the deadline and the test's completion: whichever comes first
    // delivers the outcome, and the other is ignored. Example: with a 2000 ms deadline and an
    // answer after 3000 ms, `done` gets `timedOut` and the late answer is dropped.
    auto settled = std::make_shared<bool>(false);
    auto deadline = std::make_shared<UiClock::TimerId>(0);
    auto finish = std::make_shared<std::function<void(Outcome)>>(std::move(done));
    *deadline = m_clock.schedule(timeoutMs, [this, settled, deadline, finish] {
        m_deadlines.remove(*deadline);
        if (*settled)
            return;
        *settled = true;
        (*finish)(Outcome{false, true, {}});
    });
    // Tracked so the destructor can cancel a deadline that has not fired yet.
    m_deadlines.insert(*deadline);
    // Failures of the test become values here: nothing escapes into the event loop.
    auto guarded = [](ConnectionTest test, PrinterDevice p) -> QCoro::Task<Outcome> {
        try {
            const bool ok = co_await test(std::move(p));
            co_return Outcome{ok, false, {}};
        } catch (...) {
            co_return Outcome{false, false, exceptionText(std::current_exception())};
        }
    };
    // The completion is connected with this object as context; it cancels the deadline so it
    // cannot fire later.
    QCoro::connect(guarded(m_test, printer), this, [this, settled, deadline, finish](Outcome outcome) {
        if (*settled)
            return;
        *settled = true;
        m_clock.cancel(*deadline);
        m_deadlines.remove(*deadline);
        (*finish)(std::move(outcome));
    });
}

void PrinterQueueController::_testConnectionAndUpdateState(std::function<void()> then)
{
    // A skipped check still runs `then`, so the caller's next step (such as arming the first tick)
    // is not lost.
    if (m_testInProgress || !m_mounted) {
        if (then)
            then();
        return;
    }
    m_testInProgress = true;
    if (!m_printer) {
        print(QStringLiteral("Impressora padrão não está mais disponível, ignorando teste de conexão"));
        m_testInProgress = false;
        if (then)
            then();
        return;
    }
    m_lastTestResult = true;
    const quint64 generation = m_generation;
    _runTest(*m_printer, checkTimeoutMs, [this, generation, then](Outcome outcome) {
        if (generation != m_generation) {
            // Monitoring restarted (another printer) while this check ran: its answer is
            // about a printer no longer shown.
            if (then)
                then();
            return;
        }
        // A timeout carries no error text, so it gets its own line.
        if (outcome.timedOut)
            print(QStringLiteral("TIMEOUT no teste de conexão"));
        else if (!outcome.error.isNull())
            print(QStringLiteral("ERRO no teste de conexão: ") + outcome.error);
        m_lastTestResult = outcome.ok;
        // When unmounted, nothing visible changes, but the in-progress flag is still cleared and
        // `then` still runs.
        if (m_mounted) {
            _safeUpdateConnectionState(m_lastTestResult);
            // Success reads the printer's status; failure clears the reasons and starts or
            // continues the reconnection series.
            if (m_lastTestResult)
                _refreshStatus(generation);
            else
                _setStatusReasons({});
            if (!m_lastTestResult) {
                print(QStringLiteral("DIAGNÓSTICO: Impressora DESCONECTADA - UI atualizada corretamente"));
                // Each failed periodic check cancels any pending attempt and rearms it with the
                // wait for the current `m_attempts`.
                _scheduleReconnectionAttempt();
            }
        }
        m_testInProgress = false;
        if (then)
            then();
    });
}

void PrinterQueueController::_scheduleReconnectionAttempt()
{
    if (m_reconnectTimer)
        m_clock.cancel(m_reconnectTimer);
    m_reconnectTimer = 0;
    // After the limit, the counter goes back to 0 and nothing is scheduled; the next failed check
    // starts a new series at 2 s.
    if (m_attempts >= maxReconnectAttempts) {
        print(QStringLiteral("Máximo de tentativas de reconexão atingido (5)"));
        m_attempts = 0;
        return;
    }
    // Doubling wait: attempts 0, 1, 2, 3, 4 give 2, 4, 8, 16 and 32 s.
    const qint64 delaySeconds = qint64(2) << m_attempts;
    print(QStringLiteral("Agendando tentativa de reconexão #%1 em %2s").arg(m_attempts + 1).arg(delaySeconds));
    m_reconnectTimer = m_clock.schedule(delaySeconds * 1000, [this] {
        m_reconnectTimer = 0;
        if (!m_mounted)
            return;
        print(QStringLiteral("Executando tentativa de reconexão #%1").arg(m_attempts + 1));
        // Counted before the attempt runs, so a failure reschedules with the next longer wait.
        ++m_attempts;
        _attemptReconnection();
    });
}

void PrinterQueueController::_attemptReconnection()
{
    // Without a printer, or after unmount, the series simply ends without rescheduling.
    if (!m_printer || !m_mounted)
        return;
    print(QStringLiteral("Tentando reconectar com ") + m_printer->name + QStringLiteral("..."));
    const quint64 generation = m_generation;
    _runTest(*m_printer, reconnectTimeoutMs, [this, generation](Outcome outcome) {
        if (generation != m_generation || !m_mounted)
            return;
        // Timeouts are not logged here; only test errors are.
        if (!outcome.timedOut && !outcome.error.isNull())
            print(QStringLiteral("Erro na tentativa de reconexão: ") + outcome.error);
        // The periodic ticks keep running on their own; success only ends the reconnection series.
        if (outcome.ok) {
            print(QStringLiteral("Reconexão bem-sucedida!"));
            _resetReconnection();
            _safeUpdateConnectionState(true);
        } else if (m_attempts < maxReconnectAttempts) {
            _scheduleReconnectionAttempt();
        }
    });
}

void PrinterQueueController::_safeUpdateConnectionState(bool value, bool announce)
{
    if (!m_mounted)
        return;
    // No change and not connecting means no signal. Example: shown connected and the check says
    // true, so nothing is emitted.
    if (value == m_connected && !m_connecting)
        return;
    // Taken before the overwrite: it is what the screen showed until now.
    const bool wasShownConnected = m_connected && !m_connecting;
    m_connected = value;
    m_connecting = false;
    emit connectionChanged();
    print(QStringLiteral("Estado de conexão atualizado com segurança para: ") + (value ? QStringLiteral("CONECTADO") : QStringLiteral("DESCONECTADO")));

    // The window may be behind others: a printer that stops answering, and its return,
    // are also announced on the desktop.
    if (!m_notifier || !m_printer || !announce)
        return;
    // A printer that failed its first check while still "connecting" is not announced as lost. A
    // return is announced only after a disconnection was announced.
    if (!value && wasShownConnected) {
        m_announcedDisconnect = true;
        m_notifier->notify(QStringLiteral("Impressora desconectada"),
                           m_printer->name + QStringLiteral(" não está respondendo. Tentando reconectar..."));
    } else if (value && m_announcedDisconnect) {
        m_announcedDisconnect = false;
        m_notifier->notify(QStringLiteral("Impressora reconectada"), m_printer->name + QStringLiteral(" voltou a responder."));
    }
}

void PrinterQueueController::updateDefaultPrinter()
{
    print(QStringLiteral("Atualizando impressora padrão..."));
    // Stops the current series and any pending reconnection or restart before the new printer is
    // read.
    _cancelMonitor();
    _resetReconnection();
    if (m_restartTimer)
        m_clock.cancel(m_restartTimer);
    m_restartTimer = 0;
    std::optional<PrinterDevice> printer = m_service ? m_service->defaultPrinter() : std::nullopt;
    if (m_mounted) {
        // A different printer starts with no pending "reconnected" announcement.
        if (printer && m_printer && printer->address != m_printer->address)
            m_announcedDisconnect = false;
        _setPrinter(printer);
        if (!m_printer) {
            _safeUpdateConnectionState(false);
            print(QStringLiteral("Nenhuma impressora padrão definida"));
        } else {
            // The new printer is shown connected before its first check, without a desktop notice.
            _safeUpdateConnectionState(true, false);
            print(QStringLiteral("Impressora padrão atualizada para: ") + m_printer->name);
        }
    }
    // Several calls within 500 ms restart monitoring once, after the last call, because each call
    // cancels the pending restart.
    m_restartTimer = m_clock.schedule(500, [this] {
        m_restartTimer = 0;
        if (!m_mounted) {
            print(QStringLiteral("Página não está mais ativa - monitoramento não reiniciado"));
            return;
        }
        if (!m_printer) {
            print(QStringLiteral("Nenhuma impressora padrão disponível após atualização"));
            _safeUpdateConnectionState(false);
            return;
        }
        _startConnectionMonitoring();
    });
}

void PrinterQueueController::printerSetupClosed(bool changed)
{
    if (!changed || !m_mounted)
        return;
    if (m_service)
        _setPrinter(m_service->defaultPrinter());
    updateDefaultPrinter();
}

void PrinterQueueController::_refreshStatus(quint64 generation)
{
    // Only one status read at a time; a read requested while another runs is skipped.
    if (!m_printer || !m_statusQuery || m_statusInProgress)
        return;
    m_statusInProgress = true;
    auto guarded = [](StatusQuery query, PrinterDevice p) -> QCoro::Task<std::optional<HostStatus>> {
        try {
            co_return co_await query(std::move(p));
        } catch (...) {
            co_return std::nullopt;
        }
    };
    // Any exception in the query becomes "unknown", which clears the reasons.
    QCoro::connect(guarded(m_statusQuery, *m_printer), this, [this, generation](std::optional<HostStatus> status) {
        // Cleared before the checks, so a stale answer still frees the next read.
        m_statusInProgress = false;
        // The answer is dropped if the page is gone, monitoring restarted or the printer is no
        // longer shown connected.
        if (!m_mounted || generation != m_generation || !m_connected)
            return;
        _setStatusReasons(status ? hoststatus::reasonWords(*status) : QStringList());
    });
}

void PrinterQueueController::_setStatusReasons(QStringList reasons)
{
    // An unchanged list gives no signal and no log line.
    if (reasons == m_statusReasons)
        return;
    if (!reasons.isEmpty())
        print(QStringLiteral("Impressora informou: ") + reasons.join(QStringLiteral(", ")));
    m_statusReasons = std::move(reasons);
    emit statusChanged();
}
