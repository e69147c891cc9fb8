// The add-network-printer screen's logic headless: the input filters and field checks as
// tables, the catalog list of its printer dialog, and saving against the printer simulator.
#include "integration/printing/printer_simulator.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "ui/add_network_printer_controller.h"
#include "ui/input_formatters.h"

#include <QSignalSpy>
#include <qcoro/qcorotask.h>

#include <gtest/gtest.h>

namespace {

// One row of a formatter table: the text and cursor before validate(), then the text and cursor
// that validate() leaves.
struct FormatCase {
    QString input;
    int cursor;
    QString text;
    int cursorAfter;
};

// Collects each dialog row's display text, in order, from the maps that printerRows() returns. A
// row without a text entry yields an empty string.
QStringList rowTexts(const QVariantList& rows)
{
    QStringList out;
    for (const QVariant& r : rows)
        out << r.toMap().value(QStringLiteral("text")).toString();
    return out;
}

} // namespace

TEST(InputFormatters, IpAddressKeepsDigitsAndDots)
{
    // When anything is removed, the cursor moves to the end of the cleaned text wherever it was.
    // For example, "19a2.16x8" with the cursor at 3 ends at 7, the length of "192.168".
    const FormatCase cases[] = {
        // Nothing removed: the edit stands, cursor where the typing left it.
        {"192.168.0.1", 4, "192.168.0.1", 4},
        {"", 0, "", 0},
        // A pasted address with a trailing blank loses it, cursor at the end.
        {"192.168.0.1 ", 12, "192.168.0.1", 11},
        {" 10.0.0.5", 1, "10.0.0.5", 8},
        // Letters, commas and other signs go, wherever they were typed.
        {"19a2.16x8", 3, "192.168", 7},
        {"10,0,0,1", 8, "10001", 5},
        {"-1.2:3", 2, "1.23", 4},
    };
    IpAddressInputFormatter formatter;
    for (const auto& c : cases) {
        // validate() edits text and cursor in place, so each case works on copies.
        QString text = c.input;
        int cursor = c.cursor;
        // Every case is Acceptable: the field never refuses input and only cleans it.
        EXPECT_EQ(formatter.validate(text, cursor), QValidator::Acceptable) << c.input.toStdString();
        EXPECT_EQ(text, c.text) << c.input.toStdString();
        EXPECT_EQ(cursor, c.cursorAfter) << c.input.toStdString();
    }
}

TEST(InputFormatters, NumberOnlyKeepsOneSeparatorAsTyped)
{
    // A separator with no digit before it is dropped, so ",.5" and ".." lose every separator. The
    // first separator after a digit stays, of either kind, and later ones go, so "2.5,7" becomes
    // "2.57". Letters and spaces are removed.
    const FormatCase cases[] = {
        {"5,0", 3, "5,0", 3},
        {"5.0.1", 5, "5.01", 4},
        {"1,2,3", 5, "1,23", 4},
        {",5", 2, "5", 1},
        // The first separator wins whichever it is; later ones of either kind go.
        {"2.5,7", 5, "2.57", 4},
        {",.5", 3, "5", 1},
        {"..", 2, "", 0},
        {"a1b2 mm", 7, "12", 2},
        // The cursor goes to the end even when nothing changed.
        {"12,5", 1, "12,5", 4},
    };
    NumberOnlyFormatter formatter;
    for (const auto& c : cases) {
        QString text = c.input;
        int cursor = c.cursor;
        EXPECT_EQ(formatter.validate(text, cursor), QValidator::Acceptable) << c.input.toStdString();
        EXPECT_EQ(text, c.text) << c.input.toStdString();
        EXPECT_EQ(cursor, c.cursorAfter) << c.input.toStdString();
    }
}

TEST(AddNetworkPrinter, AddressChecksInOrder)
{
    const std::pair<QString, QString> cases[] = {
        {"", "Por favor, insira o endereço IP"},
        {"192.168.0", "IP deve ter 4 números separados por pontos"},
        {"192.168.0.1.5", "IP deve ter 4 números separados por pontos"},
        {"192..0.1", "Cada parte do IP deve ter um número"},
        {"192.168.0.", "Cada parte do IP deve ter um número"},
        {"10.0.0.256", "Cada número do IP deve estar entre 0 e 255"},
        {"300.0.0.1", "Cada número do IP deve estar entre 0 e 255"},
        {"10.0.0.99999999999999999999", "Cada número do IP deve estar entre 0 e 255"},
        {"0.1.2.3", "Primeiro número deve estar entre 1 e 223"},
        {"224.0.0.1", "Primeiro número deve estar entre 1 e 223"},
        // Parts are checked in order: the first part's range before a later bad part.
        {"0.1.2.300", "Primeiro número deve estar entre 1 e 223"},
        {"10.1x.0.1", "IP deve conter apenas números e pontos"},
        {"10.+1.0.1", "IP deve conter apenas números e pontos"},
        {"127.0.0.1", "Use um IP de rede, não localhost"},
        {"127.0.0.2", ""},
        {"223.255.255.255", ""},
        {"1.0.0.0", ""},
        {"192.168.000.010", ""},
    };
    for (const auto& [ip, message] : cases)
        EXPECT_EQ(AddNetworkPrinterController::validateIp(ip), message) << ip.toStdString();
}

TEST(AddNetworkPrinter, PortChecks)
{
    // Below 1024 the message warns and names the parsed number, so "0022" is shown as 22. Yet 80,
    // 443, 515 and 631 pass with no message. Zero, values over 65535, overflowing text and
    // trailing letters all get the range message.
    const std::pair<QString, QString> cases[] = {
        {"", "Por favor, insira a porta"},
        {"0", "Porta deve estar entre 1 e 65535"},
        {"65536", "Porta deve estar entre 1 e 65535"},
        {"99999999999999999999", "Porta deve estar entre 1 e 65535"},
        {"91a", "Porta deve estar entre 1 e 65535"},
        {"22", "Porta 22 pode requerer privilégios especiais"},
        {"1023", "Porta 1023 pode requerer privilégios especiais"},
        {"0022", "Porta 22 pode requerer privilégios especiais"},
        {"80", ""},
        {"443", ""},
        {"515", ""},
        {"631", ""},
        {"9100", ""},
        {"1024", ""},
        {"65535", ""},
    };
    for (const auto& [port, message] : cases)
        EXPECT_EQ(AddNetworkPrinterController::validatePort(port), message) << port.toStdString();
}

TEST(AddNetworkPrinter, TabMovesBetweenTheNumbers)
{
    // ipTab returns a map with the new text and cursor for a Tab press. A dot is appended when the
    // cursor is at the end and the text does not already end in one. Otherwise the cursor moves
    // just past the next dot at or after it, or stays put if there is none.
    const struct {
        QString text;
        int cursor;
        QString after;
        int cursorAfter;
    } cases[] = {
        {"192", 3, "192.", 4},         // at the end: a dot is appended
        {"192.168.0.1", 1, "192.168.0.1", 4}, // before a dot: jumps past it
        {"192.168.0.1", 3, "192.168.0.1", 4}, // right at the dot: past it
        {"192.168.0.1", 4, "192.168.0.1", 8}, // next dot after the cursor
        {"192.168.0.1", 10, "192.168.0.1", 10}, // no dot ahead: stays
        {"192.", 4, "192.", 4},         // already ends in a dot: nothing
        {"", 0, "", 0},                 // empty: nothing
    };
    for (const auto& c : cases) {
        const QVariantMap r = AddNetworkPrinterController::ipTab(c.text, c.cursor);
        EXPECT_EQ(r.value("text").toString(), c.after) << c.text.toStdString() << " @" << c.cursor;
        EXPECT_EQ(r.value("cursor").toInt(), c.cursorAfter) << c.text.toStdString() << " @" << c.cursor;
    }
}

// Each test gets the settings singleton reset and emptied, a fresh PrinterService, and a
// controller whose notices are recorded as strings, with the catalog already loaded.
class AddNetworkPrinterSaving : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing after the reset keeps printers saved by an earlier test out of this one.
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        service = std::make_unique<PrinterService>();
        service->initialize();
        screen = std::make_unique<AddNetworkPrinterController>(*service);
        // Error notices are recorded as title, colon and message, the form the tests compare
        // against.
        QObject::connect(screen.get(), &AddNetworkPrinterController::errorNotice, screen.get(),
                         [this](const QString& t, const QString& m) { notices << t + QStringLiteral(": ") + m; });
        // The success signal has no title, so a fixed one is added to give the same form as the
        // error notices.
        QObject::connect(screen.get(), &AddNetworkPrinterController::successNotice, screen.get(),
                         [this](const QString& m) { notices << QStringLiteral("Impressora Adicionada: ") + m; });
        // _loadCatalog is a coroutine, and waitFor runs it to completion, so printerRows() and
        // choosePrinter() see the full catalog.
        QCoro::waitFor(screen->_loadCatalog());
    }

    std::unique_ptr<PrinterService> service;
    std::unique_ptr<AddNetworkPrinterController> screen;
    QStringList notices;
};

TEST_F(AddNetworkPrinterSaving, DialogListsNetworkPrintersByCompatibility)
{
    // With no text typed, all network-capable catalog rows are listed.
    const QStringList all = rowTexts(screen->printerRows());
    // Full first, then untested, then not compatible; USB-only models are left out.
    EXPECT_TRUE(all.contains("Zebra ZD230"));
    EXPECT_TRUE(all.contains("Zebra ZQ520"));
    EXPECT_FALSE(all.contains("Zebra ZD220")) << "USB only";
    EXPECT_FALSE(all.contains("Brother QL-800")) << "USB only";
    EXPECT_LT(all.indexOf("Honeywell PC43t"), all.indexOf("Zebra ZQ520"));
    EXPECT_LT(all.indexOf("Zebra ZQ520"), all.indexOf("Elgin i9"));

    // The filter ignores case: an upper-case brand still matches the catalog's mixed-case names.
    screen->setPrinterText(QStringLiteral("ZEBRA z"));
    const QVariantList rows = screen->printerRows();
    // Within the filtered list the compatibility order still holds: fully compatible models come
    // first and the untested one last.
    EXPECT_EQ(rowTexts(rows), (QStringList{"Zebra ZD230", "Zebra ZD421", "Zebra ZT230", "Zebra ZT410", "Zebra ZQ520"}));
    // A badge joins the compatibility label and the connection kinds with a bullet.
    EXPECT_EQ(rows.first().toMap().value("badge").toString().toStdString(), "COMPATÍVEL • USB+REDE");
    EXPECT_EQ(rows.last().toMap().value("badge").toString().toStdString(), "NÃO TESTADO • REDE");
    screen->setPrinterText(QStringLiteral("i9"));
    ASSERT_EQ(screen->printerRows().size(), 1);
    // A not-compatible model is still listed, and its badge says so. It is refused when it is
    // added.
    EXPECT_EQ(screen->printerRows().first().toMap().value("badge").toString().toStdString(), "NÃO COMPATÍVEL • USB+REDE");
}

TEST_F(AddNetworkPrinterSaving, ChoosingAPrinterSetsBrandAndModel)
{
    // choosePrinter splits the name at its first space: the first word becomes the brand and the
    // rest, however many words, the model. It also fills the field, badge and name hint.
    screen->choosePrinter(QStringLiteral("Elgin L42 Pro Full"));
    EXPECT_EQ(screen->chosenBrand(), "Elgin");
    EXPECT_EQ(screen->chosenModel(), "L42 Pro Full");
    EXPECT_EQ(screen->printerText(), "Elgin L42 Pro Full");
    EXPECT_EQ(screen->badge().value("text").toString(), "Totalmente compatível");
    EXPECT_EQ(screen->nameHint(), "Ex: Elgin L42 Pro Full - Escritório");

    // A single word leaves brand and model as they were.
    screen->choosePrinter(QStringLiteral("Zebra"));
    EXPECT_EQ(screen->chosenBrand(), "Elgin");
    EXPECT_EQ(screen->chosenModel(), "L42 Pro Full");

    // Typing over the choice: the field stands for itself, no brand or model behind it.
    screen->setPrinterText(QStringLiteral("Minha etiquetadora"));
    EXPECT_EQ(screen->chosenBrand(), "");
    EXPECT_EQ(screen->chosenModel(), "");
    // An empty badge map means no badge is shown.
    EXPECT_TRUE(screen->badge().isEmpty());
    EXPECT_EQ(screen->nameHint(), "Ex: Impressora Escritório");
}

TEST_F(AddNetworkPrinterSaving, SavesAReachablePrinter)
{
    printingtest::PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--host"), QStringLiteral("127.0.0.2")}));
    const QString port = QString::number(sim.port());
    QSignalSpy closed(screen.get(), &AddNetworkPrinterController::closeRequested);

    screen->choosePrinter(QStringLiteral("Zebra ZD230"));
    // _addPrinter is waited to completion, so its signals and the saved record are in place when
    // it returns.
    QCoro::waitFor(screen->_addPrinter(QStringLiteral("127.0.0.2"), QString(), port));

    ASSERT_EQ(closed.size(), 1);
    // The first argument of closeRequested is a map for the saved printer, with the address as
    // host:port.
    const QVariantMap returned = closed.first().first().toMap();
    EXPECT_EQ(returned.value("address").toString(), "127.0.0.2:" + port);
    EXPECT_EQ(returned.value("name").toString(), "Zebra ZD230") << "an empty name takes the chosen printer's";
    EXPECT_EQ(notices, QStringList{"Impressora Adicionada: Impressora Zebra ZD230 adicionada com sucesso!"});
    EXPECT_FALSE(screen->saving());
    // Brand and model are stored as separate fields of the saved device.
    const QList<PrinterDevice> saved = service->getManualNetworkPrinters();
    ASSERT_EQ(saved.size(), 1);
    EXPECT_EQ(saved.first().brand, QStringLiteral("Zebra"));
    EXPECT_EQ(saved.first().model, QStringLiteral("ZD230"));
    // Stored, not only in memory.
    PrinterService reread;
    reread.initialize();
    // A second service started from settings finds the same record, so it was persisted.
    ASSERT_EQ(reread.getManualNetworkPrinters().size(), 1);
    EXPECT_EQ(reread.getManualNetworkPrinters().first().address, "127.0.0.2:" + port);

    // Nothing chosen, a name typed: the name is kept.
    QCoro::waitFor(screen->_addPrinter(QStringLiteral("127.0.0.2"), QStringLiteral("  Expedição "), port));
    ASSERT_EQ(closed.size(), 2);
    EXPECT_EQ(closed.last().first().toMap().value("name").toString(), "Expedição");
}

TEST_F(AddNetworkPrinterSaving, NameFallsBackToTheAddress)
{
    printingtest::PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("accept"), 0, {QStringLiteral("--host"), QStringLiteral("127.0.0.2")}));
    QSignalSpy closed(screen.get(), &AddNetworkPrinterController::closeRequested);
    screen->setPrinterText(QStringLiteral("Etiquetadora"));
    // With free text in the printer field and no name, the saved name is "Impressora" followed by
    // the host, without the port.
    QCoro::waitFor(screen->_addPrinter(QStringLiteral("127.0.0.2"), QString(), QString::number(sim.port())));
    ASSERT_EQ(closed.size(), 1);
    EXPECT_EQ(closed.first().first().toMap().value("name").toString(), "Impressora 127.0.0.2");
}

TEST_F(AddNetworkPrinterSaving, UnreachablePrinterOpensTheFailureDialog)
{
    // Bound but never listening: every connection is refused.
    printingtest::PrinterSimulator sim;
    // A refused connection leads to the service's unreachable message in a failure dialog. Nothing
    // closes, saving ends and nothing is stored.
    ASSERT_TRUE(sim.start(QStringLiteral("refuse"), 0, {QStringLiteral("--host"), QStringLiteral("127.0.0.2")}));
    QSignalSpy failed(screen.get(), &AddNetworkPrinterController::failureDialogRequested);
    QSignalSpy closed(screen.get(), &AddNetworkPrinterController::closeRequested);
    screen->choosePrinter(QStringLiteral("Zebra ZD230"));
    QCoro::waitFor(screen->_addPrinter(QStringLiteral("127.0.0.2"), QString(), QString::number(sim.port())));

    ASSERT_EQ(failed.size(), 1);
    // The dialog text is exactly the message the service builds for this host and port.
    EXPECT_EQ(failed.first().first().toString(), PrinterService::networkPrinterUnreachableMessage(QStringLiteral("127.0.0.2"), sim.port()));
    EXPECT_TRUE(failed.first().first().toString().startsWith("Não foi possível conectar à impressora em 127.0.0.2:"));
    EXPECT_EQ(closed.size(), 0);
    EXPECT_FALSE(screen->saving());
    EXPECT_TRUE(service->getManualNetworkPrinters().isEmpty());
}

TEST_F(AddNetworkPrinterSaving, InvalidFormOrIncompatiblePrinterSavesNothing)
{
    QSignalSpy closed(screen.get(), &AddNetworkPrinterController::closeRequested);
    QSignalSpy failed(screen.get(), &AddNetworkPrinterController::failureDialogRequested);

    // Every field is empty, so each check fails at once and each message lands on its own field.
    QCoro::waitFor(screen->_addPrinter(QString(), QString(), QString()));
    EXPECT_EQ(screen->printerError(), "Por favor, selecione uma impressora");
    EXPECT_EQ(screen->ipError(), "Por favor, insira o endereço IP");
    EXPECT_EQ(screen->portError(), "Por favor, insira a porta");

    screen->choosePrinter(QStringLiteral("Zebra ZD230"));
    EXPECT_EQ(screen->printerError(), "") << "the message follows the field";
    // Field errors use the same checks as validateIp and validatePort.
    QCoro::waitFor(screen->_addPrinter(QStringLiteral("10.0.0.256"), QString(), QStringLiteral("70000")));
    EXPECT_EQ(screen->ipError(), "Cada número do IP deve estar entre 0 e 255");
    EXPECT_EQ(screen->portError(), "Porta deve estar entre 1 e 65535");
    // recheck runs the field checks without saving and updates ipError and portError from the
    // given text.
    screen->recheck(QStringLiteral("10.0.0.25"), QStringLiteral("22"));
    EXPECT_EQ(screen->ipError(), "");
    EXPECT_EQ(screen->portError(), "Porta 22 pode requerer privilégios especiais");

    // A catalog printer that is not supported is refused before any connection.
    screen->choosePrinter(QStringLiteral("Elgin i9"));
    QCoro::waitFor(screen->_addPrinter(QStringLiteral("127.0.0.2"), QString(), QStringLiteral("9100")));
    // No simulator runs here, so seeing this notice instead of the failure dialog shows the
    // refusal came before any connection.
    EXPECT_EQ(notices, QStringList{"Impressora Incompatível: Esta impressora não é compatível com o sistema e não pode ser adicionada."});
    EXPECT_FALSE(screen->saving());

    EXPECT_EQ(closed.size(), 0);
    EXPECT_EQ(failed.size(), 0);
    EXPECT_TRUE(service->getManualNetworkPrinters().isEmpty());
}
