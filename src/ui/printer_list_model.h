#pragma once

#include "printers/printer_device.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class PrinterService;

// The saved printers (network first, then USB) for the screens, one row per printer,
// kept current from the printer service's change signals.
class PrinterListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        AddressRole,
        TypeRole, // "network" or "usb"
        ModelRole,
        BrandRole,
        LanguageRole,
        ImageUrlRole,
        IsDefaultRole,
    };
    Q_ENUM(Role)

    // service: the printer service to follow; nullptr means PrinterService::instance().
    explicit PrinterListModel(PrinterService* service = nullptr, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return int(m_printers.size()); }

signals:
    void countChanged();

private:
    void _reload();
    void _refreshDefault();

    QPointer<PrinterService> m_service;
    QList<PrinterDevice> m_printers;
    QString m_defaultAddress;
};
