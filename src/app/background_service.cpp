/*
 * Runs the API server on port 9999 inside the process and drives the windowless agent around it.
 * BackgroundServiceManager is a function-local singleton whose running flag, hold flag and owned
 * server are shared by autoStart, start, stop, resume and the friend backgroundServiceMain. The
 * agent's path is: start the server (retried every 5 s), start the hourly update checker, announce
 * the node with the server's port, then beat every 30 s. The update chain runs check, then
 * download, then verify, then record in the settings store, then notify, and each step logs its
 * own failure. The start-up helpers at the end are shared with the windowed entry, and every
 * console line passes through print so a test can capture it.
 */
#include "app/background_service.h"

#include "async/off_loop.h"
#include "http/http_api_server.h"
#include "app/app_core.h"
#include "printers/printer_service.h"
#include "logging/app_logger.h"
#include "settings/settings_store.h"
#include "logging/daily_log_file.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/event_logger.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"
#include "logging/resource_usage_monitor.h"
#include "platform/installer_launch.h"
#include "ui/advanced_settings_controller.h"
#include "updates/auto_updater.h"
#include "updates/update_manifest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QHostInfo>
#include <QPointer>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include <chrono>

using namespace std::chrono_literals;

namespace {

// A function-local static, so the sink exists on first use whatever the static initialisation
// order; while it holds no target, print falls back to the console.
std::function<void(const QString&)>& printer()
{
    static std::function<void(const QString&)> p;
    return p;
}

// Resolves "localhost" off the loop: the system resolver may block.
QCoro::Task<QHostInfo> lookupLocalhost()
{
    // The blocking lookup runs through offloop::runBlocking and is awaited, so the event loop
    // keeps serving while the resolver waits.
    auto lookup = offloop::runBlocking([] { return QHostInfo::fromName(QStringLiteral("localhost")); });
    const QHostInfo info = co_await lookup;
    // A resolver error becomes an exception so the heartbeat's catch logs it like any other
    // failure.
    if (info.error() != QHostInfo::NoError)
        throw std::runtime_error(info.errorString().toStdString());
    co_return info;
}

// A headless agent that shares a printer takes part in its cluster, as the home screen
// does: the root's announcement, for this server's port.
QCoro::Task<void> joinCluster(int apiPort)
{
    // With no root built, nothing is announced and the coroutine just ends.
    if (AppCore* root = AppCore::instance())
        co_await root->startClusterDiscovery(apiPort);
}

} // namespace

void BackgroundServiceManager::setPrinter(std::function<void(const QString&)> p)
{
    printer() = std::move(p);
}

void BackgroundServiceManager::print(const QString& line)
{
    if (printer()) {
        printer()(line);
        return;
    }
    printConsoleLine(line);
}

BackgroundServiceManager::BackgroundServiceManager() = default;
BackgroundServiceManager::~BackgroundServiceManager() = default;

BackgroundServiceManager& BackgroundServiceManager::instance()
{
    // Built on the first call and kept for the life of the process; the constructor is private, so
    // this is the only instance.
    static BackgroundServiceManager manager;
    return manager;
}

QCoro::Task<void> BackgroundServiceManager::autoStart()
{
    // Stopped by the operator: a retry planned before that does not bring it back.
    if (m_running || m_held)
        co_return;
    print(QStringLiteral("Iniciando serviço automaticamente..."));
    QString failure;
    try {
        co_await start();
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    // A null failure means start returned without throwing; only the catch above fills it.
    if (failure.isNull())
        co_return;
    print(QStringLiteral("Erro no auto-start: ") + failure);
    ErrorLogger::logError(QStringLiteral("background_service"), failure, QStringLiteral("Erro no auto-start"), std::nullopt);
    // The retry reaches the manager through instance() and goes through autoStart again, so a
    // stop() before the 10 s pass sets m_held and the retry returns at once. Each failed retry
    // plans the next one, so attempts repeat every 10 s until one succeeds or the operator stops
    // the server.
    QTimer::singleShot(10s, [] { CrashGuard::detach(BackgroundServiceManager::instance().autoStart(), QStringLiteral("autoStart")); });
}

QCoro::Task<void> BackgroundServiceManager::start()
{
    // A second start while running is a no-op, not an error.
    if (m_running) {
        print(QStringLiteral("Serviço já está rodando"));
        co_return;
    }
    print(QStringLiteral("Iniciando background service..."));
    // Set before the await, so a start or autoStart arriving while the server is still opening
    // sees it running and returns.
    m_running = true;
    QString failure;
    try {
        auto server = std::make_unique<HttpApiServer>();
        // The manager owns the server before the await, so server() reports it and stop() can take
        // it while it is still starting.
        HttpApiServer* raw = server.get();
        m_server = std::move(server);
        co_await raw->start(9999);
        print(QStringLiteral("Background service iniciado com sucesso na porta 9999"));
        co_return;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    // Cleared so a later autoStart tries again; m_server keeps the server that failed until the
    // next start or stop replaces it.
    m_running = false;
    print(QStringLiteral("Erro ao iniciar background service: ") + failure);
    ErrorLogger::logError(QStringLiteral("background_service"), failure,
                          QStringLiteral("Erro ao iniciar background service"), std::nullopt);
    // Rethrown after logging so autoStart, or any caller awaiting start, sees the failure.
    throw std::runtime_error(failure.toStdString());
}

QCoro::Task<void> BackgroundServiceManager::shutdown()
{
    // stop() also sets the hold, so a retry planned by autoStart does not reopen the port during
    // shutdown; the announcement is withdrawn only after the server is down.
    co_await stop();
    if (AppCore* root = AppCore::instance())
        co_await root->stopClusterDiscovery();
}

QCoro::Task<void> BackgroundServiceManager::stop()
{
    // The hold goes up first: a retry timer firing during the await below returns without
    // starting.
    m_held = true;
    m_running = false;
    // Released from the manager before the await: a start meanwhile makes a new one. A
    // server still handling requests is only stopped here and frees itself after the last.
    std::unique_ptr<HttpApiServer> server = std::move(m_server);
    if (!server)
        co_return;
    QString failure;
    try {
        co_await server->stop();
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    server.reset();
    if (!failure.isNull())
        AppLogger::e(QStringLiteral("Erro ao parar API Server"), failure, QStringLiteral("main"));
    else
        print(QStringLiteral("Background service parado"));
}

QCoro::Task<void> BackgroundServiceManager::resume()
{
    // The hold is lifted before autoStart, whose own check would otherwise return at once; if a
    // server is already running, autoStart does nothing.
    m_held = false;
    co_await autoStart();
}

void linkBackgroundServer(AdvancedSettingsController& controller)
{
    // Each lambda looks up the singleton when it is called, so the controller keeps no pointer to
    // the manager.
    controller.setLinkedServer({
        [] { return BackgroundServiceManager::instance().resume(); },
        [] { return BackgroundServiceManager::instance().stop(); },
    });
}

QCoro::Task<void> BackgroundServiceManager::_startUpdateChecker()
{
    try {
        // The process-wide updater and its initialize() are taken only when no updater was set
        // before; a test that calls setUpdater first keeps its own and skips the initialisation.
        if (!m_updater) {
            m_updater = &AutoUpdater::instance();
            // The operator's choices (automatic installation, skipped version) hold for
            // the windowless agent too.
            m_updater->initialize();
        }
        // The first check starts now but is detached, not awaited, so this coroutine finishes
        // without waiting for the network.
        CrashGuard::detach(_checkForUpdatesInBackground(), QStringLiteral("background update check"));
        // The timer and its connection are made once; a later call only restarts the same timer
        // instead of adding a second timeout handler.
        if (!m_updateTimer) {
            m_updateTimer = std::make_unique<QTimer>();
            m_updateTimer->setInterval(std::chrono::minutes(60));
            QObject::connect(m_updateTimer.get(), &QTimer::timeout, [this] {
                CrashGuard::detach(_checkForUpdatesInBackground(), QStringLiteral("background update check"));
            });
        }
        m_updateTimer->start();
        print(QStringLiteral("Verificação de atualizações em background iniciada (intervalo: 60min)"));
    } catch (const std::exception& e) {
        print(QStringLiteral("Erro ao iniciar verificação de atualizações: ") + exceptionText(e));
        ErrorLogger::logError(QStringLiteral("background_service"), exceptionText(e),
                              QStringLiteral("Erro ao iniciar verificação de atualizações"), std::nullopt);
    }
    // Without a co_await in the body, this co_return is what makes the function a coroutine
    // returning a Task.
    co_return;
}

QCoro::Task<void> BackgroundServiceManager::_checkForUpdatesInBackground()
{
    QString failure;
    try {
        print(QStringLiteral("Verificando atualizações em background..."));
        // Falls back to the process-wide updater when the checker has not started, for example
        // when a test calls the check directly.
        AutoUpdater& updater = m_updater ? *m_updater : AutoUpdater::instance();
        const bool found = co_await updater.checkForUpdates(true);
        const std::optional<QString> latest = updater.latestVersion();
        // A positive result is not enough: without a version string there is nothing to compare
        // with a recorded download.
        if (!found || !latest) {
            print(QStringLiteral("Nenhuma atualização disponível"));
            co_return;
        }
        print(QStringLiteral("Nova atualização encontrada: ") + *latest);
        auto& store = SettingsStore::instance();
        // A download recorded earlier counts only while its file is still there: the
        // temporary directory is emptied at reboots and old downloads are pruned.
        const std::optional<QString> recordedPath = store.getString(QStringLiteral("downloaded_update_path"));
        // All three must hold: the recorded version equals the latest, a path is recorded, and the
        // file is still there. Any miss leads to a new download.
        const bool recorded = store.getString(QStringLiteral("downloaded_update_version")) == latest && recordedPath &&
                              QFileInfo::exists(*recordedPath);
        if (recorded) {
            print(QStringLiteral("Atualização já foi baixada anteriormente"));
            co_await _notifyUpdateReady();
        } else {
            print(QStringLiteral("Iniciando download automático da atualização..."));
            co_await _downloadUpdateInBackground();
        }
        co_return;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    print(QStringLiteral("Erro durante verificação de atualizações em background: ") + failure);
    ErrorLogger::logError(QStringLiteral("background_service"), failure,
                          QStringLiteral("Erro durante verificação de atualizações em background"), std::nullopt);
}

QCoro::Task<void> BackgroundServiceManager::_downloadUpdateInBackground()
{
    QString failure;
    try {
        print(QStringLiteral("Baixando atualização em background..."));
        AutoUpdater& updater = m_updater ? *m_updater : AutoUpdater::instance();
        // Read before downloading, so the version recorded below is the one the check found.
        const std::optional<QString> version = updater.latestVersion();
        const std::optional<QString> path = co_await updater.downloadUpdate();
        if (!path) {
            print(QStringLiteral("Falha no download da atualização"));
            co_return;
        }
        print(QStringLiteral("Download concluído: ") + *path);
        // Only a package that matches its signed manifest is announced as ready to install.
        std::optional<QString> refused = updates::verifyDownloadedUpdate(*path, platform::updateOsName());
        if (!refused)
            refused = platform::verifyInstallerSignature(*path);
        // A refused package is not recorded, so the next hourly check downloads it again.
        if (refused) {
            print(QStringLiteral("Atualização baixada recusada: ") + *refused);
            ErrorLogger::logError(QStringLiteral("background_service"), *refused, QStringLiteral("Atualização baixada recusada"),
                                  std::nullopt);
            co_return;
        }
        auto& store = SettingsStore::instance();
        // An absent version is stored as an empty string, which no later latest version compares
        // equal to as an optional holding a version.
        store.setString(QStringLiteral("downloaded_update_version"), version.value_or(QString()));
        store.setString(QStringLiteral("downloaded_update_path"), *path);
        // Milliseconds since the epoch.
        store.setInt(QStringLiteral("download_timestamp"), QDateTime::currentMSecsSinceEpoch());
        co_await _notifyUpdateReady();
        co_return;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    print(QStringLiteral("Erro durante download em background: ") + failure);
    ErrorLogger::logError(QStringLiteral("background_service"), failure, QStringLiteral("Erro durante download em background"),
                          std::nullopt);
}

QCoro::Task<void> BackgroundServiceManager::_notifyUpdateReady()
{
    QString failure;
    try {
        print(QStringLiteral("Atualização pronta para instalação - enviando notificação..."));
        // A failed write throws, so no notification goes out and the failure is logged below.
        if (!SettingsStore::instance().setBool(QStringLiteral("update_ready_for_install"), true))
            throw std::runtime_error("não foi possível gravar update_ready_for_install");
        co_await _sendLocalNotification();
        print(QStringLiteral("Notificação de atualização enviada"));
        co_return;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    print(QStringLiteral("Erro ao notificar atualização pronta: ") + failure);
    ErrorLogger::logError(QStringLiteral("background_service"), failure, QStringLiteral("Erro ao notificar atualização pronta"),
                          std::nullopt);
}

// The notification is a block of lines through print: the console, or the sink a test installed.
QCoro::Task<void> BackgroundServiceManager::_sendLocalNotification()
{
    try {
        print(QStringLiteral("=== NOTIFICAÇÃO DE ATUALIZAÇÃO ==="));
        print(QStringLiteral("Título: Atualização Disponível"));
        print(QStringLiteral("Mensagem: Uma nova versão do Brevindo foi baixada e está pronta para instalação."));
        print(QStringLiteral("Plataforma: ") + platform::updateOsName());
        print(QStringLiteral("================================"));
    } catch (const std::exception& e) {
        print(QStringLiteral("Erro ao enviar notificação local: ") + exceptionText(e));
        ErrorLogger::logError(QStringLiteral("background_service"), exceptionText(e), QStringLiteral("Erro ao enviar notificação local"),
                              std::nullopt);
    }
    co_return;
}

void initLogging()
{
    try {
        // Size cap of each daily file and how long files are kept, before any file opens
        // (opening prunes old files).
        DailyLogFile::Limits limits;
        auto& store = SettingsStore::instance();
        // Values outside 1–10240 MB or 1–3650 days, or absent, keep the defaults of Limits. For
        // example, 50 MB gives a cap of 50 × 1024 × 1024 = 52,428,800 bytes.
        if (const auto mb = store.getInt(QStringLiteral("log_max_file_mb")); mb && *mb >= 1 && *mb <= 10240)
            limits.maxFileBytes = *mb * 1024 * 1024;
        if (const auto days = store.getInt(QStringLiteral("log_retention_days")); days && *days >= 1 && *days <= 3650)
            limits.retentionDays = static_cast<int>(*days);
        DailyLogFile::setLimits(limits);
        AppLogger::initFileLogging();
        ErrorLogger::initFileLogging();
        EventLogger::initFileLogging();
        AppLogger::minConsoleLevel = AppLogLevel::info;
        AppLogger::minFileLevel = AppLogLevel::info;
        // These four categories write info and above to the file.
        for (const char* category : {"printer_conn", "printer_service", "http_api", "api_service"})
            AppLogger::setCategoryFileLevel(QString::fromLatin1(category), AppLogLevel::info);
        // printer_conn gets a 5 s throttle and printer_service 0 s.
        AppLogger::setCategoryThrottle(QStringLiteral("printer_conn"), 5s);
        AppLogger::setCategoryThrottle(QStringLiteral("printer_service"), 0s);
    } catch (const std::exception& e) {
        ErrorLogger::logError(QStringLiteral("logger"), exceptionText(e), QStringLiteral("Erro ao inicializar logs"), std::nullopt);
    }
}

void initPrinters()
{
    try {
        auto& printers = PrinterService::instance();
        printers.initialize();
        AppLogger::i(QStringLiteral("PrinterService inicializado - impressora padrão carregada"), QStringLiteral("main"));
        // The default printer may be absent; its name and address are logged only when one is set.
        const auto& def = printers.defaultPrinter();
        if (!def)
            AppLogger::i(QStringLiteral("Nenhuma impressora padrão configurada"), QStringLiteral("main"));
        else
            AppLogger::i(QStringLiteral("Impressora padrão encontrada: ") + def->name + QStringLiteral(" (") + def->address + QStringLiteral(")"),
                         QStringLiteral("main"));
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("Erro ao inicializar PrinterService"), exceptionText(e), QStringLiteral("main"));
    }
}

void startResourceMonitor(std::function<QString()> labelProvider)
{
    try {
        // The provider is moved into the monitor, which reads the label for its samples.
        ResourceUsageMonitor::start(std::move(labelProvider));
        AppLogger::i(QStringLiteral("Resource usage monitor iniciado"), QStringLiteral("resource"));
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("Erro ao iniciar resource monitor"), exceptionText(e), QStringLiteral("resource"));
    }
}

QCoro::Task<void> backgroundServiceMain()
{
    auto& manager = BackgroundServiceManager::instance();
    // A critical failure while starting is reported and the whole start is tried again
    // 5 s later; once up, the heartbeat runs for the life of the process.
    for (;;) {
        QString failure;
        try {
            BackgroundServiceManager::print(QStringLiteral("Iniciando Brevindo Background Service..."));
            // A new server is made unless one exists and is running; after a failed attempt,
            // m_running is false, so the next pass replaces the server that failed.
            if (!manager.m_server || !manager.m_running) {
                auto server = std::make_unique<HttpApiServer>();
                HttpApiServer* raw = server.get();
                manager.m_server = std::move(server);
                co_await raw->start(9999);
            }
            BackgroundServiceManager::print(QStringLiteral("Brevindo Background Service iniciado com sucesso"));
            BackgroundServiceManager::print(QStringLiteral("Servidor HTTP API rodando na porta 9999"));
            // Set only after the server started, unlike start(), which sets it before the await.
            manager.m_running = true;
        } catch (const std::exception& e) {
            failure = exceptionText(e);
        }
        // A null failure means the pass completed, which ends the retry loop.
        if (failure.isNull())
            break;
        BackgroundServiceManager::print(QStringLiteral("Erro crítico no serviço em background: ") + failure);
        ErrorLogger::logError(QStringLiteral("background_service"), failure,
                              QStringLiteral("Erro crítico no serviço em background"), std::nullopt);
        // No cap on attempts: the agent keeps retrying every 5 s until the server starts.
        co_await QCoro::sleepFor(5s);
    }

    // Runs only once the server is up; it returns quickly because the first check is detached.
    co_await manager._startUpdateChecker();
    // m_server is non-null here, since the loop ends only after a pass that either kept or created
    // a server.
    co_await joinCluster(manager.m_server->port());

    for (;;) {
        // The first heartbeat comes 30 s after start-up, not at once.
        co_await QCoro::sleepFor(30s);
        try {
            // A failed lookup is printed and logged, and the loop goes on to the next beat.
            co_await lookupLocalhost();
            const QString now = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
            BackgroundServiceManager::print(QStringLiteral("Background service heartbeat - ") + now);
        } catch (const std::exception& e) {
            BackgroundServiceManager::print(QStringLiteral("Heartbeat error (ignorado): ") + exceptionText(e));
            ErrorLogger::logError(QStringLiteral("background_service"), exceptionText(e), QStringLiteral("Heartbeat error"), std::nullopt);
        }
    }
}
