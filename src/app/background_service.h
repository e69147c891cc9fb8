#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class AdvancedSettingsController;
class AutoUpdater;
class HttpApiServer;
class QTimer;

// Keeps one API server on port 9999 running independently of the screens, and runs the
// windowless agent (`brevindo --background`).
class BackgroundServiceManager {
public:
    static BackgroundServiceManager& instance();

    // Starts the in-process server unless one runs; retries every 10 s on failure.
    QCoro::Task<void> autoStart();
    // Throws when the server cannot start.
    QCoro::Task<void> start();

    bool isRunning() const { return m_running; }
    HttpApiServer* server() const { return m_server.get(); }
    // Stops the server this manager started (clean shutdown on SIGTERM/SIGINT).
    QCoro::Task<void> shutdown();
    // The operator's "Parar": stops listening at once (requests being handled still get
    // their answers) and holds the server stopped, pending automatic restarts included,
    // until resume(). Logs its own failures.
    QCoro::Task<void> stop();
    // The operator's "Iniciar": lifts the hold and starts the server as at start-up.
    QCoro::Task<void> resume();

    // The periodic update checker of the windowless agent: one check at once, then one
    // every 60 minutes; a newer version is downloaded and recorded as ready to install.
    QCoro::Task<void> _startUpdateChecker();
    QCoro::Task<void> _checkForUpdatesInBackground();
    QCoro::Task<void> _downloadUpdateInBackground();
    QCoro::Task<void> _notifyUpdateReady();
    QCoro::Task<void> _sendLocalNotification();
    // The updater the checker uses (the process-wide one once the checker starts); tests
    // hand it their own.
    void setUpdater(AutoUpdater* updater) { m_updater = updater; }

    // Where console lines go; tests capture them.
    static void setPrinter(std::function<void(const QString&)> printer);
    static void print(const QString& line);

private:
    friend QCoro::Task<void> backgroundServiceMain();
    BackgroundServiceManager();
    ~BackgroundServiceManager();

    bool m_running = false;
    bool m_held = false;
    std::unique_ptr<HttpApiServer> m_server;
    AutoUpdater* m_updater = nullptr;
    std::unique_ptr<QTimer> m_updateTimer;
};

// The windowless entry: logging and resource monitor, the printers, the server on 9999,
// the update checker and a heartbeat every 30 s. Restarts itself 5 s after a critical failure.
QCoro::Task<void> backgroundServiceMain();

// The windowed program: the Advanced settings screen's "Parar" and "Iniciar" act on the
// in-process server too, so that the API web pages call (9999) stops and starts with the
// server the screen shows.
void linkBackgroundServer(AdvancedSettingsController& controller);

// Start-up steps shared by the windowed and the windowless entry.
void initLogging();
void startResourceMonitor(std::function<QString()> labelProvider);
// Loads the catalog, the default printer and the saved printers, and logs what it found.
void initPrinters();
