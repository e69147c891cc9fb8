// The printers list model follows the printer service's signals: rows for the saved
// printers in the service's order, the default flagged, and only what changed announced.
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "ui/printer_list_model.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

// Builds a saved-printer record in which only the address, type and name vary; the model, brand
// and language are fixed, so two calls with the same address describe the same printer under
// possibly different names.
PrinterDevice printer(const QString& address, PrinterType type, const QString& name)
{
    PrinterDevice p;
    p.name = name;
    p.address = address;
    p.type = type;
    p.model = QStringLiteral("ZT230");
    p.isThermal = true;
    p.brand = QStringLiteral("Zebra");
    p.language = QStringLiteral("ZPL");
    return p;
}

// Reads one role from every row as text, in row order, so a whole column can be compared with a
// list; boolean roles come out as "true" or "false" through QVariant::toString.
QStringList column(const PrinterListModel& model, int role)
{
    QStringList values;
    for (int row = 0; row < model.rowCount(); ++row)
        values << model.data(model.index(row), role).toString();
    return values;
}

} // namespace

TEST(PrinterListModel, FollowsSavedPrintersAndTheDefault)
{
    // Clearing the shared settings store before the service initializes means no saved printers
    // carry over from other tests, which is why the model starts with zero rows.
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService service;
    service.initialize();
    PrinterListModel model(&service);
    EXPECT_EQ(model.rowCount(), 0);
    const QHash<int, QByteArray> roles = model.roleNames();
    EXPECT_EQ(roles.value(PrinterListModel::IsDefaultRole), "isDefault");

    // The spies are attached only after the model is built, so they count just the changes made by
    // the calls below.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy count(&model, &PrinterListModel::countChanged);
    ASSERT_TRUE(service.savePrinter(printer(QStringLiteral("usb://1:2"), PrinterType::usb, QStringLiteral("Balcão"))));
    ASSERT_TRUE(service.savePrinter(printer(QStringLiteral("10.0.0.5:9100"), PrinterType::network, QStringLiteral("Expedição"))));
    // Each of the two saves rebuilds the model with a reset and emits countChanged once, hence two
    // of each.
    EXPECT_EQ(reset.count(), 2);
    EXPECT_EQ(count.count(), 2);
    // Network printers first, then USB, as the service lists them.
    EXPECT_EQ(column(model, PrinterListModel::NameRole), (QStringList{"Expedição", "Balcão"}));
    EXPECT_EQ(column(model, PrinterListModel::TypeRole), (QStringList{"network", "usb"}));
    EXPECT_EQ(column(model, PrinterListModel::IsDefaultRole), (QStringList{"false", "false"}));

    ASSERT_TRUE(service.setDefaultPrinter(printer(QStringLiteral("usb://1:2"), PrinterType::usb, QStringLiteral("Balcão"))));
    EXPECT_EQ(column(model, PrinterListModel::IsDefaultRole), (QStringList{"false", "true"}));
    // Setting a default emits exactly one dataChanged, and its third argument, the list of changed
    // roles, holds only IsDefaultRole.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.first().at(2).value<QList<int>>(), QList<int>{PrinterListModel::IsDefaultRole});
    EXPECT_EQ(reset.count(), 2) << "a new default changes one column, not the rows";

    // Renaming a printer (same address) keeps the count but refreshes the rows.
    ASSERT_TRUE(service.savePrinter(printer(QStringLiteral("10.0.0.5:9100"), PrinterType::network, QStringLiteral("Doca 2"))));
    EXPECT_EQ(column(model, PrinterListModel::NameRole), (QStringList{"Doca 2", "Balcão"}));
    // Renaming keeps two rows, so countChanged is not emitted again and its tally stays at two.
    EXPECT_EQ(count.count(), 2);

    ASSERT_TRUE(service.removePrinterByAddress(QStringLiteral("10.0.0.5:9100"), false));
    EXPECT_EQ(column(model, PrinterListModel::AddressRole), QStringList{"usb://1:2"});
    // Removing one of the two printers changes the row count, so countChanged fires a third time.
    EXPECT_EQ(count.count(), 3);
    // Asking for a row past the end gives an invalid QVariant.
    EXPECT_FALSE(model.data(model.index(5), PrinterListModel::NameRole).isValid());
}
