#include "ui/advanced_settings_controller.h"

#include "async/off_loop.h"
#include "http/http_api_server.h"
#include "journal/job_journal.h"
#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/event_logger.h"
#include "logging/exception_text.h"
#include "logging/log_archive.h"
#include "logging/log_flush.h"
#include "logging/resource_logger.h"
#include "logging/timestamp.h"
#include "platform/installer_launch.h"
#include "printers/printer_service.h"
#include "settings/access_password.h"
#include "settings/settings_store.h"
#include "ui/home_controller.h"
#include "updates/auto_updater.h"
#include "updates/update_manifest.h"

#include <QColor>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>

#include <qcoro/qcorofuture.h>

#include <stdexcept>

namespace {

const QString kLogExport = QStringLiteral("log_export");
const QString kCleanup = QStringLiteral("data_cleanup");

std::optional<QString> openInFileManager(const QString& folder)
{
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        return std::nullopt;
    return QStringLiteral("o sistema não abriu ") + QDir::toNativeSeparators(folder);
}

// Copies the finished archive to where the operator wants it: through a temporary file in
// the destination's folder, synced and renamed into place, so a full disk or a cancelled
// copy never leaves half a ZIP under the chosen name.
bool copyArchive(const QString& from, const QString& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        throw std::runtime_error(source.errorString().toStdString());
    QSaveFile target(to);
    if (!target.open(QIODevice::WriteOnly))
        throw std::runtime_error(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(to), target.errorString()).toStdString());
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(1 << 20);
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError)
            throw std::runtime_error(source.errorString().toStdString());
        if (target.write(chunk) != chunk.size())
            throw std::runtime_error(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(to), target.errorString()).toStdString());
    }
    // flush() first: a failure to write the buffered tail would not stop commit().
    if (!target.flush() || !target.commit())
        throw std::runtime_error(QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(to), target.errorString()).toStdString());
    return true;
}

struct Removal {
    QStringList failures; // "path: reason"
    bool listed = true;
};

// Every entry of the logs folder, each with what it holds; a failure on one entry does not
// stop the others.
Removal removeEntries(const QString& folder)
{
    Removal out;
    QDir dir(folder);
    if (!dir.exists())
        return out;
    if (!dir.isReadable()) {
        out.listed = false;
        return out;
    }
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        bool ok = false;
        if (entry.isDir() && !entry.isSymLink())
            ok = QDir(entry.absoluteFilePath()).removeRecursively();
        else
            ok = QFile::remove(entry.absoluteFilePath());
        if (!ok)
            out.failures << entry.absoluteFilePath();
    }
    return out;
}

void closeLogFiles()
{
    AppLogger::flush();
    AppLogger::dispose();
    ErrorLogger::dispose();
    EventLogger::dispose();
    ResourceLogger::dispose();
}

} // namespace

const QStringList AdvancedSettingsController::keptOnClear = {
    access_password::settingKey,
    QStringLiteral("cluster_secret"),
    QStringLiteral("trusted_origins"),
    // The newest version ever installed: clearing it would let an older update in again.
    QStringLiteral("newest_installed_version"),
};

AdvancedSettingsController::AdvancedSettingsController(HomeController* home, QObject* parent)
    : AdvancedSettingsController(home, AutoUpdater::instance(), UiClock::system(), parent)
{
}

AdvancedSettingsController::AdvancedSettingsController(HomeController* home, AutoUpdater& updater, UiClock& clock, QObject* parent)
    : QObject(parent)
    , m_home(home)
    , m_updater(updater)
    , m_clock(clock)
    , m_openFolder(&openInFileManager)
{
    if (m_home) {
        connect(m_home, &HomeController::serverRunningChanged, this, &AdvancedSettingsController::serverChanged);
        connect(m_home, &HomeController::portChanged, this, &AdvancedSettingsController::serverChanged);
    }
}

AdvancedSettingsController::~AdvancedSettingsController()
{
    if (m_pollTimer)
        m_clock.cancel(m_pollTimer);
    answerDestination(QString());
}

void AdvancedSettingsController::begin()
{
    m_mounted = true;
    // The switch shows the updater's flag at once, then follows it.
    readAutoInstall();
    if (!m_pollTimer)
        pollAutoInstall();
}

void AdvancedSettingsController::end()
{
    m_mounted = false;
    if (m_pollTimer) {
        m_clock.cancel(m_pollTimer);
        m_pollTimer = 0;
    }
    // A save dialog that went away with the screen: the export lands in the logs folder.
    answerDestination(QString());
}

void AdvancedSettingsController::tell(const QString& text, const QString& kind, int durationMs)
{
    if (m_mounted)
        emit notice(text, kind, durationMs);
}

// ---- API server ------------------------------------------------------------------------

bool AdvancedSettingsController::serverRunning() const
{
    return m_home && m_home->serverRunning();
}

int AdvancedSettingsController::port() const
{
    return m_home ? m_home->port() : 0;
}

QString AdvancedSettingsController::serverUrl() const
{
    return QStringLiteral("http://localhost:") + QString::number(port());
}

QString AdvancedSettingsController::usageExample() const
{
    if (!serverRunning())
        return QStringLiteral("Inicie o servidor para ver exemplos de uso");
    return QStringLiteral("curl -X POST -F \"bmp_file=@image.bmp\" ") + serverUrl() + QStringLiteral("/convert/bmp-to-zpl");
}

QVariantList AdvancedSettingsController::endpoints() const
{
    // The rows come from the server's own route table.
    QVariantList rows;
    for (const HttpApiServer::RouteEntry& e : HttpApiServer::screenRoutes()) {
        rows.append(QVariantMap{
            {QStringLiteral("method"), QString::fromLatin1(e.method)},
            {QStringLiteral("path"), QString::fromUtf8(e.path)},
            {QStringLiteral("description"), QString::fromUtf8(e.screenLabel)},
            {QStringLiteral("color"), QColor::fromRgba(e.screenColor)},
        });
    }
    return rows;
}

void AdvancedSettingsController::setServerBusy(bool busy)
{
    if (m_serverBusy == busy)
        return;
    m_serverBusy = busy;
    emit serverBusyChanged();
}

void AdvancedSettingsController::toggleServer()
{
    if (m_serverBusy || !m_home)
        return;
    CrashGuard::detach(_toggleServer(), QStringLiteral("AdvancedSettingsPage.toggleServer"));
}

QCoro::Task<void> AdvancedSettingsController::_toggleServer()
{
    if (m_serverBusy || !m_home)
        co_return;
    setServerBusy(true);
    // The home screen's own operations: they log and show their failures themselves and
    // never throw. A stop lets requests already being handled finish on the old server.
    QPointer<AdvancedSettingsController> self(this);
    QPointer<HomeController> home = m_home;
    const LinkedServer linked = m_linked;
    if (home->serverRunning()) {
        co_await home->_stopApiServer();
        if (linked.stop)
            co_await linked.stop();
    } else {
        // The linked server first, so that it takes back its own port.
        if (linked.start)
            co_await linked.start();
        if (home)
            co_await home->_startApiServer();
    }
    if (!self)
        co_return;
    setServerBusy(false);
    emit serverChanged();
}

// ---- Logs ------------------------------------------------------------------------------

QString AdvancedSettingsController::suggestedLogsName()
{
    return QStringLiteral("logs_") + isoTimestamp().replace(QLatin1Char(':'), QLatin1Char('-')) + QStringLiteral(".zip");
}

void AdvancedSettingsController::downloadLogs()
{
    if (m_exportingLogs)
        return;
    CrashGuard::detach(_downloadLogs(), QStringLiteral("AdvancedSettingsPage._downloadLogs"));
}

void AdvancedSettingsController::chooseLogsDestination(const QUrl& file)
{
    QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    if (!path.isEmpty() && !path.endsWith(QStringLiteral(".zip"), Qt::CaseInsensitive))
        path += QStringLiteral(".zip");
    answerDestination(path);
}

void AdvancedSettingsController::answerDestination(const QString& path)
{
    if (!m_destination)
        return;
    std::unique_ptr<QPromise<QString>> promise = std::move(m_destination);
    promise->addResult(path);
    promise->finish();
}

// The work of one export that leaves the event loop; each answers an error text, empty
// when it went well (the coroutine awaits plain values).
static QString zipLogs(const QStringList& files, const QString& zipPath)
{
    try {
        if (zipPath.isEmpty())
            throw std::runtime_error("pasta temporária indisponível");
        logarchive::writeZip(files, zipPath);
        if (QFileInfo(zipPath).size() <= 0)
            throw std::runtime_error("Falha ao gerar ZIP de logs");
        return {};
    } catch (const std::exception& e) {
        return exceptionText(e);
    }
}

static QString saveLogs(const QString& from, const QString& to)
{
    try {
        copyArchive(from, to);
        return {};
    } catch (const std::exception& e) {
        return exceptionText(e);
    }
}

void AdvancedSettingsController::finishExport(const QString& failure)
{
    if (!failure.isEmpty()) {
        tell(QStringLiteral("Erro ao baixar logs: ") + failure, QStringLiteral("error"));
        ErrorLogger::logError(kLogExport, failure, QStringLiteral("Erro ao baixar logs"));
    }
    m_exportingLogs = false;
    emit busyChanged();
}

QCoro::Task<void> AdvancedSettingsController::_downloadLogs()
{
    if (m_exportingLogs)
        co_return;
    m_exportingLogs = true;
    emit busyChanged();

    // Every log's buffered lines reach its file before the files are read.
    logflush::flushAll();
    const QString logsDir = AppLogger::getLogsDirectory();
    const QStringList files = logarchive::logFiles(logsDir);
    if (files.isEmpty()) {
        tell(QStringLiteral("Nenhum arquivo de log encontrado."), QStringLiteral("warning"));
        finishExport(QString());
        co_return;
    }

    // The archive is built in a private folder first, then copied where the operator wants it.
    const auto scratch = std::make_shared<QTemporaryDir>();
    const QString built = scratch->isValid() ? scratch->filePath(QStringLiteral("logs.zip")) : QString();
    QFuture<QString> zipped = offloop::runBlocking([files, built] { return zipLogs(files, built); });
    co_await zipped;
    QString failure = zipped.result();
    if (!failure.isEmpty()) {
        finishExport(failure);
        co_return;
    }

    const QString suggested = suggestedLogsName();
    QString destination;
    QFuture<QString> answer;
    if (m_mounted) {
        m_destination = std::make_unique<QPromise<QString>>();
        m_destination->start();
        answer = m_destination->future();
        emit logsDestinationRequested(suggested, QUrl::fromLocalFile(logsDir));
        co_await answer;
        if (answer.resultCount() > 0)
            destination = answer.result();
    }
    if (destination.isEmpty())
        destination = QDir(logsDir).filePath(suggested);

    QFuture<QString> saved = offloop::runBlocking([built, destination, scratch] { return saveLogs(built, destination); });
    co_await saved;
    failure = saved.result();
    if (!failure.isEmpty()) {
        finishExport(failure);
        co_return;
    }

    const QString folder = QFileInfo(destination).absolutePath();
    const std::optional<QString> refused = m_openFolder ? m_openFolder(folder) : std::nullopt;
    if (refused) {
        tell(QStringLiteral("Não foi possível abrir a pasta: ") + *refused, QStringLiteral("warning"));
        ErrorLogger::logError(kLogExport, *refused, QStringLiteral("Erro ao abrir pasta"));
    }
    tell(QStringLiteral("Logs salvos em: ") + QDir::toNativeSeparators(destination), QStringLiteral("success"));
    finishExport(QString());
}

// ---- Default printer -------------------------------------------------------------------

void AdvancedSettingsController::clearDefaultPrinter()
{
    try {
        if (PrinterService::instance().clearDefaultPrinter())
            tell(QStringLiteral("Impressora padrão removida com sucesso"), QStringLiteral("success"));
        else
            tell(QStringLiteral("Erro ao remover impressora padrão"), QStringLiteral("error"));
    } catch (const std::exception& e) {
        tell(QStringLiteral("Erro: ") + exceptionText(e), QStringLiteral("error"));
        ErrorLogger::logError(QStringLiteral("printer_settings"), exceptionText(e), QStringLiteral("Erro ao limpar impressora padrão"));
    }
}

// ---- Updates ---------------------------------------------------------------------------

void AdvancedSettingsController::readAutoInstall()
{
    const bool value = m_updater.autoInstall();
    if (value == m_autoInstall)
        return;
    m_autoInstall = value;
    emit autoInstallChanged();
}

void AdvancedSettingsController::pollAutoInstall()
{
    m_pollTimer = m_clock.schedule(autoInstallPollMs, [this] {
        m_pollTimer = 0;
        if (!m_mounted)
            return;
        readAutoInstall();
        pollAutoInstall();
    });
}

void AdvancedSettingsController::setAutoInstall(bool enabled)
{
    m_updater.setAutoInstall(enabled);
    readAutoInstall();
    tell(enabled ? QStringLiteral("Instalação automática ativada") : QStringLiteral("Instalação automática desativada"), QString(), 2000);
}

void AdvancedSettingsController::checkForUpdates()
{
    if (m_checkingUpdates)
        return;
    CrashGuard::detach(_checkForUpdates(), QStringLiteral("AdvancedSettingsPage.checkForUpdates"));
}

QCoro::Task<void> AdvancedSettingsController::_checkForUpdates()
{
    if (m_checkingUpdates)
        co_return;
    m_checkingUpdates = true;
    emit busyChanged();
    QString failure;
    try {
        // Without a server nothing is asked, and "already the latest" would not be true.
        const QString server = SettingsStore::instance().getString(QStringLiteral("update_server_url")).value_or(QString()).trimmed();
        if (server.isEmpty())
            throw std::runtime_error("nenhum servidor de atualizações configurado");
        if (m_updater.isChecking())
            throw std::runtime_error("uma verificação já está em andamento");
        const bool newer = co_await m_updater.checkForUpdates(false);
        if (newer)
            tell(QStringLiteral("Nova versão disponível: ") + m_updater.latestVersion().value_or(QString()), QString(), 3000);
        else
            tell(QStringLiteral("Você já está usando a versão mais recente"), QString(), 2000);
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    if (!failure.isNull()) {
        tell(QStringLiteral("Erro ao verificar atualizações: ") + failure, QString(), 3000);
        ErrorLogger::logError(QStringLiteral("auto_update"), failure, QStringLiteral("Erro ao verificar atualizações"));
    }
    m_checkingUpdates = false;
    emit busyChanged();
}

// ---- Clearing all data -----------------------------------------------------------------

void AdvancedSettingsController::clearAppData()
{
    if (m_clearingData)
        return;
    CrashGuard::detach(_clearAppData(), QStringLiteral("AdvancedSettingsPage._clearAppData"));
}

QCoro::Task<void> AdvancedSettingsController::_clearLogsDirectory()
{
    const QString folder = AppLogger::getLogsDirectory();
    if (folder.isEmpty() || !QDir(folder).exists())
        co_return;
    // The daily files are closed first (they would otherwise go on writing into deleted
    // files); the next line of each log opens a fresh file.
    closeLogFiles();
    QFuture<Removal> job = offloop::runBlocking([folder] { return removeEntries(folder); });
    const Removal removal = co_await job;
    // A line written while the folder was being emptied may have reopened a file that was
    // then deleted: close again so the next line starts a visible file.
    closeLogFiles();
    if (!removal.listed)
        ErrorLogger::logError(kCleanup, QStringLiteral("não foi possível listar ") + folder, QStringLiteral("Erro ao limpar diretório de logs"));
    for (const QString& entry : removal.failures)
        ErrorLogger::logError(kCleanup, QStringLiteral("não foi possível remover ") + entry,
                              QStringLiteral("Erro ao remover item do diretório de logs"));
}

QCoro::Task<void> AdvancedSettingsController::_clearAppData()
{
    if (m_clearingData)
        co_return;
    m_clearingData = true;
    emit busyChanged();
    QString failure;
    try {
        try {
            logflush::flushAll();
        } catch (const std::exception& e) {
            ErrorLogger::logError(kCleanup, exceptionText(e), QStringLiteral("Erro ao flush de logs antes da limpeza"));
        }

        SettingsStore& store = SettingsStore::instance();
        std::optional<QString> downloaded;
        try {
            downloaded = store.getString(QStringLiteral("downloaded_update_path"));
        } catch (const std::exception& e) {
            ErrorLogger::logError(kCleanup, exceptionText(e), QStringLiteral("Erro ao ler caminho da atualização baixada"));
        }

        // Every preference but the machine's security configuration. The services that
        // hold preferences in memory read the emptied store at once (before the event loop
        // runs again), so nothing on screen or in the next request shows what was cleared,
        // and the cluster's peers are not told that this machine's printers were removed.
        QStringList refused;
        for (const QString& key : store.keys())
            if (!keptOnClear.contains(key) && !store.remove(key))
                refused << key;
        PrinterService::instance().reloadFromStore(false);
        m_updater.initialize();
        readAutoInstall();
        if (!refused.isEmpty())
            failure = QStringLiteral("as preferências não puderam ser apagadas (%1)").arg(refused.join(QStringLiteral(", ")));

        if (downloaded && !downloaded->isEmpty()) {
            const QFileInfo file(*downloaded);
            if ((file.exists() || file.isSymLink()) && !QFile::remove(*downloaded))
                ErrorLogger::logError(kCleanup, QStringLiteral("não foi possível remover ") + *downloaded,
                                      QStringLiteral("Erro ao remover atualização baixada"));
        }

        QStringList leftovers;
        for (const char* name : {"brevindo_update.exe", "brevindo_update.apk", "brevindo_update.zip"})
            leftovers << QDir(QDir::tempPath()).filePath(QString::fromLatin1(name));
        try {
            // Where this system's updater really downloads to, with the signature and the
            // manifest envelope kept beside it.
            const QString own = QDir(platform::updateDownloadFolder()).filePath(platform::installerFileName());
            leftovers << own << own + QStringLiteral(".sig") << updates::envelopePathFor(own);
        } catch (const std::exception& e) {
            ErrorLogger::logError(kCleanup, exceptionText(e), QStringLiteral("Erro ao limpar arquivos temporários de atualização"));
        }
        for (const QString& path : std::as_const(leftovers)) {
            const QFileInfo file(path);
            if ((file.exists() || file.isSymLink()) && !QFile::remove(path))
                ErrorLogger::logError(kCleanup, QStringLiteral("não foi possível remover ") + path,
                                      QStringLiteral("Erro ao limpar arquivos temporários de atualização"));
        }

        co_await _clearLogsDirectory();

        // What was printed holds names and addresses: it goes with the rest.
        if (JobJournal* journal = PrinterService::instance().jobJournal()) {
            QFuture<bool> clearing = offloop::runBlocking([journal] { return journal->clear(); });
            const bool cleared = co_await clearing;
            if (!cleared && failure.isNull())
                failure = QStringLiteral("o histórico de impressões não pôde ser apagado");
        }
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    if (failure.isNull()) {
        tell(QStringLiteral("Dados e cache limpos com sucesso"), QStringLiteral("success"), 3000);
        if (m_mounted)
            emit dataCleared();
    } else {
        tell(QStringLiteral("Erro ao limpar dados: ") + failure, QStringLiteral("error"));
        ErrorLogger::logError(kCleanup, failure, QStringLiteral("Erro ao limpar dados do aplicativo"));
    }
    m_clearingData = false;
    emit busyChanged();
}
