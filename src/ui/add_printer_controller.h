#pragma once

#include "catalog/printer_brand_info.h"
#include "ui/add_printer_catalog.h"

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

// What the add-network and add-USB printer screens share: the printer chosen from the
// catalog (its text, brand, model, compatibility badge and the name hint), loading the
// catalog, the busy flag while saving and the notices around a save. Each screen adds its
// own fields, checks and the save itself.
class AddPrinterController : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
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
public:
    ~AddPrinterController() override;

    Q_INVOKABLE void unmount() { m_mounted = false; }
    // A row of the printer dialog was tapped.
    Q_INVOKABLE void choosePrinter(const QString& text);

    QString printerText() const { return m_printerText; }
    void setPrinterText(const QString& text);
    QString chosenBrand() const { return m_chosenBrand.value_or(QString()); }
    QString chosenModel() const { return m_chosenModel.value_or(QString()); }
    QVariantMap badge() const;
    QString nameHint() const;
    QVariantList printerRows() const;
    bool saving() const { return m_saving; }

signals:
    void changed();
    // Add-printer notices (snack bars): "title: message" and the success notice.
    void errorNotice(const QString& title, const QString& message);
    void successNotice(const QString& message);
    // Saved: close the screen returning the new printer.
    void closeRequested(const QVariantMap& printer);

protected:
    // `category` names the screen in the logs; `connection` picks the catalog rows it offers.
    AddPrinterController(PrinterService& service, addprinter::Connection connection, const char* category, QObject* parent);

    // The printer text moved (typed or chosen), just before `changed` is emitted.
    virtual void printerTextMoved() {}

    // Loads the catalog for the printer dialog. A failure is shown as a notice and written
    // to the error log under `failureContext`; nothing is shown once the screen is gone.
    QCoro::Task<void> loadCatalog(QString failureContext);

    // The name a printer is saved under: the typed text, else the chosen printer, else
    // `fallback`.
    QString nameToSave(const QString& typed, const QString& fallback) const;
    void setSaving(bool on);
    // A chosen printer the catalog marks as not compatible is never saved: the notice, the
    // busy flag cleared, and true.
    bool refuseIncompatible();
    // Saved: the busy flag cleared, the success notice for `name`, and the screen closes
    // returning `record`.
    void finishSaved(const QString& name, const QVariantMap& record);

    QPointer<PrinterService> m_service;
    const QString m_category;
    bool m_mounted = true;
    bool m_opened = false;
    std::optional<QString> m_chosenPrinter;
    std::optional<QString> m_chosenBrand;
    std::optional<QString> m_chosenModel;

private:
    const addprinter::Connection m_connection;
    std::map<PrinterCompatibility, QStringList> m_catalog;
    QString m_printerText;
    bool m_saving = false;
};
