#pragma once

#include "printers/printer_device.h"
#include "ui/add_printer_controller.h"

#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

class PrinterService;

// State and actions of the add-network-printer screen (`AddNetworkPrinterPage`): the
// printer chosen from the catalog (AddPrinterController), the address and port typed by the
// operator and their checks, and saving through the printer service, which first checks
// that the address answers. The QML page only draws this and forwards the operator's input.
class AddNetworkPrinterController : public AddPrinterController {
    Q_OBJECT
    QML_ELEMENT
    // Messages under the fields after a save attempt; empty when the field is fine.
    Q_PROPERTY(QString printerError READ printerError NOTIFY changed)
    Q_PROPERTY(QString ipError READ ipError NOTIFY changed)
    Q_PROPERTY(QString portError READ portError NOTIFY changed)
public:
    static constexpr const char* kCategory = "add_network_printer";

    explicit AddNetworkPrinterController(QObject* parent = nullptr);
    AddNetworkPrinterController(PrinterService& service, QObject* parent = nullptr);
    ~AddNetworkPrinterController() override;

    // The field checks; each answers the message to show, empty when the text is fine.
    static QString validateIp(const QString& text);
    static QString validatePort(const QString& text);
    static QString validatePrinter(const QString& text);

    // What Tab does in the address field: never leaves it. With the cursor before the end,
    // it jumps past the next "." at or after the cursor (stays when there is none); at the
    // end of a text that does not end in "." it appends one. Answers {"text", "cursor"}.
    Q_INVOKABLE static QVariantMap ipTab(const QString& text, int cursor);

    // The screen's opening work: the catalog.
    Q_INVOKABLE void open();
    QCoro::Task<void> _loadCatalog();

    // The "Adicionar Impressora" button, with the texts of the address, name and port fields.
    Q_INVOKABLE void addPrinter(const QString& ip, const QString& name, const QString& port);
    QCoro::Task<void> _addPrinter(QString ip, QString name, QString port);
    // A field's text changed: a message already shown follows the new text.
    Q_INVOKABLE void recheck(const QString& ip, const QString& port);

    QString printerError() const { return m_printerError; }
    QString ipError() const { return m_ipError; }
    QString portError() const { return m_portError; }

signals:
    // The printer could not be saved: "Não foi possível conectar à impressora" with this text.
    void failureDialogRequested(const QString& message);

protected:
    void printerTextMoved() override;

private:
    QString m_printerError;
    QString m_ipError;
    QString m_portError;
};

// A printer record as the screens pass it around (name, address, type, model, brand).
QVariantMap printerDeviceMap(const PrinterDevice& printer);
