/*
 * Finds, downloads and starts installing newer versions of the program from a server set in the
 * settings, always over HTTPS. checkForUpdates runs _check, which asks the server for its newest
 * version through _postQuery and _readBounded, then either starts _performAutoInstall detached or
 * emits updateStream for the dialogs. _performAutoInstall goes through downloadUpdate and
 * _download, which fetch a signed manifest, stream the installer into a folder of its own and
 * compare size and SHA-256 with the manifest, then _runIndependentInstaller checks everything
 * again and launches the platform installer. Every stage reports through progressStream. The flags
 * m_checking, m_downloading and m_installing keep each stage from running twice at once,
 * m_latestVersion must be set by a check before a download, and m_handedOver together with the
 * stored newest version forms the floor below which nothing is offered or installed.
 */
#include "updates/auto_updater.h"

#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "platform/installer_launch.h"
#include "settings/settings_store.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

#ifndef BREVINDO_VERSION
// Used only when the build defines no BREVINDO_VERSION; whatever it holds becomes currentVersion()
// and so the base of every comparison and of the stored floor.
#define BREVINDO_VERSION "1.0.2"
#endif

using namespace std::chrono_literals;

namespace {

// Every log line and ErrorLogger entry of this file is filed under this category.
const QString kCategory = QStringLiteral("autoupdate");
// Read again by each check, query and download. It must pass httpsUrl; a missing or blank value
// skips the check quietly, while a non-HTTPS value makes _postQuery throw.
const QString kServerUrlKey = QStringLiteral("update_server_url");
// An optional installer command line. It is split with QProcess::splitCommand, and the platform
// default is used when it is unset.
const QString kInstallerCommandKey = QStringLiteral("update_installer_command");
// The highest version that has run here. _loadSettings raises it, and newestInstalledVersion reads
// it as the floor for later updates.
const QString kNewestInstalledKey = QStringLiteral("newest_installed_version");

void logInfo(const QString& message)
{
    AppLogger::i(message, kCategory);
}

// Bytes to mebibytes with one decimal, for the progress text: 1572864 bytes give 1572864 / 1024 /
// 1024 = 1.5, shown as "1.5".
QString megabytes(qint64 bytes)
{
    return QString::number(static_cast<double>(bytes) / 1024.0 / 1024.0, 'f', 1);
}

// Deletes the reply when the request is over, unless its manager already took it away.
struct ReplyHolder {
    // QPointer becomes null once the reply object is destroyed, so the destructor only touches a
    // live reply. The download loop also reads a null holder.reply as cancellation.
    QPointer<QNetworkReply> reply;
    ~ReplyHolder()
    {
        if (reply) {
            // An unfinished transfer is stopped now rather than left running until the event loop
            // gets round to deleting it.
            reply->abort();
            reply->deleteLater();
        }
    }
};

// Returns 0 when no HTTP status was received (network, TLS or abort failures). Callers read 0 as
// failure and fall back to errorString.
int statusOf(QNetworkReply* reply)
{
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return status.isValid() ? status.toInt() : 0;
}

// Update traffic goes over HTTPS only: the certificate check is what tells us we talk to
// our own server.
std::optional<QUrl> httpsUrl(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0 ||
        url.host().isEmpty())
        return std::nullopt;
    return url;
}

// stall becomes Qt's transfer timeout, the longest silence allowed. _download passes 0 so that its
// own loop detects stalls instead.
QNetworkRequest requestFor(const QUrl& url, std::chrono::milliseconds stall)
{
    QNetworkRequest request(url);
    // The system's certificate authorities, plus those of SSL_CERT_FILE when it is set, as
    // OpenSSL's own tools do (networks that inspect TLS, the tests' own authority).
    const QString extraCas = qEnvironmentVariable("SSL_CERT_FILE");
    // When the variable is unset, the request keeps the default TLS configuration untouched.
    if (!extraCas.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(QSslCertificate::fromPath(extraCas));
        request.setSslConfiguration(tls);
    }
    // A stalled server must not keep a request open for ever; this is the longest silence
    // allowed, the whole exchange has its own deadline.
    request.setTransferTimeout(static_cast<int>(stall.count()));
    // Redirects may move to another HTTPS host (download mirrors), never down to HTTP.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Redirect policy, CA set and stall timeout travel with the request, so every caller gets the
    // same rules.
    return request;
}

// One dot-separated version piece must be 1 to 9 ASCII digits, so "12" passes while "", "1a" and
// "1234567890" fail. Nine digits stay far inside qint64, and "010" passes and counts as 10.
bool isVersionComponent(const QString& part)
{
    // An empty piece comes from text such as "1..2" or "1.2.".
    if (part.isEmpty() || part.size() > 9)
        return false;
    for (QChar c : part)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

// Holds one path per line for every download folder this program has created, including those that
// still exist and those not yet pruned.
const QString kDownloadFoldersKey = QStringLiteral("update_download_folders");
// Our download folders carry the program's name: the folder they sit in may be the
// system's shared temporary folder, where other programs keep theirs.
const QString kDownloadPrefix = QStringLiteral("brevindo-download-");

// Skipping empty parts makes an unset key or a trailing newline yield an empty list rather than
// one empty path.
QStringList recordedDownloadFolders()
{
    return SettingsStore::instance().getString(kDownloadFoldersKey).value_or(QString()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// A fresh folder for one download, removed again unless the download completed. Every
// folder made is recorded, so that clean-up later removes only folders of ours.
struct DownloadFolder {
    // QTemporaryDir replaces XXXXXX with random characters, which gives a unique name under base.
    // When creation fails it throws before anything is recorded.
    explicit DownloadFolder(const QString& base)
    {
        QTemporaryDir dir(base + QLatin1Char('/') + kDownloadPrefix + QStringLiteral("XXXXXX"));
        if (!dir.isValid())
            throw std::runtime_error("não foi possível criar a pasta de download: " + dir.errorString().toStdString());
        // Without this, the local QTemporaryDir would delete the folder when the constructor
        // returns. From here on the keep flag decides whether the folder survives.
        dir.setAutoRemove(false);
        path = dir.path();
        // The folder is recorded before any byte is downloaded, so one left behind by a crash is
        // still listed for pruneOldDownloads to find.
        QStringList recorded = recordedDownloadFolders();
        recorded << path;
        SettingsStore::instance().setString(kDownloadFoldersKey, recorded.join(QLatin1Char('\n')));
    }
    // Runs on every way out of _download's try block, including throws and the early return on a
    // non-200 status, so a failed download leaves no folder. Its record entry stays until the next
    // prune finds it gone.
    ~DownloadFolder()
    {
        if (!keep)
            QDir(path).removeRecursively();
    }
    // Copies are forbidden because two owners would both remove the same folder.
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;

    QString path;
    // Becomes true only after both the installer and its manifest file are committed.
    bool keep = false;
};

// Downloads older than a day are left-overs: an update is installed, or offered again,
// long before that. Only folders this program recorded as its own, with its prefix, are
// ever removed; the record forgets those that are gone.
void pruneOldDownloads()
{
    // The cut-off is now minus one day, compared with each folder's own modification time. A
    // folder last changed 30 hours ago is removed, one changed 2 hours ago is kept.
    const QDateTime limit = QDateTime::currentDateTime().addDays(-1);
    QStringList kept;
    for (const QString& path : recordedDownloadFolders()) {
        const QFileInfo info(path);
        // An entry without our prefix, a missing path or a symlink is dropped from the record and
        // never deleted.
        if (!info.fileName().startsWith(kDownloadPrefix) || !info.exists() || info.isSymLink())
            continue;
        // An existing entry that is not a directory, or a recent folder, stays in the record.
        if (info.isDir() && info.lastModified() < limit) {
            QDir(path).removeRecursively();
            continue;
        }
        kept << path;
    }
    // The record is rewritten with only the survivors. _download calls this before it creates a
    // new folder, so the fresh folder is never a candidate.
    SettingsStore::instance().setString(kDownloadFoldersKey, kept.join(QLatin1Char('\n')));
}

} // namespace

// A status of 0 means no HTTP status arrived. The body holds the raw bytes, capped by
// _readBounded.
struct AutoUpdater::HttpAnswer {
    int status = 0;
    QByteArray body;
};

// Created on first use; every caller shares this one object.
AutoUpdater& AutoUpdater::instance()
{
    // Never destroyed: it lives as long as the program, and detached installs may still
    // be running while static objects go away.
    static AutoUpdater* updater = new AutoUpdater();
    return *updater;
}

// The network manager is not made here (see _network), and the settings stay unread until
// initialize().
AutoUpdater::AutoUpdater(QObject* parent) : QObject(parent) {}

AutoUpdater::~AutoUpdater() = default;

QString AutoUpdater::currentVersion()
{
    return QStringLiteral(BREVINDO_VERSION);
}

// Made on the first request and parented to the updater, so it lives exactly as long as the
// updater does.
QNetworkAccessManager& AutoUpdater::_network()
{
    if (!m_network)
        m_network = new QNetworkAccessManager(this);
    return *m_network;
}

// Loads the skip, auto-install and floor settings. _check reads m_skippedVersion and
// m_autoInstall, so this has to run before checks can rely on them.
void AutoUpdater::initialize()
{
    _loadSettings();
}

void AutoUpdater::_loadSettings()
{
    auto& store = SettingsStore::instance();
    m_skippedVersion = store.getString(QStringLiteral("skip_version"));
    // A missing key means automatic installation is on.
    m_autoInstall = store.getBool(QStringLiteral("auto_install_updates")).value_or(true);
    // The newest version that ever ran here is the floor for every later update: an older
    // installer, even one we signed, is never installed again.
    const std::optional<QString> newest = store.getString(kNewestInstalledKey);
    // nullopt when no floor is stored or when the two versions cannot be compared.
    const std::optional<int> order = newest ? updates::compareVersions(*newest, currentVersion()) : std::nullopt;
    // Examples: stored 1.0.2 while running 1.1.0 sets the floor to 1.1.0; stored 1.2.0 while
    // running 1.1.0 keeps 1.2.0; an unset or uncomparable value is replaced by the running
    // version.
    if (!order || *order < 0)
        store.setString(kNewestInstalledKey, currentVersion());
    // Both signals fire whether or not the values changed, so bound views read the loaded values.
    emit skippedVersionChanged();
    emit autoInstallChanged();
}

// Gives the stored floor only when it is strictly above the running version, otherwise the running
// version. The result is therefore never below currentVersion().
QString AutoUpdater::newestInstalledVersion() const
{
    const std::optional<QString> newest = SettingsStore::instance().getString(kNewestInstalledKey);
    const std::optional<int> order = newest ? updates::compareVersions(*newest, currentVersion()) : std::nullopt;
    return order && *order > 0 ? *newest : currentVersion();
}

bool AutoUpdater::_isAboveInstalled(const QString& version) const
{
    for (const QString& floor : {newestInstalledVersion(), m_handedOver.value_or(currentVersion())}) {
        const std::optional<int> order = updates::compareVersions(version, floor);
        if (!order || *order <= 0)
            return false;
    }
    return true;
}

// The value is stored and kept in memory. Only this exact string is skipped, so any later version
// is offered again.
void AutoUpdater::skipVersion(const QString& version)
{
    SettingsStore::instance().setString(QStringLiteral("skip_version"), version);
    m_skippedVersion = version;
    emit skippedVersionChanged();
}

// The setting is written even when it is unchanged; the signal fires only on a real change.
void AutoUpdater::setAutoInstall(bool enabled)
{
    SettingsStore::instance().setBool(QStringLiteral("auto_install_updates"), enabled);
    if (m_autoInstall == enabled)
        return;
    m_autoInstall = enabled;
    emit autoInstallChanged();
}

void AutoUpdater::installDownloadedUpdate() {}

// Every stage goes through this one signal. filePath is set only on the finished-download and
// installing stages.
void AutoUpdater::_publish(UpdateProgressType type, double progress, const QString& message,
                           const std::optional<QString>& filePath)
{
    emit progressStream(UpdateProgress{type, progress, message, filePath});
}

// The offer carries the running version, the offered version and the changelog; the listener
// decides how to show it.
void AutoUpdater::_offer(const QString& version, const QString& changelog)
{
    emit updateStream(UpdateInfo{currentVersion(), version, changelog});
}

// The check, the manifest and the download all POST to the same server URL, with form fields
// "action" and "os". The action picks what the server answers. It throws on a missing or non-HTTPS
// address.
QCoro::Task<AutoUpdater::HttpAnswer> AutoUpdater::_postQuery(QString action, QDeadlineTimer deadline)
{
    const std::optional<QString> base = SettingsStore::instance().getString(kServerUrlKey);
    if (!base || base->trimmed().isEmpty())
        throw std::runtime_error("nenhum servidor de atualizações configurado (update_server_url)");
    const std::optional<QUrl> url = httpsUrl(*base);
    if (!url)
        throw std::runtime_error("o servidor de atualizações precisa de um endereço HTTPS: " + base->toStdString());

    // The multipart body is parented to the reply below, so it stays alive during the upload and
    // is freed with the reply.
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    const auto addField = [multipart](const char* name, const QString& value) {
        QHttpPart part;
        part.setHeader(QNetworkRequest::ContentDispositionHeader, QStringLiteral("form-data; name=\"%1\"").arg(QLatin1String(name)));
        part.setBody(value.toUtf8());
        multipart->append(part);
    };
    addField("action", action);
    addField("os", platform::updateOsName());

    // When the coroutine ends, holder aborts and deletes the reply, even if _readBounded throws.
    ReplyHolder holder{_network().post(requestFor(*url, m_limits.stallTimeout), multipart)};
    multipart->setParent(holder.reply);
    co_return co_await _readBounded(holder.reply, m_limits.maxAnswerBytes, deadline);
}

// Returns the status and at most maxBytes of body. It throws on an oversized answer, an expired
// deadline, a deleted reply or a missing status.
QCoro::Task<AutoUpdater::HttpAnswer> AutoUpdater::_readBounded(QNetworkReply* reply, qint64 maxBytes, QDeadlineTimer deadline)
{
    // The answer is read as it arrives and given up as soon as it announces, or brings,
    // more than it may; the deadline covers the whole exchange, so a server that trickles
    // a byte now and then cannot hold the check either.
    QPointer<QNetworkReply> guard(reply);
    QTimer deadlineTimer;
    deadlineTimer.setSingleShot(true);
    bool expired = false;
    // The reply is the connection's context, so the connection ends with it. Aborting finishes the
    // reply, which also wakes the pending wait.
    QObject::connect(&deadlineTimer, &QTimer::timeout, reply, [&expired, guard] {
        expired = true;
        if (guard)
            guard->abort();
    });
    // The remaining time is clamped at 0, so a deadline that has already passed fires on the next
    // event loop pass.
    deadlineTimer.start(std::max<qint64>(0, deadline.remainingTime()));
    const auto tooLarge = [maxBytes](qint64 bytes) {
        return std::runtime_error("resposta do servidor de atualizações maior que o permitido (" + std::to_string(bytes) + " > " +
                                  std::to_string(maxBytes) + " bytes)");
    };

    HttpAnswer answer;
    while (guard && !guard->isFinished()) {
        if (guard->bytesAvailable() == 0)
            co_await qCoro(guard.data()).waitForReadyRead(std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
        if (!guard || expired)
            break;
        // The announced length is checked every round. With a limit of 65536, a header of 100000
        // aborts before the body is read.
        const QVariant length = guard->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes) {
            guard->abort();
            throw tooLarge(length.toLongLong());
        }
        // At most one byte past the limit is read, which proves an oversize without buffering
        // more. With a limit of 100 and 90 bytes held, up to 11 are read, and 11 arriving make
        // 101, which throws.
        answer.body += guard->read(maxBytes + 1 - answer.body.size());
        if (answer.body.size() > maxBytes) {
            guard->abort();
            throw tooLarge(answer.body.size());
        }
    }
    // Expiry is tested before the null guard because the timer's abort also finishes the reply;
    // this way the operator sees the timeout message, with the interval in whole seconds.
    if (expired)
        throw std::runtime_error("o servidor de atualizações não respondeu a tempo (" +
                                 std::to_string(deadlineTimer.interval() / 1000) + " s)");
    if (!guard)
        throw std::runtime_error("requisição cancelada");
    // The status is read only here, after the reply has finished.
    answer.status = statusOf(guard);
    if (answer.status == 0)
        throw std::runtime_error(guard->errorString().toStdString());
    // Takes whatever arrived together with the finish, under the same cap.
    answer.body += guard->read(maxBytes + 1 - answer.body.size());
    if (answer.body.size() > maxBytes)
        throw tooLarge(answer.body.size());
    co_return answer;
}

// While a check runs, further calls return false at once without a request. The flag is cleared
// even when _check throws.
QCoro::Task<bool> AutoUpdater::checkForUpdates(bool silent)
{
    if (m_checking)
        co_return false;
    m_checking = true;
    emit checkingChanged();
    bool newer = false;
    try {
        newer = co_await _check(silent);
    } catch (const std::exception& e) {
        // _check turns its own failures into false; this is the last guard for the flag.
        logInfo(QStringLiteral("Erro ao verificar atualizações: ") + exceptionText(e));
    }
    m_checking = false;
    emit checkingChanged();
    co_return newer;
}

QCoro::Task<bool> AutoUpdater::checkForUpdatesOnStartup()
{
    co_return co_await checkForUpdates(false);
}

// Returns true when a newer, acceptable version was found, whether it is installed automatically,
// offered, skipped or checked silently. Every failure and every "nothing new" gives false.
QCoro::Task<bool> AutoUpdater::_check(bool silent)
{
    const std::optional<QString> base = SettingsStore::instance().getString(kServerUrlKey);
    // An unconfigured server is only logged here, with no ErrorLogger entry, unlike the throw in
    // _postQuery.
    if (!base || base->trimmed().isEmpty()) {
        logInfo(QStringLiteral("Nenhum servidor de atualizações configurado (update_server_url); verificação ignorada"));
        co_return false;
    }

    HttpAnswer answer;
    QString failure;
    try {
        answer = co_await _postQuery(QStringLiteral("version"), QDeadlineTimer(m_limits.checkDeadline));
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    if (!failure.isNull()) {
        logInfo(QStringLiteral("Erro ao verificar atualizações: ") + failure);
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao verificar atualizações"));
        co_return false;
    }
    logInfo(QStringLiteral("Status code: %1 | URL: %2").arg(answer.status).arg(base->trimmed()));
    // Any status other than 200 ends the check, leaving only the status line above in the log.
    if (answer.status != 200)
        co_return false;

    QString version;
    QString changelog;
    try {
        // The body must be an object with a string "version". A "changelog" that is absent or not
        // a string is left empty.
        const auto body = nlohmann::json::parse(answer.body.constData(), answer.body.constData() + answer.body.size());
        if (!body.is_object())
            throw std::runtime_error("a resposta não é um objeto JSON");
        const auto v = body.find("version");
        if (v == body.end() || !v->is_string())
            throw std::runtime_error("a resposta não traz \"version\"");
        version = QString::fromStdString(v->get<std::string>());
        const auto c = body.find("changelog");
        if (c != body.end() && c->is_string())
            changelog = QString::fromStdString(c->get<std::string>());
    } catch (const std::exception& e) {
        logInfo(QStringLiteral("Erro ao processar resposta de versão: ") + exceptionText(e));
        ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao processar resposta de versão"));
        co_return false;
    }

    // Stored even when not newer, because downloads and manual updates use it as the version to
    // fetch.
    m_latestVersion = version;
    emit latestVersionChanged();
    logInfo(QStringLiteral("Última versão disponível: %1 versão atual: %2").arg(version, currentVersion()));
    if (!_isNewerVersion(version))
        co_return false;
    if (!_isAboveInstalled(version)) {
        // Already installed here once (or being installed now): offering it again would
        // download and install the same package over and over.
        logInfo(QStringLiteral("Versão %1 não é mais nova que a já instalada (%2); ignorada")
                    .arg(version, m_handedOver.value_or(newestInstalledVersion())));
        co_return false;
    }

    // Skipping compares the exact strings.
    const bool skipped = m_skippedVersion && *m_skippedVersion == version;
    // The install runs detached, so the check returns at once. A skipped version is never
    // installed automatically.
    if (m_autoInstall && !skipped) {
        logInfo(QStringLiteral("Nova versão detectada: %1. Iniciando instalação automática...").arg(version));
        CrashGuard::detach(_performAutoInstall(version, changelog), QStringLiteral("autoupdate install"));
        co_return true;
    }
    // Silent checks and skipped versions still return true, but no offer is sent.
    if (!silent && !skipped)
        _offer(version, changelog);
    co_return true;
}

bool AutoUpdater::_isNewerVersion(const QString& latest) const
{
    try {
        const auto parse = [](const QString& text) {
            QList<qint64> parts;
            for (const QString& part : text.split(QLatin1Char('.'))) {
                if (!isVersionComponent(part))
                    throw std::runtime_error("componente de versão inválido \"" + part.toStdString() + "\" em " +
                                             text.toStdString());
                parts << part.toLongLong();
            }
            return parts;
        };
        const QList<qint64> running = parse(currentVersion());
        const QList<qint64> offered = parse(latest);
        for (int i = 0; i < 3; ++i) {
            if (i >= running.size() || i >= offered.size())
                throw std::runtime_error("versão sem o componente " + std::to_string(i + 1) + ": " +
                                         (i >= offered.size() ? latest : currentVersion()).toStdString());
            if (offered[i] != running[i])
                return offered[i] > running[i];
        }
        return false;
    } catch (const std::exception& e) {
        logInfo(QStringLiteral("Erro ao comparar versões: ") + exceptionText(e));
        ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao comparar versões"));
        return false;
    }
}

// A second caller waits for the running download's downloadFinished. An empty path there means the
// download failed.
QCoro::Task<std::optional<QString>> AutoUpdater::downloadUpdate()
{
    if (m_downloading) {
        // Two downloads of the same installer would write the same file: the second
        // caller waits for the running one and gets its result.
        logInfo(QStringLiteral("Download da atualização já em andamento; aguardando o mesmo arquivo"));
        const QString path = co_await qCoro(this, &AutoUpdater::downloadFinished);
        co_return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
    }
    m_downloading = true;
    std::optional<QString> path;
    try {
        path = co_await _download();
    } catch (const std::exception& e) {
        logInfo(QStringLiteral("Erro ao baixar atualização: ") + exceptionText(e));
    }
    m_downloading = false;
    // Also emitted on failure, as an empty string, so that waiting callers always wake.
    emit downloadFinished(path.value_or(QString()));
    co_return path;
}

// Fetches the signed manifest and checks its signature, system, floor and size. It returns the
// manifest together with the raw signed bytes, which _download writes next to the installer.
QCoro::Task<std::pair<UpdateManifest, QByteArray>> AutoUpdater::_fetchManifest(QDeadlineTimer deadline)
{
    const HttpAnswer answer = co_await _postQuery(QStringLiteral("manifest"), deadline);
    if (answer.status != 200)
        throw std::runtime_error("manifesto assinado indisponível (status " + std::to_string(answer.status) + ")");
    // The result holds either a refusal text or a verified manifest.
    auto verified = updates::verifyManifest(answer.body, updates::signingKey());
    if (const QString* refused = std::get_if<QString>(&verified))
        throw std::runtime_error(refused->toStdString());
    UpdateManifest manifest = std::get<UpdateManifest>(std::move(verified));
    // A manifest signed for another system, or a replay of an older release, is refused
    // even though our key made it.
    if (manifest.os != platform::updateOsName())
        throw std::runtime_error("manifesto para outro sistema (" + manifest.os.toStdString() + ")");
    if (!_isAboveInstalled(manifest.version))
        throw std::runtime_error("versão " + manifest.version.toStdString() + " do manifesto não é mais nova que a instalada (" +
                                 m_handedOver.value_or(newestInstalledVersion()).toStdString() + ")");
    // The manifest's size is also the exact byte count _download later requires, so this bounds
    // the file written to disk.
    if (manifest.size > m_limits.maxInstallerBytes)
        throw std::runtime_error("instalador grande demais segundo o manifesto (" + std::to_string(manifest.size) + " bytes)");
    co_return std::pair<UpdateManifest, QByteArray>{std::move(manifest), answer.body};
}

// Needs m_latestVersion from an earlier check. The steps are: ask for the URL, fetch the manifest,
// make a folder, stream and hash the file, commit it, then write the envelope.
QCoro::Task<std::optional<QString>> AutoUpdater::_download()
{
    if (!m_latestVersion) {
        _publish(UpdateProgressType::error, 0, QStringLiteral("Nenhuma versão disponível para download"));
        co_return std::nullopt;
    }

    QString failure;
    try {
        _publish(UpdateProgressType::downloading, 0, QStringLiteral("Iniciando download..."));
        // One deadline covers both the download query and the manifest fetch; the file transfer
        // itself is bounded only by the stall check.
        const QDeadlineTimer deadline(m_limits.checkDeadline);
        const HttpAnswer answer = co_await _postQuery(QStringLiteral("download"), deadline);
        _publish(UpdateProgressType::downloading, 0.1, QStringLiteral("Obtendo URL de download..."));
        if (answer.status != 200) {
            _publish(UpdateProgressType::error, 0, QStringLiteral("Erro na requisição: %1").arg(answer.status));
            co_return std::nullopt;
        }

        QString downloadUrl;
        {
            nlohmann::json body;
            try {
                body = nlohmann::json::parse(answer.body.constData(), answer.body.constData() + answer.body.size());
            } catch (const std::exception&) {
                // A parse failure becomes null, so the log shows the first 500 raw bytes rather
                // than a dump.
                body = nullptr;
            }
            // "success" must be the JSON boolean true, so the string "true" fails, and
            // "download_url" must be a string.
            const bool valid = body.is_object() && body.value("success", nlohmann::json()) == true && body.contains("download_url") &&
                               body["download_url"].is_string();
            if (!valid) {
                const QString shown = body.is_null() ? QString::fromUtf8(answer.body.left(500)) : QString::fromStdString(body.dump());
                _publish(UpdateProgressType::error, 0, QStringLiteral("Resposta inválida do servidor"));
                logInfo(QStringLiteral("Resposta inválida do servidor: ") + shown);
                co_return std::nullopt;
            }
            downloadUrl = QString::fromStdString(body["download_url"].get<std::string>());
        }
        const std::optional<QUrl> url = httpsUrl(downloadUrl);
        if (!url)
            throw std::runtime_error("endereço de download inválido ou sem HTTPS: " + downloadUrl.toStdString());

        // What is installed is decided by the signed manifest alone; the plain answer's
        // version only served to ask the operator.
        const auto [manifest, envelope] = co_await _fetchManifest(deadline);
        // The URL's file name must match the manifest's; a query string is not part of fileName().
        if (url->fileName() != manifest.file)
            throw std::runtime_error("o endereço de download não é o arquivo do manifesto (" + url->fileName().toStdString() + ", " +
                                     manifest.file.toStdString() + ")");
        // A different version here is only logged, because the manifest decides what gets
        // installed.
        if (manifest.version != *m_latestVersion)
            logInfo(QStringLiteral("Manifesto assinado traz a versão %1 (resposta simples: %2)").arg(manifest.version, *m_latestVersion));

        // Each download gets a folder of its own: the window and the background agent of
        // the same user may download at the same time, and an installer must only ever
        // stand beside its own manifest.
        const QString base = platform::updateDownloadFolder();
        pruneOldDownloads();
        DownloadFolder folder(base);
        // The file has a fixed name inside a unique folder.
        const QString path = folder.path + QLatin1Char('/') + platform::installerFileName();

        // No transfer timeout of Qt's own here: the loop below tells a stalled download
        // apart itself, and says so.
        ReplyHolder holder{_network().get(requestFor(*url, std::chrono::milliseconds(0)))};
        // This raw pointer is used only after holder.reply has been seen to be non-null.
        QNetworkReply* reply = holder.reply;
        // QSaveFile writes to a temporary file and replaces path only on commit, so no one ever
        // sees a partial installer under that name.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            throw std::runtime_error("não foi possível gravar " + path.toStdString() + ": " + file.errorString().toStdString());

        QCryptographicHash hash(QCryptographicHash::Sha256);
        bool statusChecked = false;
        qint64 total = 0;
        qint64 received = 0;
        for (;;) {
            // The loop waits only when nothing is buffered and the reply is still open.
            if (holder.reply && reply->bytesAvailable() == 0 && !reply->isFinished()) {
                const bool moved = co_await qCoro(reply).waitForReadyRead(m_limits.stallTimeout);
                // A wait that ends with no data and an unfinished reply counts as a stall.
                if (holder.reply && !moved && reply->bytesAvailable() == 0 && !reply->isFinished()) {
                    reply->abort();
                    throw std::runtime_error("download parado: nenhum dado em " + std::to_string(m_limits.stallTimeout.count() / 1000) +
                                             " s");
                }
            }
            if (!holder.reply)
                throw std::runtime_error("download cancelado");
            // The status is checked once, as soon as data arrives or the reply finishes.
            if (!statusChecked && (reply->bytesAvailable() > 0 || reply->isFinished())) {
                const int status = statusOf(reply);
                if (status == 0)
                    throw std::runtime_error(reply->errorString().toStdString());
                if (status != 200) {
                    file.cancelWriting();
                    const QString text = QStringLiteral("Erro ao baixar arquivo: %1").arg(status);
                    _publish(UpdateProgressType::error, 0, text);
                    logInfo(text);
                    co_return std::nullopt;
                }
                statusChecked = true;
                const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
                total = length.isValid() ? length.toLongLong() : 0;
                // Refused before a byte is written when the server announces another size.
                if (length.isValid() && total != manifest.size) {
                    reply->abort();
                    throw std::runtime_error("tamanho anunciado (" + std::to_string(total) + " bytes) difere do manifesto (" +
                                             std::to_string(manifest.size) + " bytes)");
                }
            }
            // Reads at most one byte beyond the manifest size: with size 1000 and 990 received, up
            // to 11 bytes are read, and 11 arriving throws.
            const QByteArray chunk = reply->read(manifest.size + 1 - received);
            if (!chunk.isEmpty()) {
                if (received + chunk.size() > manifest.size) {
                    reply->abort();
                    throw std::runtime_error("instalador maior que o manifesto (" + std::to_string(manifest.size) + " bytes)");
                }
                if (file.write(chunk) != chunk.size())
                    throw std::runtime_error("falha ao gravar " + path.toStdString() + ": " + file.errorString().toStdString());
                hash.addData(chunk);
                received += chunk.size();
                QString message = QStringLiteral("Baixando: ") + megabytes(received) + QStringLiteral(" MB");
                if (total > 0)
                    message += QStringLiteral(" de ") + megabytes(total) + QStringLiteral(" MB");
                // The fraction uses the announced total. Without one it stays 0.0 and the text
                // shows only the megabytes received.
                _publish(UpdateProgressType::downloading, total > 0 ? static_cast<double>(received) / static_cast<double>(total) : 0.0,
                         message);
                continue;
            }
            // An empty read on a finished reply ends the loop; on an open reply the loop goes back
            // to waiting.
            if (reply->isFinished())
                break;
        }
        if (reply->error() != QNetworkReply::NoError)
            throw std::runtime_error(reply->errorString().toStdString());
        if (received != manifest.size)
            throw std::runtime_error("download incompleto: " + std::to_string(received) + " de " + std::to_string(manifest.size) +
                                     " bytes");
        // toHex gives lowercase hex, so the manifest's sha256 must be lowercase to match.
        if (hash.result().toHex() != manifest.sha256)
            throw std::runtime_error("SHA-256 do instalador difere do manifesto");
        // flush() first: a failure to write the buffered tail would not stop commit().
        if (!file.flush() || !file.commit())
            throw std::runtime_error("não foi possível gravar " + path.toStdString() + ": " + file.errorString().toStdString());
        // The signed bytes are saved beside the installer so that _runIndependentInstaller can
        // verify them again and pass them on.
        QSaveFile envelopeFile(updates::envelopePathFor(path));
        if (!envelopeFile.open(QIODevice::WriteOnly) || envelopeFile.write(envelope) != envelope.size() || !envelopeFile.flush()
            || !envelopeFile.commit())
            throw std::runtime_error("não foi possível gravar o manifesto ao lado do instalador");

        // The folder is kept only once both files are committed.
        folder.keep = true;
        // Progress 1.0 with the file path is what UpdateDialogs::onProgress keeps and offers for
        // installation.
        _publish(UpdateProgressType::downloading, 1.0, QStringLiteral("Download concluído"), path);
        logInfo(QStringLiteral("Arquivo baixado com sucesso: ") + path);
        co_return path;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    // Every throw ends here; the early returns above have already published their own errors.
    const QString text = QStringLiteral("Erro ao baixar atualização: ") + failure;
    _publish(UpdateProgressType::error, 0, text);
    logInfo(text);
    ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao baixar atualização"));
    co_return std::nullopt;
}

// The parameters are taken by value because this coroutine runs detached and outlives the caller's
// strings.
QCoro::Task<void> AutoUpdater::_performAutoInstall(QString version, QString changelog)
{
    // A manual update right after an automatic one (or two checks in a row) must not
    // start the package installer twice.
    if (m_installing) {
        logInfo(QStringLiteral("Instalação da versão %1 já em andamento").arg(version));
        co_return;
    }
    m_installing = true;
    // Clears m_installing on every exit, whether by return or by throw.
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{m_installing};

    QString failure;
    try {
        logInfo(QStringLiteral("Iniciando download automático da versão ") + version);
        _publish(UpdateProgressType::downloading, 0, QStringLiteral("Preparando download da versão %1...").arg(version));
        // Joins a download that is already running, if there is one.
        const std::optional<QString> path = co_await downloadUpdate();
        if (!path) {
            const QString text = QStringLiteral("Falha no download da atualização");
            logInfo(text);
            _publish(UpdateProgressType::error, 0, text);
            // Each failure falls back to an offer so the operator can still choose manually.
            _offer(version, changelog);
            co_return;
        }
        logInfo(QStringLiteral("Download concluído: ") + *path);
        _publish(UpdateProgressType::installing, 0, QStringLiteral("Download concluído! Preparando instalação..."), *path);
        co_await QCoro::sleepFor(500ms);

        // The lowercase path must end with the platform's installer suffix.
        if (!path->toLower().endsWith(platform::installerSuffix())) {
            const QString text = QStringLiteral("Sistema não suportado para instalação automática");
            logInfo(text);
            _publish(UpdateProgressType::error, 0, text);
            _offer(version, changelog);
            co_return;
        }

        logInfo(QStringLiteral("Iniciando instalação automática para ") + platform::updateOsName());
        _publish(UpdateProgressType::installing, 0.2, QStringLiteral("Verificando arquivo de instalação..."), *path);
        co_await QCoro::sleepFor(300ms);
        _publish(UpdateProgressType::installing, 0.5, QStringLiteral("Iniciando instalação..."), *path);
        // True only once every check has passed and the installer was launched.
        const bool started = co_await _runIndependentInstaller(*path);
        if (started) {
            logInfo(QStringLiteral("Instalador independente iniciado!"));
            _publish(UpdateProgressType::installing, 0.8, QStringLiteral("Instalador iniciado! Preparando para fechar aplicativo..."));
            co_await QCoro::sleepFor(500ms);
            _publish(UpdateProgressType::completed, 1.0, QStringLiteral("Instalação iniciada! O aplicativo será fechado."));
            co_await QCoro::sleepFor(2s);
            logInfo(QStringLiteral("Fechando aplicativo para permitir instalação independente..."));
        } else {
            logInfo(QStringLiteral("Falha ao iniciar o instalador automaticamente"));
            _publish(UpdateProgressType::error, 0, QStringLiteral("Falha ao iniciar instalador. Mostrando opções manuais."));
            _offer(version, changelog);
        }
        co_return;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    logInfo(QStringLiteral("Erro durante instalação automática: ") + failure);
    ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro durante instalação automática"));
    _publish(UpdateProgressType::error, 0, QStringLiteral("Erro durante instalação: ") + failure);
    _offer(version, changelog);
}

// Runs three checks in turn: the downloaded file, the manifest envelope against the floor, and the
// publisher signature. The first failure stops the chain; if none fails, the installer is launched
// with the envelope.
QCoro::Task<bool> AutoUpdater::_runIndependentInstaller(QString path)
{
    logInfo(QStringLiteral("Executando instalador independente: ") + path);
    // Checked again right before it is handed on: the file may have been changed since it
    // was downloaded. The privileged installer checks its own copy once more.
    std::optional<QString> failure = updates::verifyDownloadedUpdate(path, platform::updateOsName());
    QByteArray envelope;
    std::optional<UpdateManifest> manifest;
    if (!failure) {
        QFile envelopeFile(updates::envelopePathFor(path));
        if (envelopeFile.open(QIODevice::ReadOnly))
            envelope = envelopeFile.read(m_limits.maxAnswerBytes + 1);
        auto verified = updates::verifyManifest(envelope, updates::signingKey());
        if (auto* m = std::get_if<UpdateManifest>(&verified))
            manifest = *m;
        if (!manifest)
            failure = std::get<QString>(verified);
        else if (!_isAboveInstalled(manifest->version))
            failure = QStringLiteral("versão %1 não é mais nova que a instalada").arg(manifest->version);
    }
    if (!failure) {
        auto& store = SettingsStore::instance();
        const platform::InstallerPublisher ours = platform::defaultInstallerPublisher();
        // Settings may override the expected subject and thumbprint each on its own; otherwise the
        // platform defaults apply.
        failure = platform::verifyInstallerSignature(
            path, {store.getString(QStringLiteral("update_publisher_subject")).value_or(ours.subject),
                   store.getString(QStringLiteral("update_publisher_thumbprint")).value_or(ours.thumbprint)});
    }
    if (!failure) {
        // Split by QProcess rules, so quoted arguments stay together.
        const QString command = SettingsStore::instance().getString(kInstallerCommandKey).value_or(platform::defaultInstallerCommand());
        failure = platform::launchInstaller(path, QProcess::splitCommand(command), envelope);
    }
    if (failure) {
        logInfo(QStringLiteral("Erro ao executar instalador: ") + *failure);
        ErrorLogger::logError(kCategory, *failure, QStringLiteral("Erro ao executar instalador"));
        co_return false;
    }
    // The manifest is always set when no failure was recorded. Raising m_handedOver keeps this
    // version from being offered or downloaded again in this run.
    m_handedOver = manifest->version;
    logInfo(QStringLiteral("Instalador independente iniciado"));
    co_return true;
}

// Without a known version it first runs a silent check, then installs through the same path as
// automatic installs, with an empty changelog for any fallback offer.
QCoro::Task<void> AutoUpdater::startManualUpdate()
{
    if (!m_latestVersion) {
        logInfo(QStringLiteral("Nenhuma versão disponível para atualização manual"));
        // Silent, so no offer is sent. When auto-install is on, _check has already started
        // _performAutoInstall, and the call below then returns at its m_installing guard.
        const bool found = co_await checkForUpdates(true);
        if (!found || !m_latestVersion) {
            _publish(UpdateProgressType::error, 0, QStringLiteral("Nenhuma atualização disponível"));
            co_return;
        }
    }
    const QString version = *m_latestVersion;
    logInfo(QStringLiteral("Iniciando atualização manual para versão ") + version);
    co_await _performAutoInstall(version, QString());
}
