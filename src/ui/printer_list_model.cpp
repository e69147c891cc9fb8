/*
 * Presents the printer service's saved printers to QML as a list model, one row per printer. The
 * constructor connects to the service's two change signals before its first load. A change to the
 * saved set resets the whole model. A change of default printer only re-signals the isDefault
 * role. The default is tracked by address, and each row compares its own address against it.
 */
#include "ui/printer_list_model.h"

#include "printers/printer_service.h"

PrinterListModel::PrinterListModel(PrinterService* service, QObject* parent)
    : QAbstractListModel(parent)
    , m_service(service ? service : &PrinterService::instance())
{
    connect(m_service, &PrinterService::savedPrintersChanged, this, &PrinterListModel::_reload);
    connect(m_service, &PrinterService::defaultPrinterChanged, this, &PrinterListModel::_refreshDefault);
    _reload();
}

int PrinterListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_printers.size());
}

QVariant PrinterListModel::data(const QModelIndex& index, int role) const
{
    // Invalid or out-of-range rows give an empty QVariant instead of indexing past m_printers.
    if (!index.isValid() || index.row() < 0 || index.row() >= m_printers.size())
        return {};
    const PrinterDevice& p = m_printers[index.row()];
    switch (role) {
    // DisplayRole falls through to NameRole, so plain views show the printer name.
    case Qt::DisplayRole:
    case NameRole: return p.name;
    case AddressRole: return p.address;
    case TypeRole: return printerTypeName(p.type);
    case ModelRole: return p.model;
    case BrandRole: return p.brand ? QVariant(*p.brand) : QVariant();
    case LanguageRole: return p.effectiveLanguage() ? QVariant(*p.effectiveLanguage()) : QVariant();
    case ImageUrlRole: return p.imageUrl ? QVariant(*p.imageUrl) : QVariant();
    // An empty default address marks no row as default, even a printer whose own address is empty.
    case IsDefaultRole: return !m_defaultAddress.isEmpty() && p.address == m_defaultAddress;
    default: return {};
    }
}

QHash<int, QByteArray> PrinterListModel::roleNames() const
{
    return {
        {NameRole, "name"},         {AddressRole, "address"},   {TypeRole, "type"},         {ModelRole, "model"},
        {BrandRole, "brand"},       {LanguageRole, "language"}, {ImageUrlRole, "imageUrl"}, {IsDefaultRole, "isDefault"},
    };
}

void PrinterListModel::_reload()
{
    if (!m_service)
        return;
    // The row count is taken before the reset so countChanged fires only on a real change: three
    // rows reloaded as three emit nothing.
    const int before = count();
    beginResetModel();
    m_printers = m_service->getAllSavedPrinters();
    const auto& def = m_service->defaultPrinter();
    m_defaultAddress = def ? def->address : QString();
    endResetModel();
    if (count() != before)
        emit countChanged();
}

void PrinterListModel::_refreshDefault()
{
    if (!m_service)
        return;
    const auto& def = m_service->defaultPrinter();
    const QString address = def ? def->address : QString();
    // An unchanged default address emits nothing, so rows are not redrawn needlessly.
    if (address == m_defaultAddress)
        return;
    m_defaultAddress = address;
    // Only the "isDefault" column can differ.
    if (!m_printers.isEmpty())
        emit dataChanged(index(0), index(int(m_printers.size()) - 1), {IsDefaultRole});
}
