#include "printers/printer_device.h"

#include <gtest/gtest.h>

using ojson = nlohmann::ordered_json;

namespace {

PrinterDevice usbWithIds()
{
    PrinterDevice p;
    p.name = QStringLiteral("ZDesigner ZD220");
    p.address = QStringLiteral("usb://2655:356");
    p.type = PrinterType::usb;
    p.model = QStringLiteral("ZD220");
    p.isThermal = true;
    p.brand = QStringLiteral("Zebra");
    p.language = QStringLiteral("ZPL/EPL");
    p.deviceDetails = QVariantMap{
        {"vid", 2655}, // screen-only key, never persisted
        {"devicePath", QStringLiteral("/dev/usb/lp0")},
        {"spoolerName", QStringLiteral("ZDesigner ZD220-203dpi")},
        {"deviceClass", 7},
        {"deviceName", QStringLiteral("ZD220")},
        {"productId", 356},
        {"vendorId", 2655},
    };
    return p;
}

} // namespace

TEST(PrinterDevice, TextForms)
{
    EXPECT_EQ(printerTypeText(PrinterType::network), QStringLiteral("PrinterType.network"));
    EXPECT_EQ(printerTypeText(PrinterType::usb), QStringLiteral("PrinterType.usb"));
    EXPECT_EQ(usbWithIds().toString(),
              QStringLiteral("PrinterDevice(name: ZDesigner ZD220, address: usb://2655:356, type: PrinterType.usb, "
                             "model: ZD220, brand: Zebra)"));
    PrinterDevice p;
    p.name = QStringLiteral("Balcão");
    p.address = QStringLiteral("10.0.0.5:9100");
    p.model = QStringLiteral("Unknown");
    EXPECT_EQ(p.toString(), QStringLiteral("PrinterDevice(name: Balcão, address: 10.0.0.5:9100, type: "
                                           "PrinterType.network, model: Unknown, brand: -)"));
}

TEST(PrinterDevice, SerializerWritesKeysInFixedOrder)
{
    PrinterDevice plain;
    plain.name = QStringLiteral("Balcão");
    plain.address = QStringLiteral("10.0.0.5:9100");
    plain.model = QStringLiteral("ZT230");
    EXPECT_EQ(plain.toJson(true).dump(),
              R"({"name":"Balcão","address":"10.0.0.5:9100","type":"network","model":"ZT230","isThermal":null,)"
              R"("brand":null,"imageUrl":null,"language":null})");

    const PrinterDevice usb = usbWithIds();
    EXPECT_EQ(usb.toJson(true).dump(),
              R"({"name":"ZDesigner ZD220","address":"usb://2655:356","type":"usb","model":"ZD220","isThermal":true,)"
              R"("brand":"Zebra","imageUrl":null,"language":"ZPL/EPL","vendorId":2655,"productId":356,)"
              R"("deviceName":"ZD220","deviceClass":7,"spoolerName":"ZDesigner ZD220-203dpi","devicePath":"/dev/usb/lp0"})");
    // The default printer's object never carries the device path.
    EXPECT_FALSE(usb.toJson(false).contains("devicePath"));
    EXPECT_TRUE(usb.toJson(false).contains("spoolerName"));

    // Ids not both integers: the spooler's port and driver instead, wrong types dropped.
    PrinterDevice mixed = usbWithIds();
    mixed.deviceDetails = QVariantMap{
        {"vendorId", 2655},
        {"productId", QStringLiteral("356")},
        {"deviceName", QStringLiteral("ZD220")},
        {"portName", QStringLiteral("USB001")},
        {"driverName", 42},
        {"spoolerName", QStringLiteral("Fila")},
    };
    const ojson json = mixed.toJson(true);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "address", "type", "model", "isThermal", "brand", "imageUrl",
                                              "language", "portName", "spoolerName"}));
}

TEST(PrinterDevice, SavedReaderDefaultsAndLegacyKeys)
{
    struct Case {
        const char* json;
        const char* model;
        bool isThermal;
        PrinterType type;
        const char* language; // nullptr: absent
    };
    const Case cases[] = {
        {R"({"name":"a","address":"1.2.3.4"})", "Unknown", false, PrinterType::usb, nullptr},
        {R"({"name":"a","address":"1.2.3.4","type":"network","model":"ZT230","isThermal":true,"language":"ZPL"})",
         "ZT230", true, PrinterType::network, "ZPL"},
        {R"({"name":"a","address":"1.2.3.4","type":"network","linguagem":"PPLA"})", "Unknown", false,
         PrinterType::network, "PPLA"},
        {R"({"name":"a","address":"1.2.3.4","type":"NETWORK","Linguagem":"PPLB"})", "Unknown", false, PrinterType::usb,
         "PPLB"},
        {R"({"name":"a","address":"1.2.3.4","type":7,"language":null,"linguagem":"ZPL"})", "Unknown", false,
         PrinterType::usb, "ZPL"},
        {R"({"name":"a","address":"1.2.3.4","model":null,"isThermal":null})", "Unknown", false, PrinterType::usb,
         nullptr},
    };
    for (const auto& c : cases) {
        for (const bool asDefault : {false, true}) {
            const ojson object = ojson::parse(c.json);
            const PrinterDevice p = asDefault ? PrinterDevice::fromDefaultJson(object) : PrinterDevice::fromSavedJson(object);
            EXPECT_EQ(p.model, QString::fromLatin1(c.model)) << c.json;
            EXPECT_EQ(p.isThermal, std::optional<bool>(c.isThermal)) << c.json;
            EXPECT_EQ(p.type, c.type) << c.json;
            EXPECT_EQ(p.language, c.language ? std::optional<QString>(QString::fromLatin1(c.language)) : std::nullopt)
                << c.json;
        }
    }

    const char* invalid[] = {
        R"({"address":"1.2.3.4"})",
        R"({"name":"a"})",
        R"({"name":5,"address":"1.2.3.4"})",
        R"({"name":"a","address":"1.2.3.4","brand":3})",
        R"({"name":"a","address":"1.2.3.4","isThermal":"yes"})",
        R"({"name":"a","address":"1.2.3.4","vendorId":"2655","productId":356})",
        R"({"name":"a","address":"1.2.3.4","vendorId":2655.5,"productId":356})",
        R"([1,2])",
    };
    for (const char* json : invalid) {
        EXPECT_THROW(PrinterDevice::fromSavedJson(ojson::parse(json)), std::exception) << json;
        EXPECT_THROW(PrinterDevice::fromDefaultJson(ojson::parse(json)), std::exception) << json;
    }
}

TEST(PrinterDevice, SavedAndDefaultReadersDifferOnSpoolerAndPath)
{
    const PrinterDevice usb = usbWithIds();

    const PrinterDevice saved = PrinterDevice::fromSavedJson(usb.toJson(true));
    ASSERT_TRUE(saved.deviceDetails.has_value());
    EXPECT_EQ(*saved.deviceDetails, (QVariantMap{{"vendorId", 2655},
                                                 {"productId", 356},
                                                 {"deviceName", QStringLiteral("ZD220")},
                                                 {"deviceClass", 7},
                                                 {"devicePath", QStringLiteral("/dev/usb/lp0")}}));

    const PrinterDevice asDefault = PrinterDevice::fromDefaultJson(usb.toJson(false));
    ASSERT_TRUE(asDefault.deviceDetails.has_value());
    EXPECT_EQ(*asDefault.deviceDetails, (QVariantMap{{"vendorId", 2655},
                                                     {"productId", 356},
                                                     {"deviceName", QStringLiteral("ZD220")},
                                                     {"deviceClass", 7},
                                                     {"spoolerName", QStringLiteral("ZDesigner ZD220-203dpi")}}));

    // Spooler-only records: the saved reader keeps the path, the default reader does not.
    const ojson spooler = ojson::parse(
        R"({"name":"a","address":"usb://1:2","type":"usb","portName":"USB001","driverName":"ZDesigner",)"
        R"("spoolerName":"Fila","devicePath":"/dev/usb/lp1"})");
    EXPECT_EQ(*PrinterDevice::fromSavedJson(spooler).deviceDetails,
              (QVariantMap{{"portName", QStringLiteral("USB001")},
                           {"driverName", QStringLiteral("ZDesigner")},
                           {"spoolerName", QStringLiteral("Fila")},
                           {"devicePath", QStringLiteral("/dev/usb/lp1")}}));
    EXPECT_EQ(*PrinterDevice::fromDefaultJson(spooler).deviceDetails,
              (QVariantMap{{"portName", QStringLiteral("USB001")},
                           {"driverName", QStringLiteral("ZDesigner")},
                           {"spoolerName", QStringLiteral("Fila")}}));

    // A device path alone makes no details; a spooler name alone does for the default.
    const ojson pathOnly = ojson::parse(R"({"name":"a","address":"usb://1:2","devicePath":"/dev/usb/lp1"})");
    EXPECT_FALSE(PrinterDevice::fromSavedJson(pathOnly).deviceDetails.has_value());
    EXPECT_FALSE(PrinterDevice::fromDefaultJson(pathOnly).deviceDetails.has_value());
    const ojson spoolerOnly = ojson::parse(R"({"name":"a","address":"usb://1:2","spoolerName":"Fila"})");
    EXPECT_EQ(*PrinterDevice::fromDefaultJson(spoolerOnly).deviceDetails,
              (QVariantMap{{"spoolerName", QStringLiteral("Fila")}}));
    const ojson emptySpooler = ojson::parse(R"({"name":"a","address":"usb://1:2","spoolerName":""})");
    EXPECT_FALSE(PrinterDevice::fromDefaultJson(emptySpooler).deviceDetails.has_value());
}
