// The printer settings screen's logic, headless: the stored keys it loads and saves (the
// ones the conversions read), its refusals, the offset field filter, and the calibration
// label as the printer simulator receives it.
#include "unit/ui/calibration_geometry.h"

#include "conversion_test_support.h"
#include "integration/printing/printer_simulator.h"
#include "journal/job_journal.h"
#include "logging/error_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/test_util.h"
#include "ui/input_formatters.h"
#include "ui/printer_settings_controller.h"
#include "unit/ui/settings_write_lock.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

// One emitted notice: its message and its tone, which these tests expect to be "success" or
// "error".
struct Notice {
    QString text, tone;
};

// Each case builds its own Fixture, which empties the shared settings store and replaces the
// printer service singleton; open() must be called before screen is used, and from then on notices
// and closedWithTrue record the screen's signals.
struct Fixture {
    std::unique_ptr<PrinterSettingsController> screen;
    std::vector<Notice> notices;
    int closedWithTrue = 0;

    Fixture()
    {
        // The store is cleared before the new service initializes, so the service starts from no
        // saved printers and no stored label values.
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        PrinterService::resetInstance();
        PrinterService::instance().initialize();
    }
    // The signal connections are made before screen->open so that anything emitted while opening
    // is recorded as well.
    void open(const QString& address, const QString& name = QStringLiteral("Expedição"))
    {
        screen = std::make_unique<PrinterSettingsController>(PrinterService::instance());
        QObject::connect(screen.get(), &PrinterSettingsController::notice,
                         [this](const QString& text, const QString& tone) { notices.push_back({text, tone}); });
        // Only close requests carrying true are counted; a close with false leaves the tally
        // unchanged.
        QObject::connect(screen.get(), &PrinterSettingsController::closeRequested, [this](bool result) {
            if (result)
                ++closedWithTrue;
        });
        screen->open(address, name);
    }
    // Returns the raw stored text for a key, or an empty optional when nothing is stored there, so
    // comparing it with an expected optional also checks that no write happened.
    std::optional<QString> stored(const QString& key) const { return SettingsStore::instance().getString(key); }
};

// Builds a network thermal printer record whose name joins brand and model, for example "Zebra
// ZD220"; passing no language leaves the record without one.
PrinterDevice printer(const QString& address, const QString& brand, const QString& model, std::optional<QString> language)
{
    PrinterDevice p;
    p.name = brand + QLatin1Char(' ') + model;
    p.address = address;
    p.type = PrinterType::network;
    p.brand = brand;
    p.model = model;
    p.language = language;
    p.isThermal = true;
    return p;
}

} // namespace

TEST(PrinterSettings, LoadsStoredValuesOrTheirDefaults)
{
    // Per case: raw texts to store before opening, an optional integer width written after the
    // text width, and the offset texts and label sizes the screen should show.
    struct Case {
        const char* name;
        std::optional<QString> left, right, width, height;
        std::optional<qint64> widthAsInt;
        QString horizontal, vertical;
        int labelWidth, labelHeight;
    };
    // Traced from the cases: "1,5" shows as "1.5" and "3" as "3.0"; non-numbers, a width of 250 or
    // a height of 0 or -5 fall back to offsets of "0" and a 100 by 50 label.
    const Case cases[] = {
        {"nothing stored", {}, {}, {}, {}, {}, "0", "0", 100, 50},
        {"stored values", "2.5", "0.0", "80", "30", {}, "2.5", "0.0", 80, 30},
        {"a decimal comma and a whole number", "1,5", "3", {}, {}, {}, "1.5", "3.0", 100, 50},
        {"not numbers", "abc", "", "x", "-5", {}, "0", "0", 100, 50},
        {"sizes out of range", {}, {}, "250", "0", {}, "0", "0", 100, 50},
        {"a width stored as an integer", {}, {}, {}, {}, 120, "0", "0", 120, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto& store = SettingsStore::instance();
        // Keys are "printer_" plus the full address with its port plus "_" plus the value's name.
        const QString p = QStringLiteral("printer_10.0.0.7:9100_");
        if (c.left) store.setString(p + "label_exposed_left_mm", *c.left);
        if (c.right) store.setString(p + "label_exposed_right_mm", *c.right);
        if (c.width) store.setString(p + "label_width_mm", *c.width);
        if (c.height) store.setString(p + "label_height_mm", *c.height);
        // In the last case, a width stored as an integer rather than text still loads, giving 120.
        if (c.widthAsInt) store.setInt(p + "label_width_mm", *c.widthAsInt);
        // Another printer's values are not this one's.
        store.setString(QStringLiteral("printer_10.0.0.8_label_exposed_left_mm"), QStringLiteral("9"));
        f.open(QStringLiteral("10.0.0.7:9100"));
        EXPECT_EQ(f.screen->horizontalText(), c.horizontal);
        EXPECT_EQ(f.screen->verticalText(), c.vertical);
        EXPECT_EQ(f.screen->labelWidth(), c.labelWidth);
        EXPECT_EQ(f.screen->labelHeight(), c.labelHeight);
        // The width field's text is the loaded width written as a whole number.
        EXPECT_EQ(f.screen->widthText(), QString::number(c.labelWidth));
    }
}

TEST(PrinterSettings, SavesWhatTheConversionsRead)
{
    struct Case {
        const char* name;
        QString horizontal, vertical, width, height;
        // Expected stored texts; no value: nothing saved, the refusal shown.
        std::optional<QString> left, right, storedWidth, storedHeight;
    };
    const QString refusal = QStringLiteral("Preencha valores válidos (mm) para os deslocamentos horizontal e vertical.");
    // From the cases: "2,5" saves as "2.5", "0" as "0.0", and " 12.25 " is trimmed; sizes of 250,
    // 0, empty or "abc" store the defaults 100 and 50; a negative, empty or multi-comma offset
    // refuses the whole save.
    const Case cases[] = {
        {"comma and zero", "2,5", "0", "100", "50", "2.5", "0.0", "100", "50"},
        {"spaces and a point", " 12.25 ", "1.0", "62", "29", "12.25", "1.0", "62", "29"},
        {"sizes out of range fall back", "1", "1", "250", "0", "1.0", "1.0", "100", "50"},
        {"empty sizes fall back", "0", "0", "", "abc", "0.0", "0.0", "100", "50"},
        {"negative offset", "-1", "0", "100", "50", {}, {}, {}, {}},
        {"empty offset", "1", "", "100", "50", {}, {}, {}, {}},
        {"not a number", "1,2,3", "0", "100", "50", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.open(QStringLiteral("10.0.0.7:9100"));
        f.screen->setHorizontalText(c.horizontal);
        f.screen->setVerticalText(c.vertical);
        f.screen->setWidthText(c.width);
        f.screen->setHeightText(c.height);
        // _saveAll reports whether the values were stored; either way exactly one notice must have
        // been emitted.
        const bool saved = f.screen->_saveAll();
        const QString p = QStringLiteral("printer_10.0.0.7:9100_");
        // A save succeeds exactly when the case expects a stored left offset.
        EXPECT_EQ(saved, c.left.has_value());
        EXPECT_EQ(f.stored(p + "label_exposed_left_mm"), c.left);
        EXPECT_EQ(f.stored(p + "label_exposed_right_mm"), c.right);
        EXPECT_EQ(f.stored(p + "label_width_mm"), c.storedWidth);
        EXPECT_EQ(f.stored(p + "label_height_mm"), c.storedHeight);
        ASSERT_EQ(f.notices.size(), 1u);
        EXPECT_EQ(f.notices[0].text, saved ? QStringLiteral("Configurações salvas com sucesso.") : refusal);
        EXPECT_EQ(f.notices[0].tone, saved ? "success" : "error");
        EXPECT_EQ(f.closedWithTrue, saved ? 1 : 0) << "the screen closes with true only after a save";
    }
}

TEST(PrinterSettings, WithoutAnAddressTheKeysCarryNone)
{
    Fixture f;
    // With an empty address the key prefix is just "printer_", with no address segment between it
    // and the value's name.
    f.open(QString(), QStringLiteral("Sem endereço"));
    f.screen->setHorizontalText(QStringLiteral("4"));
    ASSERT_TRUE(f.screen->_saveAll());
    EXPECT_EQ(f.stored(QStringLiteral("printer_label_exposed_left_mm")), QStringLiteral("4.0"));
    // The width was never typed, yet the save still writes its default of 100.
    EXPECT_EQ(f.stored(QStringLiteral("printer_label_width_mm")), QStringLiteral("100"));
}

// The store refusing the write (another process holds it): the error is shown and
// recorded, the screen stays open with what was typed, and nothing stored changes; with
// the store free again the same values save.
TEST(PrinterSettings, RefusedWriteIsShownAndRecorded)
{
    Fixture f;
    // File logging is started so the refused write can be checked in the log afterwards.
    ErrorLogger::initFileLogging();
    const QString left = QStringLiteral("printer_10.0.0.7:9100_label_exposed_left_mm");
    // A prior value is stored first, so the test can show that the refused save leaves it
    // untouched.
    ASSERT_TRUE(SettingsStore::instance().setString(left, QStringLiteral("1.0")));
    f.open(QStringLiteral("10.0.0.7:9100"));
    f.screen->setHorizontalText(QStringLiteral("2,5"));
    {
        // The lock holds the store's file only until the closing brace; the save attempted inside
        // it must fail.
        SettingsWriteLock lock(SettingsStore::instance().path());
        ASSERT_TRUE(lock.held());
        EXPECT_FALSE(f.screen->_saveAll());
    }
    ASSERT_EQ(f.notices.size(), 1u);
    // The error notice names the key that could not be written, here the left offset key.
    EXPECT_EQ(f.notices[0].text, QStringLiteral("Erro ao salvar: não foi possível gravar ") + left);
    EXPECT_EQ(f.notices[0].tone, "error");
    EXPECT_EQ(f.closedWithTrue, 0);
    EXPECT_EQ(f.screen->horizontalText(), "2,5") << "what was typed stays";
    EXPECT_EQ(f.stored(left), QStringLiteral("1.0"));
    // The log is flushed before its file is read, so the error line is already on disk.
    ErrorLogger::flush();
    const QString log = QString::fromUtf8(testutil::readFile(ErrorLogger::currentFilePath()));
    EXPECT_TRUE(log.contains(QStringLiteral("[ERROR][printer_settings] Erro ao salvar tudo :: não foi possível gravar ") + left)) << log.toStdString();

    // With the lock released, a retry on the same screen stores the typed "2,5" as "2.5" and
    // closes with true.
    EXPECT_TRUE(f.screen->_saveAll());
    EXPECT_EQ(f.stored(left), QStringLiteral("2.5"));
    EXPECT_EQ(f.closedWithTrue, 1);
}

// While typing, the label size is kept within 1 .. 200 (the card title and the printed
// label use it); saving stores the default instead of an out-of-range value.
TEST(PrinterSettings, TypedSizesAreClampedWhileTyping)
{
    Fixture f;
    // The address here has no port, so the key prefix uses it exactly as given.
    f.open(QStringLiteral("10.0.0.7"));
    // Each pair is the typed text and the size expected after clamping: empty and "0" become 1,
    // and "250" becomes 200.
    const std::pair<QString, int> cases[] = {{"0", 1}, {"250", 200}, {"", 1}, {"75", 75}, {"200", 200}, {"1", 1}};
    for (const auto& [text, value] : cases) {
        f.screen->setWidthText(text);
        f.screen->setHeightText(text);
        EXPECT_EQ(f.screen->labelWidth(), value) << text.toStdString();
        EXPECT_EQ(f.screen->labelHeight(), value) << text.toStdString();
    }
}

// What the offset fields keep of what is typed or pasted.
TEST(PrinterSettings, OffsetFieldFilter)
{
    // Each pair is typed text and what the filter keeps; the cases show that signs, letters,
    // spaces and non-ASCII digits are dropped, and that a comma or point survives only if it
    // follows a digit and no earlier separator was typed, kept or not, as in ",5,3" giving "53"
    // and "1,2,3" giving "1,23".
    const std::pair<const char*, const char*> cases[] = {
        {"5,0", "5,0"},     {"12.25", "12.25"}, {"-1", "1"},       {"1,2,3", "1,23"},  {"1.2,3", "1.23"},
        {",5,3", "53"},     {"..1.2", "12"},    {"ab3c", "3"},     {"", ""},           {" 7 mm", "7"},
        {"0,", "0,"},       {"٣", ""},
    };
    for (const auto& [typed, kept] : cases)
        EXPECT_EQ(NumberOnlyFormatter::format(QString::fromUtf8(typed)), QString::fromUtf8(kept)) << typed;
}

// PPLA printers: by the record's language, else by the catalog entry of its name and model.
TEST(PrinterSettings, PplaPrintersByRecordOrCatalog)
{
    struct Case {
        PrinterDevice record;
        bool ppla;
    };
    // A recorded "ZPL" language rules PPLA out, and a lowercase "ppla" counts as PPLA; without a
    // language, the Argox OS-214 Plus is PPLA, while the unrecognised generic model is not.
    const Case cases[] = {
        {printer("10.0.0.1", "Zebra", "ZD220", QStringLiteral("ZPL")), false},
        {printer("10.0.0.2", "Argox", "OS-214 Plus", std::nullopt), true},
        {printer("10.0.0.3", "Genérica", "X", QStringLiteral("ppla")), true},
        {printer("10.0.0.4", "Genérica", "X", std::nullopt), false},
    };
    for (const Case& c : cases) {
        Fixture f;
        ASSERT_TRUE(PrinterService::instance().savePrinter(c.record));
        f.open(c.record.address);
        EXPECT_EQ(f.screen->ppla(), c.ppla) << c.record.address.toStdString();
        // The exposed ppla property and the check used when printing must agree with the expected
        // answer.
        EXPECT_EQ(f.screen->_printsPpla(), c.ppla) << c.record.address.toStdString();
        EXPECT_EQ(f.screen->printerName(), c.record.name);
    }
}

// The calibration label goes straight to the default printer with the values as typed
// (nothing is saved); the simulator's bytes decode back to the label.
TEST(PrinterSettings, CalibrationLabelReachesThePrinter)
{
    // One simulator serves both passes; its job list keeps growing across them.
    printingtest::PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    QTemporaryDir journalDir;
    for (const bool ppla : {false, true}) {
        SCOPED_TRACE(ppla ? "PPLA" : "ZPL");
        Fixture f;
        // Each pass gets its own journal file, so each journal lists only that pass's job.
        JobJournal journal(journalDir.filePath(ppla ? QStringLiteral("ppla.db") : QStringLiteral("zpl.db")));
        PrinterService::instance().setJobJournal(&journal);
        const PrinterDevice record = printer(sim.address(), ppla ? "Argox" : "Zebra", ppla ? "OS-214 Plus" : "ZD220",
                                             ppla ? std::optional<QString>() : std::optional(QStringLiteral("ZPL")));
        ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(record));
        // The number of jobs received so far is recorded, so the new job is the one at that index.
        const int before = static_cast<int>(sim.jobs().size());
        f.open(sim.address());
        f.screen->setHorizontalText(QStringLiteral("3"));
        f.screen->setVerticalText(QStringLiteral("0,5"));
        f.screen->setWidthText(QStringLiteral("60"));
        f.screen->setHeightText(QStringLiteral("40"));
        // waitFor runs the coroutine to completion, and a true result means the label was sent.
        EXPECT_TRUE(QCoro::waitFor(f.screen->_printCalibrationLabel()));
        ASSERT_TRUE(sim.waitForJobs(before + 1));
        const QByteArray job = sim.jobs().at(before);
        ASSERT_EQ(f.notices.size(), 1u);
        EXPECT_EQ(f.notices[0].text, QStringLiteral("Etiqueta de calibração gerada e enviada."));
        EXPECT_EQ(f.notices[0].tone, "success");
        EXPECT_FALSE(f.stored(QStringLiteral("printer_") + sim.address() + "_label_exposed_left_mm")) << "printing never saves";
        EXPECT_FALSE(f.screen->printing());
        // Journaled as the window's, with the bytes the printer got.
        journal.waitForWrites();
        const QList<JournalEntry> rows = journal.list(5);
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].source, QStringLiteral("window"));
        EXPECT_EQ(rows[0].status, QStringLiteral("printed"));
        EXPECT_TRUE(rows[0].hasImage);
        EXPECT_EQ(journal.find(rows[0].id)->data, job);
        // The journal is local to this loop pass, so it is detached before it is destroyed while
        // the service lives on.
        PrinterService::instance().setJobJournal(nullptr);
        if (ppla) {
            const convtest::PplaParts parts = convtest::splitPplaJob(job);
            ASSERT_TRUE(parts.wellFormed);
            // The expected texts match 8 dots per millimetre: a 40 mm height is 320 dots, a 60 mm
            // width 480, a 3 mm offset 24 and a 0.5 mm offset 4.
            EXPECT_EQ(parts.heightCommand, "M0320");
            EXPECT_EQ(parts.widthCommand, "f480");
            EXPECT_EQ(parts.recordLine, "1Y11000400248gfx0"); // row round(0.5 mm) = 4, column 24
            const std::optional<convtest::Bitmap> pcx = convtest::decodePcx(parts.pcx);
            ASSERT_TRUE(pcx);
            const auto bitmap = std::make_shared<convtest::Bitmap>(*pcx);
            // The shared_ptr keeps the bitmap alive in the copied lambda, which reports any pixel
            // outside the bitmap as blank before the geometry is checked against a 60 by 40 mm
            // label.
            const QStringList faults = calibtest::geometryFaults(
                {bitmap->width, bitmap->height, [bitmap](int x, int y) { return x < bitmap->width && y < bitmap->height && bitmap->at(x, y); }},
                60, 40);
            EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
        } else {
            const std::optional<convtest::ZplLabel> label = convtest::decodeZplLabel(job);
            ASSERT_TRUE(label);
            EXPECT_EQ(label->fieldX, 24);
            EXPECT_EQ(label->fieldY, 4);
            // In ZPL the print width and the label length include the offsets: 480 plus 24 across,
            // and 320 plus 4 down.
            EXPECT_EQ(label->printWidth, 480 + 24);
            EXPECT_EQ(label->labelLength, 320 + 4);
            const auto bitmap = std::make_shared<convtest::Bitmap>(label->bitmap);
            const QStringList faults = calibtest::geometryFaults(
                {bitmap->width, bitmap->height, [bitmap](int x, int y) { return x < bitmap->width && y < bitmap->height && bitmap->at(x, y); }},
                60, 40);
            EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
        }
    }
}

// A printer that takes no connection: the failure is said, nothing claims success.
TEST(PrinterSettings, UnreachablePrinter)
{
    Fixture f;
    // The simulator is started only to obtain an address and then stopped, so nothing accepts the
    // connection there.
    printingtest::PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    const QString address = sim.address();
    sim.stop();
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(printer(address, "Zebra", "ZD220", QStringLiteral("ZPL"))));
    f.open(address);
    // The send fails, so the coroutine returns false and a single error notice is emitted.
    EXPECT_FALSE(QCoro::waitFor(f.screen->_printCalibrationLabel()));
    ASSERT_EQ(f.notices.size(), 1u);
    EXPECT_EQ(f.notices[0].text, QStringLiteral("Falha ao enviar etiqueta de calibração."));
    EXPECT_EQ(f.notices[0].tone, "error");
}
