#include "app/app_core.h"

#include "app/background_service.h"
#include "app/error_hooks.h"
#include "cluster/cluster_hello.h"
#include "cluster/cluster_node.h"
#include "cluster/peer_coordinator_sync.h"
#include "conversion/pdf_worker_pool.h"
#include "devices/device_manager.h"
#include "devices/plugin_host.h"
#include "journal/job_journal.h"
#include "logging/app_logger.h"
#include "logging/settings_report.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "mdns/mdns_coordinator_service.h"
#include "platform/window_messages.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "settings/settings_watcher.h"
#include "ui/app_window.h"
#include "updates/auto_updater.h"

#include <QPointer>

namespace {

QPointer<AppCore>& currentRoot()
{
    static QPointer<AppCore> root;
    return root;
}

std::optional<QString> defaultPrinterAddress()
{
    if (const auto& printer = PrinterService::instance().defaultPrinter())
        return printer->address;
    return std::nullopt;
}

// The answer once the root's DeviceManager is gone: the question fails like one the
// plug-in cannot answer.
QCoro::Task<QVariant> noDeviceManager()
{
    throw MethodChannelError("DeviceManager encerrado");
    co_return QVariant();
}

} // namespace

void installSettingsLogHook()
{
    SettingsStore::setLogHook(&reportSettingsStoreToAppLog);
}

AppCore::AppCore(Options options, QObject* parent)
    : QObject(parent)
    , m_options(std::move(options))
{
}

AppCore::~AppCore()
{
    if (m_journal)
        PrinterService::instance().setJobJournal(nullptr);
    if (currentRoot() == this)
        currentRoot() = nullptr;
    if (m_devices) {
        DeviceManager::setInstance(nullptr);
        PrinterService::instance().setConnectedUsbDevicesQuery({});
    }
    if (m_cluster) {
        ClusterNode::setInstance(nullptr);
        PeerCoordinatorSync::instance().setBroadcastCallback({});
        PrinterService::setPeerRemovalNotifier({});
    }
}

AppCore* AppCore::instance()
{
    return currentRoot().data();
}

PrinterService& AppCore::printers() const
{
    return PrinterService::instance();
}

PeerCoordinatorSync& AppCore::peerSync() const
{
    return PeerCoordinatorSync::instance();
}

void AppCore::init()
{
    if (m_initialized)
        return;
    m_initialized = true;
    currentRoot() = this;

    // 1. Logging first, so that every later step can report; the settings store (below
    // logging in the module graph) reports through the application log.
    _initLogging();
    // 2. Resource samples every 10 s, labelled with the screen on top.
    if (m_options.resourceMonitor) {
        std::function<QString()> label = m_options.routeLabel;
        if (!label)
            label = [] { return QStringLiteral("root"); };
        startResourceMonitor(std::move(label));
    }
    // 3. Crash handler and the framework and platform error hooks.
    _initErrorHooks();
    // 4. Printers: the catalog, the default printer and the saved printers; then the USB
    //    plug-in and its client, which the printer service asks for the attached devices.
    _initPrinters();
    _initDevices();
    // 4b. The job journal every print is written to once the printer took it.
    _initJournal();
    // 5. The cluster node every API server of this process answers from, the removal
    //    sync between the printer service and the peers, and the node's announcement.
    _initCluster();
    // 6. Changes the command line makes to the settings file reach the running node.
    _initStoreWatcher();
    // The updater comes after the in-process background server: the entries call
    // initUpdater() at that point of their start-up.
}

void AppCore::initUpdater()
{
    try {
        AutoUpdater::instance().initialize();
        AppLogger::i(QStringLiteral("Auto updater inicializado com suporte ao Android"), QStringLiteral("main"));
    } catch (...) {
        AppLogger::e(QStringLiteral("Erro ao inicializar o auto updater"), exceptionText(std::current_exception()), QStringLiteral("main"));
    }
}

void AppCore::_initLogging()
{
    installSettingsLogHook();
    if (m_options.logging)
        initLogging();
}

void AppCore::_initErrorHooks()
{
    if (!m_options.processHooks)
        return;
    try {
        installErrorHooks();
    } catch (...) {
        AppLogger::e(QStringLiteral("Não foi possível configurar o listener de erros do worker"), exceptionText(std::current_exception()),
                     QStringLiteral("crash"));
    }
}

void AppCore::_initPrinters()
{
    initPrinters();
    // PDF worker limits come from the settings; workers start on the first PDF.
    PdfWorkerPool::instance().configure(PdfWorkerSettings::fromStore());
}

void AppCore::_initCluster()
{
    m_cluster = new ClusterNode(ClusterClock::system(), this);
    ClusterNode::setInstance(m_cluster);

    // A printer removed here is announced to the peers through the node; a removal heard
    // from a peer is applied without being passed on (PeerCoordinatorSync).
    PrinterService::setPeerRemovalNotifier([](const QString& address) { PeerCoordinatorSync::instance().notifyPrinterRemoved(address); });
    const QPointer<ClusterNode> node(m_cluster);
    PeerCoordinatorSync::instance().setBroadcastCallback([node](const QString& address) {
        if (!node) {
            AppLogger::w(QStringLiteral("[P2P] Broadcast callback não configurado"), QStringLiteral("p2p_sync"));
            return;
        }
        CrashGuard::detach(node->broadcastPrinterRemoval(address), QStringLiteral("broadcastPrinterRemoval"));
    });
    AppLogger::i(QStringLiteral("[P2P] Callback de broadcast registrado"), QStringLiteral("http_api"));

    m_discovery = new MdnsCoordinatorService(ClusterClock::system(), this);
    MdnsCoordinatorService* discovery = m_discovery;
    discovery->setHelloSender(clusterhello::makeHelloSender(
        [discovery] { return HelloOrigin{discovery->hostName(), discovery->ownIpv4(), discovery->apiPort(), discovery->printerKey()}; }));

    // The default printer decides the node's cluster: its coordinators learn which cluster
    // has the printer, and the hellos name the new cluster at once.
    connect(&printers(), &PrinterService::defaultPrinterChanged, this, &AppCore::_onDefaultPrinterChanged);
}

void AppCore::_initDevices()
{
    try {
        if (m_options.processHooks) {
            // Device broadcasts reach the top-level window; the plug-in's delegates see them.
            platform::installWindowMessageHook([](void* window, quint32 message, quintptr wparam, qintptr lparam, qintptr* result) {
                return PluginHost::instance().dispatchWindowMessage(window, message, wparam, lparam, result);
            });
        }
        // A missing or broken plug-in is logged by the host; the questions then fail and
        // USB discovery finds nothing.
        if (m_options.devicePlugin)
            DeviceManager::loadPlugin();
        // One client of the channel at a time: a command or a test may have made one.
        DeviceManager::resetInstance();
        m_devices = new DeviceManager(PluginHost::instance(), this);
        DeviceManager::setInstance(m_devices);
        const QPointer<DeviceManager> devices(m_devices);
        printers().setConnectedUsbDevicesQuery([devices]() -> QCoro::Task<QVariant> {
            return devices ? devices->connectedDevices() : noDeviceManager();
        });
        connect(m_devices, &DeviceManager::changed, this, &AppCore::_onDeviceChanged);
    } catch (...) {
        const QString error = exceptionText(std::current_exception());
        AppLogger::e(QStringLiteral("Erro ao iniciar o DeviceManager"), error, QStringLiteral("main"));
        ErrorLogger::logError(QStringLiteral("main"), error, QStringLiteral("Erro ao iniciar o DeviceManager"));
    }
}

void AppCore::_initJournal()
{
    m_journal = new JobJournal(JobJournal::defaultPath(), this);
    m_journal->openInBackground();
    printers().setJobJournal(m_journal);
}

void AppCore::_onDeviceChanged()
{
    const std::optional<DeviceEvent> event = m_devices->lastEvent();
    if (!event)
        return;
    const bool added = event->eventType == EventType::add;
    AppLogger::i(added ? QStringLiteral("DeviceManager: dispositivo conectado") : QStringLiteral("DeviceManager: dispositivo desconectado"),
                 QStringLiteral("main"));
    // Shown by the window's frame; without a window nobody listens.
    Shell::instance().showSnackBar(added ? QStringLiteral("Novo dispositivo detectado!") : QStringLiteral("Dispositivo removido!"));
}

void AppCore::_onDefaultPrinterChanged()
{
    const std::optional<QString> key = defaultPrinterAddress();
    AppLogger::i(QStringLiteral("Impressora padrão mudou: cluster ") + key.value_or(ClusterNode::unknownPrinterKey), QStringLiteral("main"));
    m_cluster->defaultPrinterChanged();
    m_discovery->setPrinterKey(key);
}

void AppCore::_initStoreWatcher()
{
    m_storeWatcher = new SettingsWatcher(m_options.storePollInterval, {}, this);
    // Reloading emits the printer service's change signals, which move the cluster; a
    // saved printer gone from the file is announced to the peers by the reload itself.
    connect(m_storeWatcher, &SettingsWatcher::changed, this, [this] {
        CrashGuard::guard([this] { printers().reloadFromStore(); }, QStringLiteral("reloadFromStore"));
    });
    m_storeWatcher->start();
}

QCoro::Task<void> AppCore::startClusterDiscovery(int apiPort)
{
    QString failure;
    try {
        printers().reloadFromStore();
        co_await m_discovery->start(apiPort, defaultPrinterAddress());
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    if (!failure.isNull()) {
        AppLogger::w(QStringLiteral("Falha ao iniciar mDNS: ") + failure, QStringLiteral("app"));
        ErrorLogger::logError(QStringLiteral("main"), failure, QStringLiteral("Falha ao iniciar mDNS"), std::nullopt);
    }
}

QCoro::Task<void> AppCore::stopClusterDiscovery()
{
    QString failure;
    try {
        co_await m_discovery->stop(); // withdraws the announcement with goodbye packets
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    if (!failure.isNull()) {
        AppLogger::w(QStringLiteral("Falha ao parar mDNS: ") + failure, QStringLiteral("app"));
        ErrorLogger::logError(QStringLiteral("main"), failure, QStringLiteral("Falha ao parar mDNS"), std::nullopt);
    }
}
