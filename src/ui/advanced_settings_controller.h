#pragma once

#include "ui/ui_clock.h"

#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class AutoUpdater;
class HomeController;

// Logic of the Advanced settings screen (`AdvancedSettingsPage`): the home screen's API
// server (state, start and stop through the home screen's own operations), the endpoint
// list and usage example, the log export as a ZIP, clearing the default printer, the
// update settings and clearing all application data.
//
// The screen calls begin() when it appears and end() when it goes away; notices and
// dialogs are only asked for in between, and a running action finishes quietly after end().
class AdvancedSettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The Advanced settings are reached through AppContext.advanced")
    Q_PROPERTY(bool serverRunning READ serverRunning NOTIFY serverChanged)
    Q_PROPERTY(int port READ port NOTIFY serverChanged)
    // "http://localhost:<port>"
    Q_PROPERTY(QString serverUrl READ serverUrl NOTIFY serverChanged)
    // The curl line while the server runs; a hint to start it otherwise.
    Q_PROPERTY(QString usageExample READ usageExample NOTIFY serverChanged)
    // A start or stop is under way (the button waits for it).
    Q_PROPERTY(bool serverBusy READ serverBusy NOTIFY serverBusyChanged)
    // Rows of {method, path, description, color}.
    Q_PROPERTY(QVariantList endpoints READ endpoints CONSTANT)
    Q_PROPERTY(bool autoInstall READ autoInstall NOTIFY autoInstallChanged)
    Q_PROPERTY(bool exportingLogs READ exportingLogs NOTIFY busyChanged)
    Q_PROPERTY(bool clearingData READ clearingData NOTIFY busyChanged)
    Q_PROPERTY(bool checkingUpdates READ checkingUpdates NOTIFY busyChanged)
public:
    // How often the automatic-installation switch reads the updater's flag.
    static constexpr qint64 autoInstallPollMs = 100;
    // Settings that survive clearing all data: the machine's security configuration. The
    // access password (else the next person to open the screen would choose a new one), the
    // cluster's shared secret and the trusted web origins (else peers and pages would be
    // served unchecked until someone set them again).
    static const QStringList keptOnClear;

    // The program's controller: the process's updater and the event loop's timers. The
    // settings store and the printer service are always the process's.
    explicit AdvancedSettingsController(HomeController* home, QObject* parent = nullptr);
    AdvancedSettingsController(HomeController* home, AutoUpdater& updater, UiClock& clock, QObject* parent = nullptr);
    ~AdvancedSettingsController() override;

    // Opens the folder that holds a saved export (in the file manager); std::nullopt when
    // it opened, else why not. Tests install their own.
    using FolderOpener = std::function<std::optional<QString>(const QString& folder)>;
    void setFolderOpener(FolderOpener opener) { m_openFolder = std::move(opener); }

    // Another API server of this process that the operator knows as the same API (the
    // windowed program's in-process server on 9999, which web pages call): "Parar" stops it
    // after the home screen's server and "Iniciar" starts it again before it. Both
    // operations log their own failures and never throw.
    struct LinkedServer {
        std::function<QCoro::Task<void>()> start;
        std::function<QCoro::Task<void>()> stop;
    };
    void setLinkedServer(LinkedServer server) { m_linked = std::move(server); }

    Q_INVOKABLE void begin();
    Q_INVOKABLE void end();
    bool mounted() const { return m_mounted; }

    bool serverRunning() const;
    int port() const;
    QString serverUrl() const;
    QString usageExample() const;
    bool serverBusy() const { return m_serverBusy; }
    QVariantList endpoints() const;
    bool autoInstall() const { return m_autoInstall; }
    bool exportingLogs() const { return m_exportingLogs; }
    bool clearingData() const { return m_clearingData; }
    bool checkingUpdates() const { return m_checkingUpdates; }

    // "Parar" while the server runs, "Iniciar" while it is stopped. Ignored while a start or
    // stop is under way.
    Q_INVOKABLE void toggleServer();
    QCoro::Task<void> _toggleServer();

    // "Baixar logs": the ZIP is built, then logsDestinationRequested asks the view for a
    // place; the view answers with chooseLogsDestination (an empty URL when cancelled,
    // which keeps the ZIP in the logs folder).
    Q_INVOKABLE void downloadLogs();
    QCoro::Task<void> _downloadLogs();
    Q_INVOKABLE void chooseLogsDestination(const QUrl& file);

    Q_INVOKABLE void clearDefaultPrinter();
    Q_INVOKABLE void setAutoInstall(bool enabled);
    Q_INVOKABLE void checkForUpdates();
    QCoro::Task<void> _checkForUpdates();

    // Runs once the operator confirmed.
    Q_INVOKABLE void clearAppData();
    QCoro::Task<void> _clearAppData();

    // "logs_" + local ISO-8601 date-time with ":" as "-" + ".zip".
    static QString suggestedLogsName();

signals:
    void serverChanged();
    void serverBusyChanged();
    void autoInstallChanged();
    void busyChanged();
    // A snack bar: kind "success" (green), "error" (red), "warning" (orange) or "" (plain).
    void notice(const QString& text, const QString& kind, int durationMs);
    // The view opens the save dialog ("Salvar logs") in `folder` proposing `suggestedName`.
    void logsDestinationRequested(const QString& suggestedName, const QUrl& folder);
    // Everything was cleared: the view shows "Limpeza concluída".
    void dataCleared();

private:
    void tell(const QString& text, const QString& kind, int durationMs = 4000);
    void setServerBusy(bool busy);
    void pollAutoInstall();
    void readAutoInstall();
    QCoro::Task<void> _clearLogsDirectory();
    void answerDestination(const QString& path);
    void finishExport(const QString& failure);

    QPointer<HomeController> m_home;
    AutoUpdater& m_updater;
    UiClock& m_clock;
    FolderOpener m_openFolder;
    LinkedServer m_linked;
    bool m_mounted = false;
    bool m_serverBusy = false;
    bool m_autoInstall = true;
    bool m_exportingLogs = false;
    bool m_clearingData = false;
    bool m_checkingUpdates = false;
    // The save dialog's answer while one is awaited.
    std::unique_ptr<QPromise<QString>> m_destination;
    UiClock::TimerId m_pollTimer = 0;
};
