#pragma once

#include <QObject>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class HttpApiServer;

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

    // Where console lines go; tests capture them.
    static void setPrinter(std::function<void(const QString&)> printer);
    static void print(const QString& line);

private:
    friend QCoro::Task<void> backgroundServiceMain();
    bool m_running = false;
    std::unique_ptr<HttpApiServer> m_server;
};

// The windowless entry: logging and resource monitor, the printers, the server on 9999,
// and a heartbeat every 30 s. Restarts itself 5 s after a critical failure.
QCoro::Task<void> backgroundServiceMain();

// Start-up steps shared by the windowed and the windowless entry.
void initLogging();
void startResourceMonitor(std::function<QString()> labelProvider);
// Loads the catalog, the default printer and the saved printers, and logs what it found.
void initPrinters();
