#pragma once

#include "printers/printer_device.h"
#include "ui/add_printer_controller.h"

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <optional>

class PrinterService;

// State and actions of the add-USB-printer screen (`AddUsbPrinterPage`): the printer
// chosen from the catalog (AddPrinterController), the connected USB device chosen from the
// plug-in's list, and saving the device as the default printer with the path it is written
// to. The QML page draws this and forwards the operator's choices. The screen closes
// returning the new printer in printerRecordMap form.
class AddUsbPrinterController : public AddPrinterController {
    Q_OBJECT
    QML_ELEMENT
    // The device dialog: every USB device when showAll, else the printer-class ones.
    Q_PROPERTY(bool showAll READ showAll WRITE setShowAll NOTIFY changed)
    // Rows {"name", "address"}.
    Q_PROPERTY(QVariantList deviceRows READ deviceRows NOTIFY changed)
    Q_PROPERTY(QString deviceText READ deviceText NOTIFY changed)
    Q_PROPERTY(QString deviceError READ deviceError NOTIFY changed)
public:
    static constexpr const char* kCategory = "add_usb_printer";

    explicit AddUsbPrinterController(QObject* parent = nullptr);
    AddUsbPrinterController(PrinterService& service, QObject* parent = nullptr);
    ~AddUsbPrinterController() override;

    // The device the setup screen handed in (a record map as printerRecordMap makes it):
    // it starts selected and stays listed even when the enumeration misses it. Set before
    // open().
    Q_INVOKABLE void setStartDevice(const QVariantMap& record);
    void setStartDevice(const PrinterDevice& device);

    // The screen's opening work: the catalog and the device enumeration.
    Q_INVOKABLE void open();
    QCoro::Task<void> _initializePrinters();
    QCoro::Task<void> _initializeUsbDevices();
    // "Atualizar lista" / "Tentar novamente".
    Q_INVOKABLE void refreshDevices();

    // A row of the device dialog (index into deviceRows) was tapped.
    Q_INVOKABLE void chooseDevice(int index);

    // "Adicionar Impressora", with the name field's text.
    Q_INVOKABLE void addUsbPrinter(const QString& name);
    QCoro::Task<void> _addUsbPrinter(QString name);

    // The print interface whose path the device is written to: the device's own
    // "devicePath" when it has one, else the only interface present, else (several) the
    // first whose path contains the first word of its driver name, else the first.
    std::optional<QVariantMap> _matchUsbPrintDevicePathForSelected(const PrinterDevice& device) const;

    bool showAll() const { return m_showAll; }
    void setShowAll(bool on);
    QVariantList deviceRows() const;
    QString deviceText() const { return m_selected ? m_selected->name : QString(); }
    QString deviceError() const { return m_deviceError; }

    const QList<PrinterDevice>& allDevices() const { return m_allDevices; }
    const QList<PrinterDevice>& printerDevices() const { return m_printerDevices; }
    const std::optional<PrinterDevice>& selectedDevice() const { return m_selected; }
    const QList<QVariantMap>& printInterfaces() const { return m_interfaces; }

private:
    QList<PrinterDevice> m_allDevices;
    QList<PrinterDevice> m_printerDevices;
    bool m_showAll = false;
    std::optional<PrinterDevice> m_startDevice;
    std::optional<PrinterDevice> m_selected;
    QList<QVariantMap> m_interfaces;
    QString m_deviceError;
};
