#pragma once

#include "printers/printer_device.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class PrinterService;

// State and actions of the printer setup screen (`PrinterConfigPage`); the QML layout
// (`PrinterSetupScaffold`) only draws what this holds. The operator picks a USB or
// network printer (found, or saved by hand), fixes the brand and model of a generic USB
// printer, removes saved printers and confirms the choice as the default printer.
class PrinterConfigController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantMap selectedPrinter READ selectedPrinter NOTIFY changed)
    Q_PROPERTY(QString selectedAddress READ selectedAddress NOTIFY changed)
    Q_PROPERTY(bool scanningNetwork READ scanningNetwork NOTIFY changed)
    Q_PROPERTY(bool loadingUsb READ loadingUsb NOTIFY changed)
    // "—" when the count is unknown.
    Q_PROPERTY(QString usbDeviceCountText READ usbDeviceCountText NOTIFY changed)
    Q_PROPERTY(QVariantList usbPrinters READ usbPrinterItems NOTIFY changed)
    Q_PROPERTY(QVariantList discoveredNetworkPrinters READ discoveredItems NOTIFY changed)
    Q_PROPERTY(QVariantList savedNetworkPrinters READ savedNetworkItems NOTIFY changed)
    Q_PROPERTY(int selectionRevision READ selectionRevision NOTIFY changed)
    Q_PROPERTY(bool canConfirm READ canConfirm NOTIFY changed)
public:
    using FindPrinters = std::function<QCoro::Task<QList<PrinterDevice>>()>;
    using DevicesCount = std::function<QCoro::Task<std::optional<int>>()>;

    struct Sources {
        FindPrinters findUsbPrinters;
        FindPrinters findNetworkPrinters;
        DevicesCount devicesCount;
        // Emits a signal (any) when a USB device arrives or leaves; with `lastEvent`
        // telling which (true: added).
        QObject* deviceNotifier = nullptr;
        const char* deviceSignal = nullptr;
        std::function<std::optional<bool>()> lastEvent;
    };

    // The program's screen: the process's printer service, discovery and device manager
    // (or the sources installed with setDefaultSources).
    explicit PrinterConfigController(QObject* parent = nullptr);
    // Where screens built by QML find printers and devices; an empty value restores the
    // program's own. For tests that drive the real screen with stand-in devices.
    static void setDefaultSources(std::optional<Sources> sources);
    PrinterConfigController(PrinterService& service, Sources sources, QObject* parent = nullptr);
    ~PrinterConfigController() override;

    static bool isGenericUsbModel(const QString& model);
    static bool modelMissing(const PrinterDevice& printer);

    // The screen's opening work: service initialisation (then a network discovery), the
    // USB count and the USB refresh, and the device-notification subscription.
    Q_INVOKABLE void open();
    Q_INVOKABLE void unmount() { m_mounted = false; }

    // Actions of the layout; printers are named by their address and list.
    Q_INVOKABLE void select(const QString& list, int index);
    Q_INVOKABLE void confirm();
    Q_INVOKABLE void discoverNetworkPrinters();
    Q_INVOKABLE void refreshUsb();
    // The remove button: the refusal dialog for the default printer, else the confirmation.
    Q_INVOKABLE void requestDelete(const QString& list, int index);
    Q_INVOKABLE void deletePrinter(const QString& address);
    // Model dialog.
    Q_INVOKABLE QStringList availableBrands() const;
    Q_INVOKABLE QStringList modelsForBrand(const QString& brand) const;
    // "Compatível", "Não testado", "Não compatível"; empty without both.
    Q_INVOKABLE QString compatibilityText(const QString& brand, const QString& model) const;
    Q_INVOKABLE void saveUsbModel(int usbIndex, const QString& brand, const QString& model);
    // An add-printer screen closed, returning the printer it saved (its "address"), or an
    // empty map when it saved none. The lists are reloaded and the new printer selected.
    Q_INVOKABLE void addScreenClosed(bool usb, const QVariantMap& printer);
    // The whole record of a USB printer of the list (for the add-USB-printer screen).
    Q_INVOKABLE QVariantMap usbPrinterRecord(int usbIndex) const;

    QVariantMap selectedPrinter() const;
    QString selectedAddress() const { return m_selectedAddress.value_or(QString()); }
    bool scanningNetwork() const { return m_scanningNetwork; }
    bool loadingUsb() const { return m_loadingUsb; }
    QString usbDeviceCountText() const;
    QVariantList usbPrinterItems() const;
    QVariantList discoveredItems() const;
    QVariantList savedNetworkItems() const;
    int selectionRevision() const { return m_selectionRevision; }
    bool canConfirm() const { return m_selected.has_value() && !m_scanningNetwork && !m_loadingUsb; }

    const QList<PrinterDevice>& usbPrinters() const { return m_usbPrinters; }
    const QList<PrinterDevice>& discoveredNetworkPrinters() const { return m_discovered; }
    const std::optional<PrinterDevice>& selected() const { return m_selected; }

    // Awaitable forms, for tests and for chaining.
    QCoro::Task<void> _initializeServices();
    QCoro::Task<void> _refreshUsbPrinters();
    QCoro::Task<void> _initUsbDevicesCount();
    QCoro::Task<void> _discoverNetwork();
    QCoro::Task<void> _confirm();
    QCoro::Task<void> _delete(QString address);

signals:
    void changed();
    void toast(const QString& title, const QString& message, bool isError);
    void snackBar(const QString& text);
    // The default printer cannot be removed ("Impressora Padrão" dialog).
    void defaultPrinterRemovalRefused();
    // Ask the operator to confirm the removal of this printer.
    void deleteConfirmationRequested(const QVariantMap& printer);
    // Open the model dialog for the USB printer at this index.
    void modelDialogRequested(int usbIndex);
    // Open the add-USB-printer screen starting from this USB printer (a record map).
    void addUsbRequested(const QVariantMap& record);
    // Close the screen; true when a printer was made the default.
    void closeRequested(bool result);
    // The last saved printer is gone: leave for the home screen.
    void backToHomeRequested();

private:
    void _loadSavedPrinters();
    QVariantMap _item(const PrinterDevice& p, const QString& list, bool saved) const;
    QVariantMap _icon(const PrinterDevice& p) const;
    const PrinterDevice* _at(const QString& list, int index) const;

private slots:
    void _onDeviceChanged();

private:

    QPointer<PrinterService> m_service;
    Sources m_sources;
    bool m_mounted = true;
    bool m_opened = false;

    std::optional<PrinterDevice> m_selected;
    std::optional<QString> m_selectedAddress;
    bool m_scanningNetwork = false;
    bool m_loadingUsb = false;
    std::optional<int> m_usbDeviceCount;
    QList<PrinterDevice> m_usbPrinters;
    QList<PrinterDevice> m_discovered;
    QList<PrinterDevice> m_savedNetwork;
    QList<PrinterDevice> m_savedUsb;
    int m_selectionRevision = 0;
};
