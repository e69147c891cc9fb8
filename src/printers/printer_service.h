#pragma once

#include "printers/print_target.h"
#include "printers/printer_device.h"
#include "settings/settings_store.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class JobJournal;
class PrinterBrandService;
class MdnsQuerier;
class DnsName;
struct PrinterCalibration;
namespace platform {
struct UsbPrintInterface;
class UsbPrinterIo;
class PrintSpooler;
struct SpoolerQueue;
}

// Who asked for a print, for the job journal.
struct PrintJobContext {
    QString source = QStringLiteral("http"); // "http", "cli", "window", "cluster"
    QString route;                            // the API route or what the window did
    QString origin;                           // the page's Origin header, empty without one
    QString reprintOf;                        // the journal id of the job printed again
    // A journal row already written for this job (a batch page queued on the leader):
    // its outcome is filled in instead of a new row being written.
    QString journalId;
};

// What handing a job to a printer came to.
struct PrintOutcome {
    bool printed = false;
    QString error;     // the transport's reason when not printed
    QString journalId; // the job's journal row (empty when the journal is off or absent)
};

// The single printer service: the default printer, the saved network and USB printers
// and their persistence in the settings store ("saved_printers", "default_printer"),
// plus the state the print transport and the connection test share.
//
// The persistence operations are synchronous: the store is a local SQLite file, and the
// command-line commands call them outside any event loop. Coroutines simply call them.
//
// Screens and the cluster follow it through its signals: defaultPrinterChanged and
// savedPrintersChanged fire whenever memory changed, whether this process made the change
// or reloadFromStore() picked up one made by another process.
class PrinterService : public QObject {
    Q_OBJECT
public:
    // Called with the address of a printer removed here, so the cluster can tell its
    // peers. Process-wide; the cluster installs it when it starts. Without one, removal
    // logs that no broadcast is configured.
    using PeerRemovalNotifier = std::function<void(const QString& address)>;

    static PrinterService& instance();
    // Tests: drop the process-wide instance; the next instance() starts empty.
    static void resetInstance();
    static void setPeerRemovalNotifier(PeerRemovalNotifier notifier);

    // catalog: the catalog to consult; nullptr means PrinterBrandService::instance(),
    // looked up at each use.
    explicit PrinterService(PrinterBrandService* catalog = nullptr, QObject* parent = nullptr);
    ~PrinterService() override;

    // Loads the catalog, then the default printer, then the saved printers. Called at
    // start-up and whenever the printer setup screen opens. A missing "default_printer"
    // keeps the default printer already in memory.
    void initialize();

    // Brings memory in line with the store when another process (the command-line
    // "printers" commands) changed "default_printer" or "saved_printers" since this
    // instance last read or wrote them. Cheap when nothing changed (two key reads, no
    // parsing), so request handlers call it before using the default printer. Unlike
    // initialize(), a default printer deleted from the store is forgotten here. A default
    // set only in memory (USB device chosen without persisting) stays until the stored
    // text changes. A saved printer that vanished from the stored list was removed by
    // another process (the command line): the peers are told, as for a removal made here.
    // Returns true when something was reloaded. notifyPeers false: the store was emptied
    // here on purpose (clearing this machine's data) and the peers keep their printers.
    bool reloadFromStore(bool notifyPeers = true);

    const std::optional<PrinterDevice>& defaultPrinter() const { return m_defaultPrinter; }

    QList<PrinterDevice> getAllSavedPrinters() const; // network printers, then USB printers
    QList<PrinterDevice> getManualNetworkPrinters() const { return m_savedNetworkPrinters; }
    QList<PrinterDevice> getManualUsbPrinters() const { return m_savedUsbPrinters; }

    // Makes the printer the default and stores it; a missing language is taken from the
    // catalog. The saved lists are not touched. False (and the previous default kept) when
    // the store cannot be written.
    bool setDefaultPrinter(const PrinterDevice& printer);
    // Deletes the stored default and forgets it; false when the store refuses.
    bool clearDefaultPrinter();
    // Removes a saved printer (every record with that address, from both lists), its
    // calibration settings, writes the removal to the error log and, with notifyPeers,
    // tells the cluster. The default printer cannot be removed. False when nothing was
    // removed or the new list could not be stored (memory is then left unchanged).
    bool removePrinterByAddress(const QString& address, bool notifyPeers = true);
    // Adds the printer to the saved list of its type, replacing the first record with the
    // same address, and stores the lists. False when the store cannot be written (the
    // in-memory lists keep the change).
    bool savePrinter(const PrinterDevice& printer);

    // --- Print targets (print_target_resolution.cpp)
    // The printer a request names: a saved printer (or the default printer) whose address is
    // exactly `wanted`, else the first whose name equals it without regard to letter case.
    // Re-reads the store first (the command line may have changed it).
    std::optional<PrinterDevice> findPrinter(const QString& wanted);
    // The same by address only.
    std::optional<PrinterDevice> findPrinterByAddress(const QString& address);
    // Where a request prints, read once: the printer `wanted` names (see findPrinter), or
    // the default printer when `wanted` is absent or empty, with its calibration and
    // language. nullopt when there is no such printer.
    std::optional<PrintTarget> resolveTarget(const std::optional<QString>& wanted = std::nullopt);
    // The target for a printer record already chosen.
    PrintTarget targetFor(const PrinterDevice& printer);
    // The calibration texts stored for `address` (the keys without an address when it is
    // empty). Cheap when the store has not changed since the last call for that address.
    static PrintCalibration readCalibration(const QString& address);
    // The printer's own language, else its catalog entry's.
    std::optional<QString> languageOf(const PrinterDevice& printer);

    // --- Print transport (printer_transport.cpp)
    // Hands the bytes, unchanged, to the default printer as the store has it now
    // (printData(bytes, target) with that printer). False when there is none.
    // `context` says who asked, for the job journal.
    QCoro::Task<bool> printData(QByteArray bytes, PrintJobContext context = {});
    // Hands the bytes, unchanged, to the target's printer: one raw TCP connection for a
    // network printer (port from the address, else 9100; 5 s to connect), one open and one
    // write of the whole job on the device path for a USB printer. True when every byte was
    // handed over; every failure is a logged false, never an exception. Every print of the
    // program goes through here (and printTo). `failure`, when given, receives why the bytes
    // did not get through (a short Portuguese text); it must live until the print completes.
    QCoro::Task<bool> printData(QByteArray bytes, PrintTarget target, QString* failure = nullptr, PrintJobContext context = {});
    // Hands the bytes, unchanged, to `printer` and journals the job once they were handed
    // over (or failed to be); the journal never delays nor fails the print.
    QCoro::Task<PrintOutcome> printTo(QByteArray bytes, PrinterDevice printer, PrintJobContext context);

    // Where jobs are journaled; nullptr (the default) journals nothing.
    void setJobJournal(JobJournal* journal);
    JobJournal* jobJournal() const;

    // --- Connection test (connection_test.cpp)
    // Is the printer reachable now? Network: a TCP connection opened and closed (2 s to
    // connect, 3 s overall). USB: answered from the last write's result while a direct
    // write runs and for 15 s after it; otherwise the plug-in's device list, the device
    // lookup by ids and an open of the device path. Never throws.
    QCoro::Task<bool> testPrinterConnection(PrinterDevice printer);

    // --- USB device lookup (usb_device_path.cpp)
    // Device path of the attached USB printer with these ids; nullopt when there is none or
    // the lookup failed (the failure is recorded).
    std::optional<QString> resolveDevicePathByIds(int vendorId, int productId);
    // The device path to write a USB printer's jobs to, looked up now from its identity:
    // its ids ("vendorId"/"productId" of the details, else the usb:// address) and, when
    // the record has one, its "serialNumber", which tells identical printers apart (without
    // it the first printer with the ids is taken, and the log says so when there are
    // several). A stored "devicePath" is never trusted: nullopt when no attached printer
    // has that identity. Only a record without any ids falls back on its stored path.
    std::optional<QString> resolveUsbDevicePath(const PrinterDevice& printer);
    // The ids of a USB printer: from its details when both are integers, else from its
    // "usb://VID:PID" address.
    static std::pair<std::optional<int>, std::optional<int>> usbIdsOf(const PrinterDevice& printer);

    // --- USB discovery (usb_discovery.cpp)
    // The USB label printers attached now: the plug-in's printer-class devices, each with
    // its ids, its device path for direct writing and its print queue when they are found;
    // a device that is the default printer keeps the default's name and model. Never
    // throws: an empty list on failure.
    QCoro::Task<QList<PrinterDevice>> findUsbPrinters();
    // The plug-in's "get_connected_devices" answer as it came (see
    // setConnectedUsbDevicesQuery); throws when the plug-in cannot answer.
    QCoro::Task<QVariant> connectedUsbDevices();
    // The present interfaces of the USB printing class, read off the event loop; an empty
    // list when they cannot be enumerated.
    QCoro::Task<QList<platform::UsbPrintInterface>> usbPrintInterfaces();
    // Attaches the printer's print queue ("spoolerName", "driverName", "portName"), makes
    // it the default printer in memory (the stored default is not written) and saves it
    // in the USB list. False on failure.
    QCoro::Task<bool> setUsbDeviceAsPrinter(PrinterDevice printer);
    // The print queue of a USB printer among the spooler's queues: the CUPS queue whose
    // device URI names it (usbQueueUriMatches), else the USB queue whose port token is the
    // printer's (from its address, else its "portName"), or the only such USB queue when the
    // printer has no token. Map keys "name", "driverName", "portName".
    std::optional<QVariantMap> _resolveUsbSpoolerInfo(const PrinterDevice& printer, const QList<platform::SpoolerQueue>& queues);
    // Whether a CUPS USB device URI (usb://Make/Model?serial=…) names this printer: the same
    // maker and model as its device reports (descriptor strings, else "deviceName") and,
    // where both are known, the same "serialNumber".
    static bool usbQueueUriMatches(const QString& uri, const PrinterDevice& printer);
    // The model text of a USB device as the plug-in lists it: its manufacturer and product
    // strings ("Zebra Technologies ZTC ZD220-203dpi ZPL"), else "Impressora USB" ("Windows
    // USB" on Windows).
    static QString usbModelFromDescriptors(const QVariantMap& device);
    // The first "USB<digits>" in the upper-cased text ("usb002" -> "USB002"); empty when none.
    static QString extractPortToken(const QString& text);
    void setPrintSpooler(std::shared_ptr<platform::PrintSpooler> spooler);

    // --- Network printers (network_printer.cpp)
    // Checks that ip:port accepts a TCP connection (2 s), builds the record (catalog brand,
    // model and picture where not given), appends it to the saved network printers and
    // stores them. Throws std::runtime_error carrying the message for the operator when the
    // printer cannot be reached.
    QCoro::Task<PrinterDevice> createNetworkPrinter(QString ip, std::optional<QString> brand, std::optional<QString> model,
                                                    QString name, int port);
    static QString networkPrinterUnreachableMessage(const QString& ip, int port);

    // --- Network discovery (network_discovery.cpp)
    // Printers announced by mDNS ("_pdl-datastream._tcp.local") and those found by a sweep
    // of the local /24 (an address that accepts TCP on 9100-9102, or on 515/631 alone), both
    // searched at once, mDNS results first, one per host, followed by the saved network
    // printers not found. Each found printer is asked its name and model (SNMP, then "~HI"
    // on its raw port). Never throws: the saved network printers on failure. Bounded by
    // the time-outs (500 ms per printing port, 1.5 s for SNMP and for "~HI").
    QCoro::Task<QList<PrinterDevice>> findNetworkPrinters();
    // What probing an address found.
    struct NetworkProbe {
        bool isPrinter = false;         // a printing port accepted a connection
        bool isThermal = false;         // that port was a raw one (9100-9102)
        std::optional<quint16> rawPort; // the raw port that accepted
        std::optional<QString> name;    // the name the printer was given (SNMP sysName)
        std::optional<QString> model;   // from SNMP, else from "~HI"
        QString firmware;               // from "~HI"
        int dpi = 0;                    // from "~HI"; 0 when unknown
        std::optional<QString> failure; // why no printing port answered
    };
    QCoro::Task<QList<PrinterDevice>> _discoverMdnsPrinters();
    QCoro::Task<QList<PrinterDevice>> _scanSubnet();
    QCoro::Task<std::optional<PrinterDevice>> _checkAddress(QString ip);
    QCoro::Task<NetworkProbe> _probeAddress(QString ip);
    QCoro::Task<NetworkProbe> _probePrintingPorts(QString ip);
    QCoro::Task<void> _identifyPrinter(QString ip, NetworkProbe* probe);
    QCoro::Task<QList<PrinterDevice>> _resolveMdnsInstance(MdnsQuerier* client, DnsName instance, QString label);
    // The record of a found printer: its configured name, else "<model> (<ip>)", else
    // fallbackName; brand, picture and language from the catalog for that name and model.
    PrinterDevice _networkRecord(const QString& ip, const NetworkProbe& probe, const QString& fallbackName,
                                 const QString& fallbackModel) const;
    // The first IPv4 address of the machine's interfaces (in their order) that is not a
    // loopback address and starts with "192.168.", "10." or "172."; nullopt when none.
    static std::optional<QString> _findLocalNetworkAddress();

    // State shared by the print transport and the connection test.
    // True while any direct USB write runs (they may overlap now that they leave the loop).
    bool usbPrintInProgress() const { return m_usbWritesInProgress > 0; }
    std::optional<bool> lastUsbPresence() const { return m_lastUsbPresence; }
    std::optional<QDateTime> usbCooldownUntil() const { return m_usbCooldownUntil; }
    // Length of the quiet period after a direct USB write.
    static constexpr std::chrono::milliseconds usbCooldown{15000};

    // --- Platform access. Defaults: the platform's USB device access, no plug-in (every
    // device-list question fails), the system clock.
    void setUsbPrinterIo(std::shared_ptr<platform::UsbPrinterIo> io);
    platform::UsbPrinterIo& usbPrinterIo();
    // The same object, for work that runs on a worker thread and must keep it alive.
    std::shared_ptr<platform::UsbPrinterIo> sharedUsbPrinterIo();
    // The USB plug-in's "get_connected_devices" question: answers a list of maps with
    // "vendorId", "productId", "deviceClass" (an invalid QVariant counts as an empty list);
    // throws when the plug-in cannot answer. Installed by the plug-in's client.
    using ConnectedUsbDevicesQuery = std::function<QCoro::Task<QVariant>()>;
    void setConnectedUsbDevicesQuery(ConnectedUsbDevicesQuery query);
    using Clock = std::function<QDateTime()>;
    void setClock(Clock clock);
    QDateTime now() const;
    // How long a network print may go without the printer taking any data before it
    // fails (a printer that accepts the connection but never reads).
    void setNetworkStallTimeout(std::chrono::milliseconds timeout) { m_networkStallTimeout = timeout; }
    // The slowest average rate a network print may take its job at: a print gets 10 s plus
    // its size at this rate, whatever progress it makes (20 KB/s; tests lower it).
    void setNetworkMinRate(qint64 bytesPerSecond) { m_networkMinBytesPerSecond = bytesPerSecond; }
    // How long a USB printer may go without taking any data before its print fails. The
    // write runs on a worker, so this bounds how long a stalled printer holds a print (and
    // the next USB print, which waits for the device), never the event loop.
    void setUsbStallTimeout(std::chrono::milliseconds timeout) { m_usbStallTimeout = timeout; }

    PrinterBrandService& brandService() const;

    static QString calibrationLeftKey(const QString& address);  // "printer_<address>_label_exposed_left_mm"
    static QString calibrationRightKey(const QString& address); // "printer_<address>_label_exposed_right_mm"

signals:
    // The default printer was set, replaced, cleared or reloaded with other contents.
    void defaultPrinterChanged();
    // The saved network or USB printers changed.
    void savedPrintersChanged();

private:
    void _loadDefaultPrinter(bool forgetWhenAbsent);
    void _loadSavedPrinters();
    void _readDefaultPrinter(bool forgetWhenAbsent);
    void _readSavedPrinters();
    bool _saveDefaultPrinter();
    // The lists as a write left them: memory follows, peers hear of printers another
    // process removed meanwhile (all but `removedHere`), and savedPrintersChanged fires
    // when anything differs.
    void _adoptSavedLists(const QList<PrinterDevice>& network, const QList<PrinterDevice>& usb, const QString& text,
                          const QString& removedHere);
    void _notifyPeers(const QString& address);

    // `failure` (owned by the awaiting caller) receives the reason when false.
    QCoro::Task<bool> _printViaNetwork(QByteArray bytes, PrinterDevice printer, QString* failure);
    QCoro::Task<bool> _printViaUsb(QByteArray bytes, PrinterDevice printer, QString* failure);
    QCoro::Task<bool> _printViaUsbDevicePath(QByteArray bytes, QString path, QString* failure);
    void _journal(const QByteArray& bytes, const PrinterDevice& printer, const PrintJobContext& context, PrintOutcome& outcome);
    QCoro::Task<bool> _safeTestPrinterConnection(PrinterDevice printer);
    QCoro::Task<bool> _performConnectionTest(PrinterDevice printer);
    QCoro::Task<bool> _testNetworkConnection(PrinterDevice printer);
    QCoro::Task<bool> _testUsbConnection(PrinterDevice printer, QString correlationId);
    // The spooler's queues, read off the event loop; nullopt (logged) when it cannot answer.
    QCoro::Task<std::optional<QList<platform::SpoolerQueue>>> _spoolerQueues();

    // In declaration order of the service's state.
    std::optional<PrinterDevice> m_defaultPrinter;
    PrinterBrandService* m_catalog = nullptr;
    int m_usbWritesInProgress = 0;
    std::optional<bool> m_lastUsbPresence;
    std::optional<QDateTime> m_usbCooldownUntil;
    QList<PrinterDevice> m_savedNetworkPrinters;
    QList<PrinterDevice> m_savedUsbPrinters;

    // The stored texts this instance last read or wrote (absent: key missing), so that
    // reloadFromStore() only parses when another process changed them.
    std::optional<QString> m_knownDefaultText;
    std::optional<QString> m_knownSavedText;
    // The store's stamp at the last reloadFromStore(): while it holds, there is nothing to read.
    std::optional<SettingsStore::Version> m_storeVersionSeen;

    QPointer<JobJournal> m_journal;
    std::shared_ptr<platform::UsbPrinterIo> m_usbIo;
    std::shared_ptr<platform::PrintSpooler> m_spooler;
    ConnectedUsbDevicesQuery m_connectedUsbDevices;
    Clock m_clock;
    std::chrono::milliseconds m_networkStallTimeout{30000};
    qint64 m_networkMinBytesPerSecond = 20 * 1024;
    std::chrono::milliseconds m_usbStallTimeout{30000};
};
