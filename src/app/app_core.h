#pragma once

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class ClusterNode;
class DeviceManager;
class JobJournal;
class MdnsCoordinatorService;
class PeerCoordinatorSync;
class PrinterService;
class SettingsStore;
class SettingsWatcher;

// The composition root: creates the process-wide services in order and installs every
// hook between them, in init() and nowhere else. Both program entries (the window and
// `--background`) build one; tests build their own with the process-level hooks left out.
// The static accessors of the services (PrinterService::instance(), ClusterNode::instance()
// ...) answer with what the root created.
class AppCore : public QObject {
    Q_OBJECT
public:
    struct Options {
        // Daily log files and their levels, the resource monitor, and the process-level
        // error hooks (Qt messages, terminate, the crash guard's clean-up). A test root
        // leaves them to the test.
        bool logging = true;
        bool resourceMonitor = true;
        bool processHooks = true;
        // How often the settings file is checked for changes made by another process.
        std::chrono::milliseconds storePollInterval{1000};
        // Where the resource monitor reads the name of the screen on top.
        std::function<QString()> routeLabel;
        // Loads the USB device plug-in (hotplex) from the program's folder. A test that
        // registers a plug-in of its own on the plug-in host leaves it off.
        bool devicePlugin = true;
    };

    explicit AppCore(Options options, QObject* parent = nullptr);
    AppCore() : AppCore(Options{}) {}
    ~AppCore() override;

    // The root of this process, or nullptr before one was built.
    static AppCore* instance();

    // Creates the services and wires them; each step logs its own failure and the next
    // one still runs. Call once.
    void init();
    // Loads the updater's settings (skipped version, automatic installation); the start-up
    // runs it after the in-process background server. Logs its own failure.
    void initUpdater();

    PrinterService& printers() const;
    ClusterNode& cluster() const { return *m_cluster; }
    PeerCoordinatorSync& peerSync() const;
    SettingsWatcher& storeWatcher() const { return *m_storeWatcher; }
    // The client of the USB plug-in: its `changed` signal tells of arrivals and removals
    // (each logged here, with a snack bar for the window), and the printer service asks it
    // which USB devices are attached.
    DeviceManager& devices() const { return *m_devices; }
    // What was printed (jobs.db in the support folder).
    JobJournal& jobJournal() const { return *m_journal; }
    // The node's announcement and hello sender. One per process: whoever starts the API
    // server that peers should reach starts it with that server's port.
    MdnsCoordinatorService& clusterDiscovery() const { return *m_discovery; }
    // Announces the node for the server on `apiPort`, in the default printer's cluster.
    // Failures are logged; the server stays up whatever happens here.
    QCoro::Task<void> startClusterDiscovery(int apiPort);
    // Withdraws the announcement (failures logged).
    QCoro::Task<void> stopClusterDiscovery();

private:
    void _initLogging();
    void _initErrorHooks();
    void _initPrinters();
    void _initCluster();
    void _initStoreWatcher();
    void _initDevices();
    void _initJournal();
    void _onDefaultPrinterChanged();
    void _onDeviceChanged();

    Options m_options;
    bool m_initialized = false;
    ClusterNode* m_cluster = nullptr;
    MdnsCoordinatorService* m_discovery = nullptr;
    SettingsWatcher* m_storeWatcher = nullptr;
    DeviceManager* m_devices = nullptr;
    JobJournal* m_journal = nullptr;
};

// The settings store's reports go to the application log (also for the command-line
// commands, which build no root).
void installSettingsLogHook();
