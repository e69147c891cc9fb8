/*
 * Tests how PrinterService keeps saved printers and the default printer in SettingsStore, and what
 * it does when loading, removing or writing goes wrong. The saved list is a JSON array under one
 * key and the default is a JSON object under another, and the tests read and write both directly.
 * Each test starts from a cleared singleton store and a reset service. restart() rebuilds the
 * service from what is stored, so comparing before and after shows whether a write and its later
 * read are exact inverses. Each test reads only the error-log text written after its SetUp, which
 * is how it checks what the service reported.
 */
#include "catalog/printer_brand_service.h"
#include "logging/error_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "settings/settings_transaction.h"
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

namespace {

// Key of the saved list, a JSON array of records: network printers first, then USB printers.
const QString kSaved = QStringLiteral("saved_printers");
// Key of the default printer, stored as a single JSON object with the same field layout as a list
// entry.
const QString kDefault = QStringLiteral("default_printer");

// Sets every text field except imageUrl, so stored JSON shows "imageUrl":null; the default name
// has a non-ASCII character to exercise UTF-8 storage.
PrinterDevice networkPrinter(const QString& address, const QString& name = QStringLiteral("Expedição"))
{
    PrinterDevice p;
    p.name = name;
    p.address = address;
    p.type = PrinterType::network;
    p.model = QStringLiteral("ZT230");
    p.isThermal = true;
    p.brand = QStringLiteral("Zebra");
    p.language = QStringLiteral("ZPL");
    return p;
}

PrinterDevice usbPrinter(int vendor, int product)
{
    PrinterDevice p;
    p.name = QStringLiteral("Argox OS-214 Plus");
    p.address = QStringLiteral("usb://%1:%2").arg(vendor).arg(product);
    p.type = PrinterType::usb;
    p.model = QStringLiteral("OS-214 Plus");
    p.isThermal = true;
    p.brand = QStringLiteral("Argox");
    p.imageUrl = QStringLiteral("qrc:/argox.png");
    p.language = QStringLiteral("PPLA/PPLB");
    p.deviceDetails = QVariantMap{{"vendorId", vendor},
                                  {"productId", product},
                                  {"deviceName", QStringLiteral("OS-214plus")},
                                  {"deviceClass", 7},
                                  {"devicePath", QStringLiteral("/dev/usb/lp0")}};
    return p;
}

// Field-by-field comparison; records have no equality of their own.
void expectSameRecord(const PrinterDevice& a, const PrinterDevice& b)
{
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.address, b.address);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.isThermal, b.isThermal);
    EXPECT_EQ(a.brand, b.brand);
    EXPECT_EQ(a.imageUrl, b.imageUrl);
    EXPECT_EQ(a.language, b.language);
    // The address is printed on failure so a mismatch inside a list can be traced to its record.
    EXPECT_EQ(a.deviceDetails, b.deviceDetails) << a.address.toStdString();
}

void expectSameList(const QList<PrinterDevice>& a, const QList<PrinterDevice>& b)
{
    // ASSERT rather than EXPECT, so the loop never indexes past the shorter list.
    ASSERT_EQ(a.size(), b.size());
    for (qsizetype i = 0; i < a.size(); ++i)
        expectSameRecord(a[i], b[i]);
}

class PrinterServiceTest : public ::testing::Test {
protected:
    // The store is cleared before the service is reset, so a service created later finds no saved
    // data. The notifier is emptied because tests install lambdas that capture their own locals by
    // reference. The log is flushed before its size is taken, so later reads start exactly where
    // this test begins.
    void SetUp() override
    {
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        PrinterService::resetInstance();
        PrinterService::setPeerRemovalNotifier({});
        ErrorLogger::flush();
        m_errorLogStart = testutil::readFile(ErrorLogger::currentFilePath()).size();
    }

    void TearDown() override
    {
        // Emptied before the reset so no lambda from this test, holding references to its locals,
        // outlives it.
        PrinterService::setPeerRemovalNotifier({});
        PrinterService::resetInstance();
    }

    // Error-log text written since the test began.
    QString newErrorLog()
    {
        // Flush first so buffered lines are in the file; mid() works on the raw bytes because
        // m_errorLogStart is a byte count.
        ErrorLogger::flush();
        return QString::fromUtf8(testutil::readFile(ErrorLogger::currentFilePath()).mid(m_errorLogStart));
    }

    // A fresh service, as after a restart of the program.
    PrinterService& restart()
    {
        // Drops the singleton so the new instance's state comes only from what initialize() reads
        // from the store.
        PrinterService::resetInstance();
        auto& service = PrinterService::instance();
        service.initialize();
        return service;
    }

    static SettingsStore& store() { return SettingsStore::instance(); }

    // Byte offset in the log file; the broken-list test moves it forward after each case.
    qsizetype m_errorLogStart = 0;
};

} // namespace

// Checked both before and after initialize() with an empty store: no default, no saved records,
// and no USB print state.
TEST_F(PrinterServiceTest, StartsEmpty)
{
    auto& service = PrinterService::instance();
    EXPECT_FALSE(service.defaultPrinter().has_value());
    EXPECT_TRUE(service.getAllSavedPrinters().isEmpty());
    EXPECT_FALSE(service.usbPrintInProgress());
    EXPECT_FALSE(service.lastUsbPresence().has_value());
    EXPECT_FALSE(service.usbCooldownUntil().has_value());
    service.initialize();
    EXPECT_FALSE(service.defaultPrinter().has_value());
    EXPECT_TRUE(service.getAllSavedPrinters().isEmpty());
}

TEST_F(PrinterServiceTest, SavedPrintersAndDefaultSurviveARestartUnchanged)
{
    auto& service = PrinterService::instance();
    service.initialize();

    // A record with no brand, language or details, model "Unknown" and isThermal false, to show
    // that absent fields stay absent after a restart.
    PrinterDevice discovered;
    discovered.name = QStringLiteral("Impressora 192.168.0.51");
    discovered.address = QStringLiteral("192.168.0.51");
    discovered.type = PrinterType::network;
    discovered.model = QStringLiteral("Unknown");
    discovered.isThermal = false;

    // Details with port, driver and spooler names plus a devicePath. The saved list keeps
    // devicePath: the restart comparison below includes deviceDetails, unlike the stored default,
    // which drops it.
    PrinterDevice spoolerUsb;
    spoolerUsb.name = QStringLiteral("ZDesigner GC420t");
    spoolerUsb.address = QStringLiteral("usb://2655:132");
    spoolerUsb.type = PrinterType::usb;
    spoolerUsb.model = QStringLiteral("GC420t");
    spoolerUsb.isThermal = true;
    spoolerUsb.deviceDetails = QVariantMap{{"portName", QStringLiteral("USB002")},
                                           {"driverName", QStringLiteral("ZDesigner GC420t (EPL)")},
                                           {"spoolerName", QStringLiteral("ZDesigner GC420t")},
                                           {"devicePath", QStringLiteral("/dev/usb/lp1")}};

    // USB first, to show the stored order is network printers, then USB printers.
    ASSERT_TRUE(service.savePrinter(usbPrinter(6017, 4096)));
    ASSERT_TRUE(service.savePrinter(networkPrinter(QStringLiteral("192.168.0.50:9100"))));
    ASSERT_TRUE(service.savePrinter(discovered));
    ASSERT_TRUE(service.savePrinter(spoolerUsb));
    ASSERT_TRUE(service.setDefaultPrinter(networkPrinter(QStringLiteral("192.168.0.50:9100"))));

    // value_or yields an empty string when the key is missing, so the check fails and prints what
    // was found.
    const QString stored = store().getString(kSaved).value_or(QString());
    EXPECT_TRUE(stored.startsWith(QStringLiteral(R"([{"name":"Expedição","address":"192.168.0.50:9100","type":"network",)"
                                                 R"("model":"ZT230","isThermal":true,"brand":"Zebra","imageUrl":null,)"
                                                 R"("language":"ZPL"},{"name":"Impressora 192.168.0.51",)")))
        << stored.toStdString();
    // The default holds the whole record, not only an address.
    EXPECT_EQ(store().getString(kDefault),
              QStringLiteral(R"({"name":"Expedição","address":"192.168.0.50:9100","type":"network","model":"ZT230",)"
                             R"("isThermal":true,"brand":"Zebra","imageUrl":null,"language":"ZPL"})"));

    // Copies taken before the restart, compared field by field afterwards.
    const auto networkBefore = service.getManualNetworkPrinters();
    const auto usbBefore = service.getManualUsbPrinters();
    const auto defaultBefore = *service.defaultPrinter();
    ASSERT_EQ(networkBefore.size(), 2);
    ASSERT_EQ(usbBefore.size(), 2);

    auto& again = restart();
    expectSameList(again.getManualNetworkPrinters(), networkBefore);
    expectSameList(again.getManualUsbPrinters(), usbBefore);
    ASSERT_TRUE(again.defaultPrinter().has_value());
    expectSameRecord(*again.defaultPrinter(), defaultBefore);
    EXPECT_EQ(again.getAllSavedPrinters().size(), 4);
    // Index 2 is the first USB record: two network records then two USB ones, so the combined list
    // is the network list followed by the USB list.
    EXPECT_EQ(again.getAllSavedPrinters()[2].address, QStringLiteral("usb://6017:4096"));

    // Writing what was read changes nothing in the store.
    ASSERT_TRUE(again.savePrinter(again.getManualUsbPrinters()[0]));
    // The whole stored text is compared, not only its length.
    EXPECT_EQ(store().getString(kSaved), stored);
}

TEST_F(PrinterServiceTest, UpsertReplacesInPlaceByAddress)
{
    auto& service = PrinterService::instance();
    service.savePrinter(networkPrinter(QStringLiteral("10.0.0.1:9100"), QStringLiteral("A")));
    service.savePrinter(networkPrinter(QStringLiteral("10.0.0.2:9100"), QStringLiteral("B")));
    service.savePrinter(networkPrinter(QStringLiteral("10.0.0.1:9100"), QStringLiteral("A2")));
    const auto list = service.getManualNetworkPrinters();
    ASSERT_EQ(list.size(), 2);
    EXPECT_EQ(list[0].name, QStringLiteral("A2"));
    EXPECT_EQ(list[1].name, QStringLiteral("B"));
    // The replacement is also what was written to the store.
    EXPECT_EQ(restart().getManualNetworkPrinters()[0].name, QStringLiteral("A2"));
}

TEST_F(PrinterServiceTest, BrokenSavedListsAreReportedAndKeepWhatWasReadBeforeTheFault)
{
    // stored is the raw text put under the list key; network and usb are the counts expected after
    // loading; error is whether the load-error line is logged.
    struct Case {
        const char* stored;
        int network;
        int usb;
        bool error;
    };
    // A single object is not an array: nothing loads and an error is logged. In case two, the
    // second entry lacks a name and a type, so loading stops there: the first record is kept, the
    // third is lost and an error is logged. In case three, non-object entries are skipped without
    // an error, and the entry with no type counts as USB. Truncated JSON loads nothing and is
    // logged. An empty stored value loads nothing and logs no error.
    const Case cases[] = {
        {R"({"name":"a","address":"1.1.1.1","type":"network"})", 0, 0, true},
        {R"([{"name":"a","address":"1.1.1.1","type":"network"},{"address":"2.2.2.2"},{"name":"c","address":"3.3.3.3","type":"network"}])",
         1, 0, true},
        {R"([1,"x",null,{"name":"a","address":"1.1.1.1","type":"network"},{"name":"u","address":"usb://1:2"}])", 1, 1,
         false},
        {R"([{"name":"a",)", 0, 0, true},
        {"", 0, 0, false},
    };
    for (const auto& c : cases) {
        // Each case overwrites the key and restarts, so no records carry over from the previous
        // case.
        store().setString(kSaved, QString::fromUtf8(c.stored));
        auto& service = restart();
        EXPECT_EQ(service.getManualNetworkPrinters().size(), c.network) << c.stored;
        EXPECT_EQ(service.getManualUsbPrinters().size(), c.usb) << c.stored;
        EXPECT_EQ(newErrorLog().contains(QStringLiteral("[printer_service] Erro ao carregar impressoras salvas")), c.error)
            << c.stored;
        // Moves the start past this case's log output, so the next case's check sees only its own
        // lines.
        m_errorLogStart += newErrorLog().toUtf8().size();
    }
}

// initialize() keeps the in-memory default when the key is missing, and also when the stored
// object lacks an address; only the second case logs an error.
TEST_F(PrinterServiceTest, InitializeKeepsInMemoryDefaultWhenNoneIsStoredOrItIsUnreadable)
{
    auto& service = PrinterService::instance();
    ASSERT_TRUE(service.setDefaultPrinter(networkPrinter(QStringLiteral("10.0.0.9:9100"))));
    store().remove(kDefault);
    service.initialize();
    ASSERT_TRUE(service.defaultPrinter().has_value());
    EXPECT_EQ(service.defaultPrinter()->address, QStringLiteral("10.0.0.9:9100"));

    store().setString(kDefault, QStringLiteral(R"({"name":"x"})"));
    service.initialize();
    ASSERT_TRUE(service.defaultPrinter().has_value());
    EXPECT_EQ(service.defaultPrinter()->address, QStringLiteral("10.0.0.9:9100"));
    EXPECT_TRUE(newErrorLog().contains(QStringLiteral("Erro ao carregar impressora padrão das preferências")));
}

TEST_F(PrinterServiceTest, SetDefaultTakesLanguageFromCatalogAndLeavesSavedListsAlone)
{
    // Reset so the catalog lookup that fills in the language starts from a known state.
    PrinterBrandService::resetInstance();
    auto& service = PrinterService::instance();

    PrinterDevice argox = usbPrinter(6017, 4096);
    // An empty language counts as absent, so the catalog supplies one from brand and model.
    argox.language = QString(); // empty counts as absent
    argox.deviceDetails.reset();
    // Setting a default does not add the printer to the saved list and does not create the list
    // key.
    ASSERT_TRUE(service.setDefaultPrinter(argox));
    ASSERT_TRUE(service.defaultPrinter().has_value());
    EXPECT_EQ(service.defaultPrinter()->language, std::optional<QString>(QStringLiteral("PPLA/PPLB")));
    // A USB default always carries a details map.
    EXPECT_EQ(service.defaultPrinter()->deviceDetails, std::optional<QVariantMap>(QVariantMap()));
    EXPECT_TRUE(service.getAllSavedPrinters().isEmpty());
    EXPECT_FALSE(store().contains(kSaved));

    // An explicit language is kept; unknown printers stay without one.
    PrinterDevice own = networkPrinter(QStringLiteral("10.0.0.7:9100"));
    own.language = QStringLiteral("ZPL");
    service.setDefaultPrinter(own);
    EXPECT_EQ(service.defaultPrinter()->language, std::optional<QString>(QStringLiteral("ZPL")));
    // No brand and model "Unknown" give no catalog match, so language stays absent; a network
    // default gets no details map.
    PrinterDevice unknown = networkPrinter(QStringLiteral("10.0.0.8:9100"), QStringLiteral("Desconhecida"));
    unknown.brand.reset();
    unknown.model = QStringLiteral("Unknown");
    unknown.language.reset();
    service.setDefaultPrinter(unknown);
    EXPECT_FALSE(service.defaultPrinter()->language.has_value());
    EXPECT_FALSE(service.defaultPrinter()->deviceDetails.has_value());

    // The stored default never carries the device path, but keeps the spooler name.
    PrinterDevice usb = usbPrinter(6017, 4096);
    usb.deviceDetails->insert(QStringLiteral("spoolerName"), QStringLiteral("Argox OS-214 plus series PPLA"));
    service.setDefaultPrinter(usb);
    const QString stored = store().getString(kDefault).value_or(QString());
    EXPECT_FALSE(stored.contains(QStringLiteral("devicePath")));
    auto& again = restart();
    ASSERT_TRUE(again.defaultPrinter().has_value());
    EXPECT_EQ(again.defaultPrinter()->deviceDetails->value(QStringLiteral("spoolerName")),
              QVariant(QStringLiteral("Argox OS-214 plus series PPLA")));
    EXPECT_FALSE(again.defaultPrinter()->deviceDetails->contains(QStringLiteral("devicePath")));
}

// Clearing removes the key as well as the in-memory value, so a restart finds no default.
TEST_F(PrinterServiceTest, ClearDefaultPrinter)
{
    auto& service = PrinterService::instance();
    service.setDefaultPrinter(networkPrinter(QStringLiteral("10.0.0.9:9100")));
    ASSERT_TRUE(store().contains(kDefault));
    EXPECT_TRUE(service.clearDefaultPrinter());
    EXPECT_FALSE(store().contains(kDefault));
    EXPECT_FALSE(service.defaultPrinter().has_value());
    EXPECT_FALSE(restart().defaultPrinter().has_value());
}

// Removal is refused for an empty address, the default printer's address and an address that is
// not saved. Each refusal leaves the notifier uncalled, the list and its stored text unchanged,
// the calibration key in place and no removal line in the log.
TEST_F(PrinterServiceTest, RemovalRefusesEmptyDefaultAndUnknownAddresses)
{
    auto& service = PrinterService::instance();
    service.savePrinter(networkPrinter(QStringLiteral("10.0.0.1:9100")));
    service.setDefaultPrinter(networkPrinter(QStringLiteral("10.0.0.1:9100")));
    // calibrationLeftKey gives the per-address settings key; it is set here to show a refused
    // removal keeps it.
    store().setString(PrinterService::calibrationLeftKey(QStringLiteral("10.0.0.1:9100")), QStringLiteral("1.5"));
    const QString savedBefore = store().getString(kSaved).value_or(QString());

    int notified = 0;
    // Counts calls so the test can show a refused removal notifies no peer.
    PrinterService::setPeerRemovalNotifier([&notified](const QString&) { ++notified; });
    EXPECT_FALSE(service.removePrinterByAddress(QString()));
    EXPECT_FALSE(service.removePrinterByAddress(QStringLiteral("10.0.0.1:9100")));
    EXPECT_FALSE(service.removePrinterByAddress(QStringLiteral("10.0.0.2:9100")));
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(service.getManualNetworkPrinters().size(), 1);
    EXPECT_EQ(store().getString(kSaved), savedBefore);
    EXPECT_TRUE(store().contains(PrinterService::calibrationLeftKey(QStringLiteral("10.0.0.1:9100"))));
    EXPECT_FALSE(newErrorLog().contains(QStringLiteral("printer_removed")));
}

TEST_F(PrinterServiceTest, RemovalClearsBothListsCalibrationAndLogsTheRemoval)
{
    auto& service = PrinterService::instance();
    // Address shared by the two records below; removal must clear it from both lists.
    const QString address = QStringLiteral("usb://6017:4096");
    // The same address in both lists (a record whose type was changed by hand).
    PrinterDevice asNetwork = usbPrinter(6017, 4096);
    asNetwork.type = PrinterType::network;
    service.savePrinter(asNetwork);
    service.savePrinter(usbPrinter(6017, 4096));
    service.savePrinter(networkPrinter(QStringLiteral("10.0.0.3:9100")));
    // The log below shows left as horizontal_offset_mm and right as vertical_offset_mm, with "2,5"
    // read as 2.5 and "-1.25" as -1.25.
    store().setString(PrinterService::calibrationLeftKey(address), QStringLiteral("2,5")); // typed with a comma
    store().setString(PrinterService::calibrationRightKey(address), QStringLiteral("-1.25"));
    // Another printer's calibration, which removal must leave alone.
    store().setString(PrinterService::calibrationLeftKey(QStringLiteral("10.0.0.3:9100")), QStringLiteral("3"));

    QStringList notified;
    // Records each address passed, so the test can check the notifier's argument and how many
    // times it ran.
    PrinterService::setPeerRemovalNotifier([&notified](const QString& a) { notified << a; });
    EXPECT_TRUE(service.removePrinterByAddress(address));

    EXPECT_TRUE(service.getManualUsbPrinters().isEmpty());
    ASSERT_EQ(service.getManualNetworkPrinters().size(), 1);
    EXPECT_EQ(service.getManualNetworkPrinters()[0].address, QStringLiteral("10.0.0.3:9100"));
    // The removal reached the store: one record remains after a restart.
    EXPECT_EQ(restart().getAllSavedPrinters().size(), 1);
    EXPECT_FALSE(store().contains(PrinterService::calibrationLeftKey(address)));
    EXPECT_FALSE(store().contains(PrinterService::calibrationRightKey(address)));
    EXPECT_TRUE(store().contains(PrinterService::calibrationLeftKey(QStringLiteral("10.0.0.3:9100"))));
    // One notification for the address, even though it was removed from two lists.
    EXPECT_EQ(notified, QStringList{address});

    const QString log = newErrorLog();
    // The removal record is logged at INFO under printer_management, as JSON starting with a
    // timestamp.
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO][printer_management] {\"timestamp\":")));
    // The logged record carries the removed printer's fields and both offsets as numbers.
    EXPECT_TRUE(log.contains(QStringLiteral(
        R"("action":"printer_removed","address":"usb://6017:4096","name":"Argox OS-214 Plus","type":"usb",)"
        R"("model":"OS-214 Plus","brand":"Argox","calibration":{"horizontal_offset_mm":2.5,"vertical_offset_mm":-1.25}})")))
        << log.toStdString();
}

// One printer has no offsets; the other has an offset that cannot be read as a number.
TEST_F(PrinterServiceTest, RemovalWithoutOffsetsOrWithUnreadableOffsets)
{
    auto& service = PrinterService::instance();
    service.savePrinter(networkPrinter(QStringLiteral("10.0.0.4")));
    service.savePrinter(networkPrinter(QStringLiteral("10.0.0.5")));
    const QString badKey = PrinterService::calibrationLeftKey(QStringLiteral("10.0.0.5"));
    // "abc" cannot be read as a number, so the offsets for this address fail to load.
    store().setString(badKey, QStringLiteral("abc"));

    // No notifier installed and peers not asked: both fine.
    EXPECT_TRUE(service.removePrinterByAddress(QStringLiteral("10.0.0.4")));
    // The second argument false removes without notifying peers.
    EXPECT_TRUE(service.removePrinterByAddress(QStringLiteral("10.0.0.5"), false));
    EXPECT_TRUE(service.getAllSavedPrinters().isEmpty());

    const QString log = newErrorLog();
    // Missing offsets are logged as null, not 0.
    EXPECT_TRUE(log.contains(QStringLiteral(
        R"("address":"10.0.0.4","name":"Expedição","type":"network","model":"ZT230","brand":"Zebra",)"
        R"("calibration":{"horizontal_offset_mm":null,"vertical_offset_mm":null}})")));
    // The unreadable offset is reported with the fetch-calibration error, and removal still
    // succeeds.
    EXPECT_TRUE(log.contains(QStringLiteral("[printer_service] Erro ao buscar configurações de calibração")));
    // The second printer's removal is logged too, despite its unreadable offset.
    EXPECT_TRUE(log.contains(QStringLiteral(R"("address":"10.0.0.5")")));
    // An unreadable value is not deleted on a guess.
    EXPECT_TRUE(store().contains(badKey));
}

// An exception from the notifier is caught and logged under p2p_sync with its message after "::";
// removal still returns true.
TEST_F(PrinterServiceTest, FailingPeerNotificationIsRecordedAndRemovalStillSucceeds)
{
    auto& service = PrinterService::instance();
    service.savePrinter(networkPrinter(QStringLiteral("10.0.0.6")));
    PrinterService::setPeerRemovalNotifier([](const QString&) { throw std::runtime_error("sem rede"); });
    EXPECT_TRUE(service.removePrinterByAddress(QStringLiteral("10.0.0.6")));
    EXPECT_TRUE(newErrorLog().contains(
        QStringLiteral("[ERROR][p2p_sync] Falha ao notificar peers P2P sobre remoção :: sem rede")));
}

// reloadFromStore() returns true only when the stored values differ from what the service last
// read or wrote, so the first call after initialize() is false.
TEST_F(PrinterServiceTest, ReloadFromStorePicksUpChangesMadeByAnotherProcess)
{
    auto& service = PrinterService::instance();
    service.initialize();
    EXPECT_FALSE(service.reloadFromStore());

    // Another process (the command line) opens the same file.
    SettingsStore other(store().path());
    ASSERT_TRUE(other.isOpen());
    const auto printer = networkPrinter(QStringLiteral("10.1.1.1:9100"));
    // toJson(false) and toJson(true) give the two forms written under the default and list keys.
    other.setString(kDefault, QString::fromStdString(printer.toJson(false).dump()));
    other.setString(kSaved, QStringLiteral("[") + QString::fromStdString(printer.toJson(true).dump()) + QStringLiteral("]"));

    EXPECT_TRUE(service.reloadFromStore());
    ASSERT_TRUE(service.defaultPrinter().has_value());
    // The reloaded default matches the written record field by field.
    expectSameRecord(*service.defaultPrinter(), printer);
    EXPECT_EQ(service.getManualNetworkPrinters().size(), 1);
    // Nothing changed since the last reload, so it reports false.
    EXPECT_FALSE(service.reloadFromStore());

    // Own writes are not mistaken for outside changes.
    service.setDefaultPrinter(networkPrinter(QStringLiteral("10.1.1.2:9100")));
    // The service's own write moves its reference point, so the next reload sees no change.
    EXPECT_FALSE(service.reloadFromStore());
    EXPECT_EQ(service.defaultPrinter()->address, QStringLiteral("10.1.1.2:9100"));

    // A default deleted elsewhere is forgotten.
    other.remove(kDefault);
    // A deleted key counts as a change and clears the in-memory default.
    EXPECT_TRUE(service.reloadFromStore());
    EXPECT_FALSE(service.defaultPrinter().has_value());
}

// Checks that writes which fail under a held SQLite lock are reported and change no in-memory
// state.
TEST_F(PrinterServiceTest, StoreThatRefusesWritesIsReportedNotHidden)
{
    auto& service = PrinterService::instance();
    service.savePrinter(networkPrinter(QStringLiteral("10.2.0.1:9100")));
    service.setDefaultPrinter(networkPrinter(QStringLiteral("10.2.0.1:9100")));
    service.savePrinter(networkPrinter(QStringLiteral("10.2.0.2:9100")));

    // Another writer holds the database's write lock for the whole attempt.
    sqlite3* db = nullptr;
    // Opens the same database file directly through SQLite rather than through SettingsStore.
    ASSERT_EQ(sqlite3_open(store().path().toUtf8().constData(), &db), SQLITE_OK);
    // BEGIN IMMEDIATE takes the database's write lock at once, so every write through the store
    // waits and then fails.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // Limits how long a settings transaction waits for the lock, so each blocked write gives up
    // after 300 ms.
    setSettingsTransactionWait(std::chrono::milliseconds(300));

    // A failed write also leaves memory unchanged: both printers remain listed and the default
    // stays 10.0.0.1.
    EXPECT_FALSE(service.removePrinterByAddress(QStringLiteral("10.2.0.2:9100")));
    EXPECT_EQ(service.getManualNetworkPrinters().size(), 2);
    EXPECT_FALSE(service.setDefaultPrinter(networkPrinter(QStringLiteral("10.2.0.2:9100"))));
    EXPECT_EQ(service.defaultPrinter()->address, QStringLiteral("10.2.0.1:9100"));

    // Releases the lock before reading the log and retrying.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    const QString log = newErrorLog();
    // Three separate lines: writing the list, the removal naming its address, and saving the
    // default.
    EXPECT_TRUE(log.contains(QStringLiteral("[printer_service] Erro ao persistir impressoras salvas")));
    EXPECT_TRUE(log.contains(QStringLiteral("[printer_service] Erro ao remover impressora: 10.2.0.2:9100")));
    EXPECT_TRUE(log.contains(QStringLiteral("[printer_service] Erro ao salvar impressora padrão nas preferências")));

    // Once the lock is gone the same removal goes through.
    EXPECT_TRUE(service.removePrinterByAddress(QStringLiteral("10.2.0.2:9100")));
    // A restart shows the retried removal was written.
    EXPECT_EQ(restart().getManualNetworkPrinters().size(), 1);
}
