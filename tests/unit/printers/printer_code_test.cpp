// What the raw print route and the print command look for in printer code before it goes
// out unchanged: its language, and commands that reconfigure the printer.
#include "printers/printer_code.h"

#include <gtest/gtest.h>

namespace {

using printercode::Language;

const QByteArray kZpl = "^XA^FO50,50^A0N,40,40^FDPedido 123^FS^XZ";
const QByteArray kEpl = "\nN\nq812\nA50,50,0,3,1,1,N,\"Pedido 123\"\nP1\n";
const QByteArray kPpla = "\x02n\r\n\x02L\r\nD11\r\n121100000500050Pedido 123\r\nE\r\n";

TEST(PrinterCode, LanguageOfTheData)
{
    const struct {
        QByteArray data;
        Language expected;
    } cases[] = {
        {kZpl, Language::zpl},
        {"^xa^fdminúsculas^fs^xz", Language::zpl},
        {"~SD15\r\n" + kZpl + kZpl, Language::zpl},
        {"^XA sem fim", Language::unknown},
        {kEpl, Language::epl},
        {"N\r\nA10,10,0,1,1,1,N,\"x\"\r\nP2,1\r\n", Language::epl},
        {kPpla, Language::ppla},
        {"texto qualquer\n", Language::unknown},
        {"Nome\nPreço\n", Language::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printercode::detect(c.data), c.expected) << c.data.toStdString();
}

TEST(PrinterCode, LanguageMismatchOnlyWhenBothSidesAreKnownAndDiffer)
{
    const struct {
        QByteArray data;
        std::optional<QString> printer;
        bool refused;
    } cases[] = {
        {kZpl, QStringLiteral("PPLA"), true},
        {kZpl, QStringLiteral("PPLA/PPLB"), true},
        {kEpl, QStringLiteral("ZPL"), true},
        {kPpla, QStringLiteral("ZPL"), true},
        {kZpl, QStringLiteral("ZPL"), false},
        {kZpl, QStringLiteral("zpl ii"), false},
        {kEpl, QStringLiteral("ZPL/EPL"), false},
        {kZpl, QStringLiteral("PPLA/PPLB/EPL/ZPL"), false},
        {kPpla, QStringLiteral("PPLA/PPLB/PPLZ"), false},
        {kZpl, std::nullopt, false},                 // printer language unknown
        {kZpl, QStringLiteral("ESC/POS"), false},    // a language this check does not know
        {"texto\n", QStringLiteral("PPLA"), false},  // data language unknown
    };
    for (const auto& c : cases) {
        const auto mismatch = printercode::languageMismatch(c.data, c.printer);
        EXPECT_EQ(mismatch.has_value(), c.refused) << c.data.toStdString() << " -> " << c.printer.value_or("-").toStdString();
    }
    const auto mismatch = printercode::languageMismatch(kZpl, QStringLiteral("PPLA/PPLB"));
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(mismatch->data, Language::zpl);
    EXPECT_EQ(mismatch->printer, QStringLiteral("PPLA/PPLB"));
}

TEST(PrinterCode, ConfigurationCommandsAreFoundAnywhereInTheData)
{
    const struct {
        QByteArray data;
        const char* command; // nullptr: nothing found
    } cases[] = {
        {kZpl, nullptr},
        {kEpl, nullptr},
        {kPpla, nullptr},
        {"^XA^FDNS e ND no texto^FS^XZ", nullptr},
        {"^XA^ND2,P,192.168.0.9,255.255.255.0,192.168.0.1^XZ", "^ND"},
        {kZpl + kZpl + "^XA^NS,,10.0.0.5^XZ", "^NS"},         // after the first format
        {kZpl + "^XA^nc1^XZ", "^NC"},                          // letter case does not hide it
        {"^XA^WS,MinhaRede^XZ", "^WS"},
        {kZpl + "^XA^JUS^XZ", "^JU"},
        {"~JR", "~JR"},
        {"^XA^KPsenha^XZ", "^KP"},
        {"~CC+\n+XA+ND2,P,10.0.0.1+XZ", "~CC"},               // prefix swap to hide a command
        {"! U1 setvar \"ip.addr\" \"10.0.0.9\"\r\n" + kZpl, "! U1 setvar"},
        {kZpl + "\r\n! U1 do \"device.reset\" \"\"\r\n", "! U1 do"},
        {"! U1 getvar \"device.languages\"\r\n", nullptr},
        {kEpl + "^default\n", "^default"},
        {"\n^@\n", "^@"},
        {kPpla + "\x01#", "SOH #"},
        {"\x02KcQQQ\r\n", "STX K"},
        {"^XA^FO10,10^GFA,8,8,1,FFFFFFFFFFFFFFFF^FS^XZ", nullptr},
    };
    for (const auto& c : cases) {
        const auto found = printercode::findConfigCommand(c.data);
        if (!c.command) {
            EXPECT_FALSE(found) << c.data.toStdString() << " -> " << (found ? found->command.toStdString() : "");
            continue;
        }
        ASSERT_TRUE(found) << c.data.toStdString();
        EXPECT_EQ(found->command, QString::fromUtf8(c.command)) << c.data.toStdString();
        EXPECT_FALSE(found->description.isEmpty());
    }
    // The first one in the data is named.
    EXPECT_EQ(printercode::findConfigCommand("~JR^XA^ND2^XZ")->command, QStringLiteral("~JR"));
}

} // namespace
