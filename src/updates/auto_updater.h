#pragma once

#include "updates/update_types.h"

#include "updates/update_manifest.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

// Bounds on what the update server may send: a server (or whoever stands in its place)
// must not be able to fill the disk or memory, or keep a check open for ever.
struct UpdateLimits {
    qint64 maxAnswerBytes = 1024 * 1024;           // version, download and manifest answers
    qint64 maxInstallerBytes = 200LL * 1024 * 1024; // the installer itself
    std::chrono::milliseconds checkDeadline{60'000}; // a whole exchange with the server
    std::chrono::milliseconds stallTimeout{60'000};  // a download with no byte for this long
};

// Asks the update server whether a newer Brevindo exists, downloads the installer, checks
// its signature and starts it on its own. Every step is reported on two signals the
// screens listen to: updateStream (an offer to ask the operator about) and progressStream.
//
// The server's base URL is the setting "update_server_url" (HTTPS only); without it no
// check is made. The plain version answer is only shown to the operator: an installer is
// installed only when it matches a manifest signed with our update key, for this system,
// of a version newer than this one and than any ever run here ("newest_installed_version").
class AutoUpdater : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString latestVersion READ latestVersionText NOTIFY latestVersionChanged)
    Q_PROPERTY(QString skippedVersion READ skippedVersionText NOTIFY skippedVersionChanged)
    Q_PROPERTY(bool autoInstall READ autoInstall WRITE setAutoInstall NOTIFY autoInstallChanged)
    Q_PROPERTY(bool checking READ isChecking NOTIFY checkingChanged)

public:
    // The process-wide updater; lives as long as the program.
    static AutoUpdater& instance();

    explicit AutoUpdater(QObject* parent = nullptr);
    ~AutoUpdater() override;

    static QString currentVersion();

    // Loads the skipped version and the automatic-installation choice from the settings,
    // and records this version as run here when it is the newest so far.
    void initialize();
    void setLimits(const UpdateLimits& limits) { m_limits = limits; }
    // The newest version known to have run here (never below this one): nothing older or
    // equal is downloaded or installed.
    QString newestInstalledVersion() const;

    // True when the server offers a newer version. Only one check runs at a time: a call
    // while one runs answers false at once.
    QCoro::Task<bool> checkForUpdates(bool silent = false);
    QCoro::Task<bool> checkForUpdatesOnStartup();
    // Downloads the installer of the latest known version (and its signature); its path,
    // or std::nullopt after an error event. A call while a download runs waits for that
    // download and answers the same.
    QCoro::Task<std::optional<QString>> downloadUpdate();
    // The update dialog's choice: download and install the latest version, checking first
    // when none is known.
    QCoro::Task<void> startManualUpdate();
    // Nothing to do: the installer is started as soon as it is downloaded.
    void installDownloadedUpdate();
    void skipVersion(const QString& version);
    void setAutoInstall(bool enabled);

    std::optional<QString> latestVersion() const { return m_latestVersion; }
    std::optional<QString> skippedVersion() const { return m_skippedVersion; }
    bool autoInstall() const { return m_autoInstall; }
    bool isChecking() const { return m_checking; }
    bool isDownloading() const { return m_downloading; }

    // Internal steps, reachable for tests.
    bool _isNewerVersion(const QString& latest) const;
    QCoro::Task<void> _performAutoInstall(QString version, QString changelog);
    QCoro::Task<bool> _runIndependentInstaller(QString path);

signals:
    void updateStream(const UpdateInfo& info);
    void progressStream(const UpdateProgress& progress);
    // End of a download: the installer's path, empty when it failed.
    void downloadFinished(const QString& path);
    void latestVersionChanged();
    void skippedVersionChanged();
    void autoInstallChanged();
    void checkingChanged();

private:
    struct HttpAnswer;

    void _loadSettings();
    QCoro::Task<bool> _check(bool silent);
    QCoro::Task<std::optional<QString>> _download();
    QCoro::Task<HttpAnswer> _postQuery(QString action, QDeadlineTimer deadline);
    QCoro::Task<HttpAnswer> _readBounded(QNetworkReply* reply, qint64 maxBytes, QDeadlineTimer deadline);
    // The verified manifest and the envelope it came in.
    QCoro::Task<std::pair<UpdateManifest, QByteArray>> _fetchManifest(QDeadlineTimer deadline);
    bool _isAboveInstalled(const QString& version) const;
    void _publish(UpdateProgressType type, double progress, const QString& message,
                  const std::optional<QString>& filePath = std::nullopt);
    void _offer(const QString& version, const QString& changelog);
    QNetworkAccessManager& _network();

    QString latestVersionText() const { return m_latestVersion.value_or(QString()); }
    QString skippedVersionText() const { return m_skippedVersion.value_or(QString()); }

    bool m_checking = false;
    bool m_downloading = false;
    bool m_installing = false;
    std::optional<QString> m_latestVersion;
    std::optional<QString> m_skippedVersion;
    bool m_autoInstall = true;
    // A version handed to the installer in this run: never fetched or installed again,
    // whatever the server says, until the program restarts as that version.
    std::optional<QString> m_handedOver;
    UpdateLimits m_limits;
    QNetworkAccessManager* m_network = nullptr;
};
