#pragma once

#include "updates/update_types.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AutoUpdater;
class SettingsStore;

// What the window does about updates, whatever screen is shown: it offers a newer version
// in the update dialog, offers an installer downloaded in this run in the install dialog,
// checks at start-up, and tells the operator how things went in snack bars. The frame
// draws both dialogs from this object's state; the progress banner is UpdateBanner's.
class UpdateDialogs : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The update dialogs are reached through AppContext.updateDialogs")
    Q_PROPERTY(bool updateDialogOpen READ updateDialogOpen NOTIFY changed)
    Q_PROPERTY(bool installDialogOpen READ installDialogOpen NOTIFY changed)
    Q_PROPERTY(QString currentVersion READ currentVersion NOTIFY changed)
    Q_PROPERTY(QString offeredVersion READ offeredVersion NOTIFY changed)
    Q_PROPERTY(QString changelog READ changelog NOTIFY changed)
    Q_PROPERTY(QString downloadedInstallerPath READ downloadedInstallerPathText NOTIFY changed)
    Q_PROPERTY(bool restartDialogOpen READ restartDialogOpen NOTIFY changed)
public:
    // Whether the program may install packages (asked before installing; granted unless a
    // test says otherwise).
    using PermissionCheck = std::function<QCoro::Task<bool>()>;

    UpdateDialogs(AutoUpdater& updater, SettingsStore& store, QObject* parent = nullptr);
    ~UpdateDialogs() override;

    void setPermissionCheck(PermissionCheck check) { m_permissions = std::move(check); }
    // Where console lines go (standard output unless a test collects them).
    void setConsole(std::function<void(const QString&)> console) { m_console = std::move(console); }

    bool updateDialogOpen() const { return m_updateDialogOpen; }
    bool installDialogOpen() const { return m_installDialogOpen; }
    QString currentVersion() const { return m_info.currentVersion; }
    QString offeredVersion() const { return m_info.version; }
    QString changelog() const { return m_info.changelog; }
    std::optional<QString> downloadedInstallerPath() const { return m_installerPath; }
    bool restartDialogOpen() const { return m_restartDialogOpen; }

    // A newer version was installed over the running program: the restart dialog.
    void offerRestart();

    // An offer from the updater: the update dialog, or the install dialog when an installer
    // was already downloaded in this run.
    void _showUpdateDialog(const UpdateInfo& info);
    // The install dialog, only when an installer was downloaded in this run.
    void _showInstallUpdateDialog();
    // One progress event: a finished download (progress 1.0 with its file) is remembered
    // and offered for installation.
    void onProgress(const UpdateProgress& progress);

    // The start-up check: an update made ready by the background service, then the
    // updater's own check. Never fails.
    QCoro::Task<void> _checkForUpdatesOnStartup();
    Q_INVOKABLE void checkForUpdatesOnStartup();
    QCoro::Task<void> _checkForReadyUpdate();
    QCoro::Task<void> _installReadyUpdate();
    void _postponeInstallation();

    // The dialogs' buttons.
    Q_INVOKABLE void ignoreVersion();
    Q_INVOKABLE void later();
    Q_INVOKABLE void updateNow();
    Q_INVOKABLE void postponeInstall();
    Q_INVOKABLE void installNow();
    // The update dialog was closed by tapping outside it.
    Q_INVOKABLE void dismissUpdateDialog();
    // The restart dialog's "Reiniciar" and "Mais tarde".
    Q_INVOKABLE void restartNow();
    Q_INVOKABLE void restartLater();

signals:
    void changed();
    // The operator chose to restart into the installed version.
    void restartRequested();
    // A snack bar: kind "success", "error", "warning" or "" for the plain one.
    void notice(const QString& text, const QString& kind, int durationMs);

private:
    void _closeUpdateDialog();
    void _say(const QString& line);
    QString downloadedInstallerPathText() const { return m_installerPath.value_or(QString()); }

    AutoUpdater& m_updater;
    SettingsStore& m_store;
    PermissionCheck m_permissions;
    std::function<void(const QString&)> m_console;
    bool m_updateDialogOpen = false;
    bool m_installDialogOpen = false;
    bool m_restartDialogOpen = false;
    UpdateInfo m_info;
    std::optional<QString> m_installerPath;
};
