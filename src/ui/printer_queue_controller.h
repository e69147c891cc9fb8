#pragma once

#include "printers/host_status.h"
#include "printers/printer_device.h"
#include "ui/ui_clock.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class DesktopNotifier;
class PrinterService;

// Logic of the printer queue page (`PrinterQueuePage`): the default printer in one card,
// a connection check every 5 s, and after a failed check a series of reconnection
// attempts 2, 4, 8, 16 and 32 s apart. Diagnostics go to standard output.
class PrinterQueueController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The printer queue is reached through AppContext.printerQueue")
    Q_PROPERTY(bool hasPrinter READ hasPrinter NOTIFY printerChanged)
    Q_PROPERTY(QString printerName READ printerName NOTIFY printerChanged)
    Q_PROPERTY(QString printerAddress READ printerAddress NOTIFY printerChanged)
    // "usb" or "network".
    Q_PROPERTY(QString printerType READ printerType NOTIFY printerChanged)
    Q_PROPERTY(QVariantMap printerIcon READ printerIcon NOTIFY printerChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectionChanged)
    Q_PROPERTY(bool connecting READ connecting NOTIFY connectionChanged)
    // Why the connected printer cannot print, in words ("Sem papel, Cabeça aberta"); empty
    // when it reported nothing wrong or its status is unknown.
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
public:
    using ConnectionTest = std::function<QCoro::Task<bool>(PrinterDevice)>;
    using Console = std::function<void(const QString& line)>;
    // What the printer says about itself; nullopt when it did not say (unknown).
    using StatusQuery = std::function<QCoro::Task<std::optional<HostStatus>>(PrinterDevice)>;

    static constexpr qint64 monitorPeriodMs = 5000;
    static constexpr qint64 checkTimeoutMs = 2000;
    static constexpr qint64 reconnectTimeoutMs = 3000;
    static constexpr int maxReconnectAttempts = 5;

    // The program's page: the process's printer service, its connection test, the event
    // loop's timers, the session's notification service and standard output.
    explicit PrinterQueueController(QObject* parent = nullptr);
    // service: where the default printer comes from; test: the connection test (the
    // service's when empty); notifier: nullptr sends no desktop notification.
    PrinterQueueController(PrinterService& service, UiClock& clock, ConnectionTest test, DesktopNotifier* notifier,
                           QObject* parent = nullptr);
    ~PrinterQueueController() override;

    void setConsole(Console console) { m_console = std::move(console); }
    // The status read after each successful connection check (the printer status
    // service's shared reading by default).
    void setStatusQuery(StatusQuery query) { m_statusQuery = std::move(query); }

    // The page was created: copy the default printer and start monitoring. Once.
    Q_INVOKABLE void start();
    // Reload the default printer from the service and restart monitoring (500 ms later).
    Q_INVOKABLE void updateDefaultPrinter();
    // The printer setup screen closed; with true the default printer may have changed.
    Q_INVOKABLE void printerSetupClosed(bool changed);
    // The page went away: timers stop, nothing on screen changes any more.
    Q_INVOKABLE void unmount();

    bool hasPrinter() const { return m_printer.has_value(); }
    QString printerName() const { return m_printer ? m_printer->name : QString(); }
    QString printerAddress() const { return m_printer ? m_printer->address : QString(); }
    QString printerType() const;
    QVariantMap printerIcon() const;
    bool connected() const { return m_connected; }
    bool connecting() const { return m_connecting; }
    QString statusText() const { return m_statusReasons.join(QStringLiteral(", ")); }
    QStringList statusReasons() const { return m_statusReasons; }
    bool mounted() const { return m_mounted; }
    int reconnectionAttempts() const { return m_attempts; }
    bool monitoring() const { return m_monitorTimer != 0; }
    bool reconnectionPending() const { return m_reconnectTimer != 0; }

signals:
    void printerChanged();
    void connectionChanged();
    void statusChanged();

private:
    struct Outcome {
        bool ok = false;
        bool timedOut = false;
        QString error;
    };
    void print(const QString& line) const;
    void _startConnectionMonitoring();
    void _scheduleMonitorTick(quint64 generation);
    void _testConnectionAndUpdateState(std::function<void()> then = {});
    void _scheduleReconnectionAttempt();
    void _attemptReconnection();
    // announce: a return to "connected" may be announced on the desktop (not when a newly
    // chosen printer is shown as connected before its first check).
    void _safeUpdateConnectionState(bool value, bool announce = true);
    void _resetReconnection();
    // Reads the printer's own status after a successful check; `generation` drops an
    // answer about a printer no longer shown.
    void _refreshStatus(quint64 generation);
    void _setStatusReasons(QStringList reasons);
    void _cancelMonitor();
    void _setPrinter(std::optional<PrinterDevice> printer);
    // Runs the connection test with a deadline; `done` gets exactly one outcome, unless
    // this controller is gone by then.
    void _runTest(const PrinterDevice& printer, qint64 timeoutMs, std::function<void(Outcome)> done);

    QPointer<PrinterService> m_service;
    UiClock& m_clock;
    ConnectionTest m_test;
    DesktopNotifier* m_notifier = nullptr;
    Console m_console;
    StatusQuery m_statusQuery;
    QStringList m_statusReasons;
    bool m_statusInProgress = false;

    std::optional<PrinterDevice> m_printer;
    bool m_started = false;
    bool m_mounted = true;
    bool m_connected = false;
    bool m_connecting = true;
    // A disconnection was announced on the desktop; the next connection is announced too.
    bool m_announcedDisconnect = false;
    UiClock::TimerId m_monitorTimer = 0;
    // Raised at every (re)start of monitoring: work started for an earlier printer does
    // not touch the state of the current one.
    quint64 m_generation = 0;
    bool m_testInProgress = false;
    bool m_lastTestResult = true;
    int m_attempts = 0;
    UiClock::TimerId m_reconnectTimer = 0;
    UiClock::TimerId m_restartTimer = 0;
    QSet<UiClock::TimerId> m_deadlines;
};
