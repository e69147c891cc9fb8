#include "app/entry.h"

#include "app/app_core.h"
#include "app/background_service.h"
#include "app/error_hooks.h"
#include "app/executable_watch.h"
#include "app/shutdown_signals.h"
#include "cli/convert_command.h"
#include "http/http_api_server.h"
#include "cli/print_command.h"
#include "cli/jobs_command.h"
#include "cli/printers_command.h"
#include "cli/settings_command.h"
#include "conversion/pdf_worker_pool.h"
#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/event_logger.h"
#include "logging/exception_text.h"
#include "logging/resource_usage_monitor.h"
#include "platform/process_tuning.h"
#include "ui/app_context.h"
#include "ui/app_window.h"
#include "ui/home_controller.h"
#include "ui/update_dialogs.h"
#include "ui/route_label.h"

#include <QProcess>
#include <QQmlApplicationEngine>
#include <QStringList>
#include <QTimer>

#include <cstdio>

namespace {

void printUsage()
{
    std::fputs("uso: brevindo                      abre a janela\n"
               "     brevindo --background         agente sem janela (API na porta 9999)\n"
               "     brevindo settings get|set|list|remove ...\n"
               "     brevindo printers list|add-network|discover|add-usb|set-default|clear-default|remove|status ...\n"
               "     brevindo convert ARQUIVO --to zpl|pcx|ppla ...\n"
               "     brevindo print ARQUIVO [--printer ENDEREÇO|NOME] [--raw] [--label LxA] [--copies N]\n"
               "     brevindo jobs list|show|preview|reprint ...\n"
               "     brevindo --version\n",
               stdout);
}

void flushLogs()
{
    AppLogger::flush();
    AppLogger::dispose();
    ErrorLogger::flush();
    EventLogger::flush();
}

// Exit status of an agent that stops to be started again as the version just installed;
// its user service restarts it.
constexpr int kRestartExitCode = 75;

// Closing both servers and flushing the logs, then leaving the loop with `exitCode`.
QCoro::Task<void> shutdownAndQuit(HomeController* home, int exitCode = 0)
{
    // A PDF still rendering must not hold up the stop: its worker goes now and its request
    // fails at once.
    PdfWorkerPool::instance().shutdown();
    if (home)
        co_await home->_stopApiServer();
    co_await BackgroundServiceManager::instance().shutdown();
    ResourceUsageMonitor::stop();
    flushLogs();
    QCoreApplication::exit(exitCode);
}

// Closes this program like a normal exit, then starts the version installed in its place.
QCoro::Task<void> restartInto(HomeController* home)
{
    // The path the program was started from; the system marks a replaced file "(deleted)".
    QString program = QCoreApplication::applicationFilePath();
    if (program.endsWith(QLatin1String(" (deleted)")))
        program.chop(10);
    PdfWorkerPool::instance().shutdown();
    if (home)
        co_await home->_stopApiServer();
    co_await BackgroundServiceManager::instance().shutdown();
    ResourceUsageMonitor::stop();
    flushLogs();
    // The ports are free again: the new window takes them as at any start.
    QProcess::startDetached(program, {});
    QCoreApplication::quit();
}

// Start-up steps before the window: the root's services (each step catches and logs its
// own failure), then the in-process background server. The window always opens.
QCoro::Task<void> windowedStartup(AppCore& core)
{
    core.init();
    // The background service: an API server on 9999 inside this process.
    try {
        co_await BackgroundServiceManager::instance().autoStart();
        AppLogger::i(QStringLiteral("Auto-start do serviço em background executado"), QStringLiteral("main"));
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("Falha no auto-start do serviço em background"), exceptionText(e), QStringLiteral("main"));
    }
    // The updater: loads the operator's update choices.
    core.initUpdater();
}

int runWindowed(int argc, char** argv)
{
    GuardedApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Brevindo"));
    app.setApplicationVersion(QStringLiteral("1.0.2"));
    // Read now, while it still names the file this process runs (Qt keeps it).
    (void)QCoreApplication::applicationFilePath();

    AppCore::Options options;
    options.routeLabel = [] { return resourceRouteLabel(); };
    AppCore core(options);
    HomeController home;
    ResourceRouteObserver routes;
    std::unique_ptr<AppContext> context;
    std::unique_ptr<QQmlApplicationEngine> engine;

    onShutdownSignal([&home] { CrashGuard::detach(shutdownAndQuit(&home), QStringLiteral("shutdown")); });

    // An update installed over this program: once no request is being answered the window
    // offers "Reiniciar", which closes this process and starts the new version.
    ExecutableWatch watch([&home] {
        const HttpApiServer* own = home.server();
        const HttpApiServer* background = BackgroundServiceManager::instance().server();
        return (!own || own->requestsInFlight() == 0) && (!background || background->requestsInFlight() == 0);
    }, ExecutableWatch::intervalFromEnvironment(std::chrono::seconds(10)));
    QObject::connect(&watch, &ExecutableWatch::restartWhenIdle, &app, [&context] {
        if (context)
            context->updateDialogs()->offerRestart();
    });
    watch.start();

    CrashGuard::detach(
        [](AppCore* c, HomeController* h, ResourceRouteObserver* r, std::unique_ptr<AppContext>* ctx,
           std::unique_ptr<QQmlApplicationEngine>* out) -> QCoro::Task<void> {
            co_await windowedStartup(*c);
            // The home screen announces its own server through the node's one announcement.
            h->setClusterDiscovery(&c->clusterDiscovery());
            // The window, whatever failed before it; the screens reach the services through
            // the context, made once the services exist.
            *ctx = std::make_unique<AppContext>(h, r);
            // The screen's "Parar" also closes 9999, the port web pages call.
            linkBackgroundServer(*(*ctx)->advanced());
            QObject::connect((*ctx)->updateDialogs(), &UpdateDialogs::restartRequested, h, [h] {
                CrashGuard::detach(restartInto(h), QStringLiteral("restart"));
            });
            *out = openMainWindow(ctx->get());
            // With the window up: an update made ready earlier, then the server's offer.
            (*ctx)->updateDialogs()->checkForUpdatesOnStartup();
        }(&core, &home, &routes, &context, &engine),
        QStringLiteral("start-up"));

    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, [&home] {
        home.unmount();
        CrashGuard::detach(shutdownAndQuit(&home), QStringLiteral("shutdown"));
    });
    app.setQuitOnLastWindowClosed(false);
    const int rc = app.exec();
    engine.reset();
    context.reset();
    return rc;
}

int runBackground(int argc, char** argv)
{
    // The agent without a window renders images and PDFs off screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    GuardedApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Brevindo"));
    app.setApplicationVersion(QStringLiteral("1.0.2"));

    // The windowless agent keeps the same services, daily logs and resource samples as
    // the window.
    AppCore::Options options;
    options.routeLabel = [] { return resourceRouteLabel(); };
    AppCore core(options);
    core.init();
    onShutdownSignal([] { CrashGuard::detach(shutdownAndQuit(nullptr), QStringLiteral("shutdown")); });
    CrashGuard::detach(backgroundServiceMain(), QStringLiteral("backgroundServiceMain"));

    // An update installed over this program: the agent stops when no request is being
    // answered, and its user service starts the new version.
    ExecutableWatch watch([] {
        const HttpApiServer* server = BackgroundServiceManager::instance().server();
        return !server || server->requestsInFlight() == 0;
    }, ExecutableWatch::intervalFromEnvironment(std::chrono::seconds(10)));
    QObject::connect(&watch, &ExecutableWatch::executableReplaced, [] {
        BackgroundServiceManager::print(QStringLiteral("Nova versão do Brevindo instalada; o agente será reiniciado quando estiver ocioso"));
    });
    QObject::connect(&watch, &ExecutableWatch::restartWhenIdle, [] {
        BackgroundServiceManager::print(QStringLiteral("Reiniciando o agente com a nova versão..."));
        CrashGuard::detach(shutdownAndQuit(nullptr, kRestartExitCode), QStringLiteral("restart"));
    });
    watch.start();
    return app.exec();
}

// Administration commands need no platform plugin: a core application keeps their
// standard error free of display chatter, so scripts see only the command's own lines.
int runCommand(int argc, char** argv, int (*command)(const QStringList&))
{
    QCoreApplication app(argc, argv);
    installSettingsLogHook();
    return command(app.arguments().mid(2));
}

} // namespace

int brevindoMain(int argc, char** argv)
{
    if (argc < 2) {
        platform::tuneAllocatorForServing();
        platform::settleLocalTimeZone();
        return runWindowed(argc, argv);
    }
    const QString first = QString::fromLocal8Bit(argv[1]);
    if (first == QLatin1String("--background")) {
        platform::tuneAllocatorForServing();
        platform::settleLocalTimeZone();
        return runBackground(argc, argv);
    }
    if (first == QLatin1String("settings"))
        return runCommand(argc, argv, runSettingsCommand);
    if (first == QLatin1String("printers"))
        return runCommand(argc, argv, runPrintersCommand);
    if (first == QLatin1String("convert"))
        return runCommand(argc, argv, runConvertCommand);
    if (first == QLatin1String("print"))
        return runCommand(argc, argv, runPrintCommand);
    if (first == QLatin1String("jobs"))
        return runCommand(argc, argv, runJobsCommand);
    if (first == QLatin1String("--version")) {
        std::puts("brevindo 1.0.2+2");
        return 0;
    }
    if (first == QLatin1String("--help") || first == QLatin1String("-h")) {
        printUsage();
        return 0;
    }
    std::fprintf(stderr, "brevindo: comando desconhecido: %s (veja brevindo --help)\n", argv[1]);
    return 2;
}
