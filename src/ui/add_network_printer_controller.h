#pragma once

#include "catalog/printer_brand_info.h"
#include "printers/printer_device.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <map>
#include <optional>

class PrinterService;

// State and actions of the add-network-printer screen (`AddNetworkPrinterPage`): the
// printer chosen from the catalog, the address and port typed by the operator and their
// checks, and saving through the printer service, which first checks that the address
// answers. The QML page only draws this and forwards the operator's input.
class AddNetworkPrinterController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Text of the printer field (the dialog's search field edits it too).
    Q_PROPERTY(QString printerText READ printerText WRITE setPrinterText NOTIFY changed)
    Q_PROPERTY(QString chosenBrand READ chosenBrand NOTIFY changed)
    Q_PROPERTY(QString chosenModel READ chosenModel NOTIFY changed)
    // The compatibility badge under the printer field; empty before a printer is chosen.
    Q_PROPERTY(QVariantMap badge READ badge NOTIFY changed)
    Q_PROPERTY(QString nameHint READ nameHint NOTIFY changed)
    // Rows of the printer dialog for the current printer text.
    Q_PROPERTY(QVariantList printerRows READ printerRows NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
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
    Q_INVOKABLE void unmount() { m_mounted = false; }
    QCoro::Task<void> _loadCatalog();

    QVariantList printerRows() const;
    // A row of the printer dialog was tapped.
    Q_INVOKABLE void choosePrinter(const QString& text);

    // The "Adicionar Impressora" button, with the texts of the address, name and port fields.
    Q_INVOKABLE void addPrinter(const QString& ip, const QString& name, const QString& port);
    QCoro::Task<void> _addPrinter(QString ip, QString name, QString port);
    // A field's text changed: a message already shown follows the new text.
    Q_INVOKABLE void recheck(const QString& ip, const QString& port);

    QString printerText() const { return m_printerText; }
    void setPrinterText(const QString& text);
    QString chosenBrand() const { return m_chosenBrand.value_or(QString()); }
    QString chosenModel() const { return m_chosenModel.value_or(QString()); }
    QVariantMap badge() const;
    QString nameHint() const;
    bool saving() const { return m_saving; }
    QString printerError() const { return m_printerError; }
    QString ipError() const { return m_ipError; }
    QString portError() const { return m_portError; }

signals:
    void changed();
    // Add-printer notices (snack bars): "title: message" and the success notice.
    void errorNotice(const QString& title, const QString& message);
    void successNotice(const QString& message);
    // The printer could not be saved: "Não foi possível conectar à impressora" with this text.
    void failureDialogRequested(const QString& message);
    // Saved: close the screen returning the new printer.
    void closeRequested(const QVariantMap& printer);

private:
    QPointer<PrinterService> m_service;
    bool m_mounted = true;
    bool m_opened = false;
    std::map<PrinterCompatibility, QStringList> m_catalog;
    QString m_printerText;
    std::optional<QString> m_chosenPrinter;
    std::optional<QString> m_chosenBrand;
    std::optional<QString> m_chosenModel;
    bool m_saving = false;
    QString m_printerError;
    QString m_ipError;
    QString m_portError;
};

// A printer record as the screens pass it around (name, address, type, model, brand).
QVariantMap printerDeviceMap(const PrinterDevice& printer);
