/*
 * Converts printer records to and from the JSON kept in settings, and gives them their type and
 * log texts. readCommon reads the fields both stored forms share and throws std::runtime_error on
 * a missing or wrongly typed value. fromSavedJson and fromDefaultJson then add device details: USB
 * ids when vendorId and productId are both integers, otherwise port, driver and spooler names.
 * toJson writes the same split in a fixed key order, and writes devicePath only when asked.
 */
#include "printers/printer_device.h"

#include <QMetaType>

#include <stdexcept>
#include <string>

using ojson = nlohmann::ordered_json;

QString printerTypeName(PrinterType type)
{
    return type == PrinterType::usb ? QStringLiteral("usb") : QStringLiteral("network");
}

QString printerTypeText(PrinterType type)
{
    return QStringLiteral("PrinterType.") + printerTypeName(type);
}

std::optional<QString> PrinterDevice::effectiveLanguage() const
{
    // An empty language is reported as absent, so languageOf and setDefaultPrinter go to the
    // catalog for it.
    if (language && !language->isEmpty())
        return language;
    return std::nullopt;
}

QString PrinterDevice::toString() const
{
    return QStringLiteral("PrinterDevice(name: ") + name + QStringLiteral(", address: ") + address
        + QStringLiteral(", type: ") + printerTypeText(type) + QStringLiteral(", model: ") + model
        + QStringLiteral(", brand: ") + brand.value_or(QStringLiteral("-")) + QLatin1Char(')');
}

namespace {

// Only integer metatypes count; a vendor id held as a double or as a numeric string fails here,
// and toJson then writes the record without USB ids.
bool isInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

bool isString(const QVariant& value)
{
    return value.typeId() == QMetaType::QString;
}

ojson optionalString(const std::optional<QString>& value)
{
    return value ? ojson(value->toStdString()) : ojson(nullptr);
}

// A missing key, or a value of another type, is left out of the output rather than written as
// null.
void putString(ojson& out, const QVariantMap& details, const char* key)
{
    const auto it = details.constFind(QLatin1String(key));
    if (it != details.constEnd() && isString(*it))
        out[key] = it->toString().toStdString();
}

void putInteger(ojson& out, const QVariantMap& details, const char* key)
{
    const auto it = details.constFind(QLatin1String(key));
    if (it != details.constEnd() && isInteger(*it))
        out[key] = it->toLongLong();
}

[[noreturn]] void wrongType(const char* key, const char* expected)
{
    throw std::runtime_error(std::string("campo \"") + key + "\" não é " + expected);
}

// Reads a key that may be absent or null; any other type than the expected one fails.
std::optional<QString> readString(const ojson& object, const char* key)
{
    // A present null counts as absent, like a missing key; only a value of another JSON type
    // throws.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        wrongType(key, "texto");
    return QString::fromStdString(it->get<std::string>());
}

std::optional<qint64> readInteger(const ojson& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_number_integer())
        wrongType(key, "inteiro");
    // Unsigned JSON integers are read as uint64 and then cast to qint64.
    if (it->is_number_unsigned())
        return static_cast<qint64>(it->get<std::uint64_t>());
    return it->get<std::int64_t>();
}

std::optional<bool> readBool(const ojson& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_boolean())
        wrongType(key, "booleano");
    return it->get<bool>();
}

// The fields both readers share; deviceDetails is left to the caller.
PrinterDevice readCommon(const ojson& object)
{
    if (!object.is_object())
        throw std::runtime_error("impressora não é um objeto JSON");
    PrinterDevice printer;
    const auto name = readString(object, "name");
    if (!name)
        throw std::runtime_error("campo \"name\" ausente");
    const auto address = readString(object, "address");
    if (!address)
        throw std::runtime_error("campo \"address\" ausente");
    printer.name = *name;
    printer.address = *address;
    // Anything but the exact string "network", including a missing or misspelled type, reads as
    // USB.
    const auto type = object.find("type");
    printer.type = (type != object.end() && type->is_string() && type->get<std::string>() == "network")
        ? PrinterType::network
        : PrinterType::usb;
    // A missing model becomes "Unknown" and a missing isThermal becomes false, although toJson
    // writes null for an absent isThermal, so a round trip turns null into false.
    printer.model = readString(object, "model").value_or(QStringLiteral("Unknown"));
    printer.isThermal = readBool(object, "isThermal").value_or(false);
    printer.brand = readString(object, "brand");
    printer.imageUrl = readString(object, "imageUrl");
    // Older records spelled the language key in Portuguese.
    for (const char* key : {"language", "linguagem", "Linguagem"}) {
        printer.language = readString(object, key);
        if (printer.language)
            break;
    }
    return printer;
}

} // namespace

ojson PrinterDevice::toJson(bool includeDevicePath) const
{
    ojson out = ojson::object();
    out["name"] = name.toStdString();
    out["address"] = address.toStdString();
    out["type"] = printerTypeName(type).toStdString();
    out["model"] = model.toStdString();
    out["isThermal"] = isThermal ? ojson(*isThermal) : ojson(nullptr);
    out["brand"] = optionalString(brand);
    out["imageUrl"] = optionalString(imageUrl);
    out["language"] = optionalString(language);
    if (!deviceDetails)
        return out;

    const QVariantMap& d = *deviceDetails;
    const QVariant vendorId = d.value(QStringLiteral("vendorId"));
    const QVariant productId = d.value(QStringLiteral("productId"));
    // Both ids must be integer variants to take the USB branch; otherwise only portName and
    // driverName are written from the details.
    if (isInteger(vendorId) && isInteger(productId)) {
        out["vendorId"] = vendorId.toLongLong();
        out["productId"] = productId.toLongLong();
        putString(out, d, "deviceName");
        putInteger(out, d, "deviceClass");
        // Tells two printers with the same ids apart; records written before it simply
        // lack it.
        putString(out, d, "serialNumber");
    } else {
        putString(out, d, "portName");
        putString(out, d, "driverName");
    }
    // Written for both kinds of details whenever it is held as a string.
    putString(out, d, "spoolerName");
    if (includeDevicePath)
        putString(out, d, "devicePath");
    return out;
}

PrinterDevice PrinterDevice::fromSavedJson(const ojson& object)
{
    PrinterDevice printer = readCommon(object);
    // All optional fields are read before branching, so a wrongly typed portName throws even for a
    // USB record whose ids leave it unused; serialNumber is read only inside the USB branch.
    const auto vendorId = readInteger(object, "vendorId");
    const auto productId = readInteger(object, "productId");
    const auto deviceName = readString(object, "deviceName");
    const auto deviceClass = readInteger(object, "deviceClass");
    const auto portName = readString(object, "portName");
    const auto driverName = readString(object, "driverName");
    const auto spoolerName = readString(object, "spoolerName");
    const auto devicePath = readString(object, "devicePath");

    // USB ids take precedence: when they are present, portName, driverName and spoolerName are
    // dropped from the record.
    if (vendorId && productId) {
        QVariantMap d;
        d.insert(QStringLiteral("vendorId"), *vendorId);
        d.insert(QStringLiteral("productId"), *productId);
        if (deviceName)
            d.insert(QStringLiteral("deviceName"), *deviceName);
        if (deviceClass)
            d.insert(QStringLiteral("deviceClass"), *deviceClass);
        if (const auto serial = readString(object, "serialNumber"))
            d.insert(QStringLiteral("serialNumber"), *serial);
        if (devicePath)
            d.insert(QStringLiteral("devicePath"), *devicePath);
        printer.deviceDetails = d;
    } else if (portName || driverName || spoolerName) {
        QVariantMap d;
        if (portName)
            d.insert(QStringLiteral("portName"), *portName);
        if (driverName)
            d.insert(QStringLiteral("driverName"), *driverName);
        if (spoolerName)
            d.insert(QStringLiteral("spoolerName"), *spoolerName);
        if (devicePath)
            d.insert(QStringLiteral("devicePath"), *devicePath);
        printer.deviceDetails = d;
    }
    return printer;
}

PrinterDevice PrinterDevice::fromDefaultJson(const ojson& object)
{
    PrinterDevice printer = readCommon(object);
    const auto vendorId = readInteger(object, "vendorId");
    const auto productId = readInteger(object, "productId");

    std::optional<QVariantMap> details;
    if (vendorId && productId) {
        QVariantMap d;
        d.insert(QStringLiteral("vendorId"), *vendorId);
        d.insert(QStringLiteral("productId"), *productId);
        if (const auto deviceName = readString(object, "deviceName"))
            d.insert(QStringLiteral("deviceName"), *deviceName);
        if (const auto deviceClass = readInteger(object, "deviceClass"))
            d.insert(QStringLiteral("deviceClass"), *deviceClass);
        if (const auto serial = readString(object, "serialNumber"))
            d.insert(QStringLiteral("serialNumber"), *serial);
        details = d;
    } else {
        // Port and driver are read, and their types checked, only when the USB ids are not both
        // present.
        const auto portName = readString(object, "portName");
        const auto driverName = readString(object, "driverName");
        if (portName || driverName) {
            QVariantMap d;
            if (portName)
                d.insert(QStringLiteral("portName"), *portName);
            if (driverName)
                d.insert(QStringLiteral("driverName"), *driverName);
            details = d;
        }
    }
    // Unlike fromSavedJson, spoolerName is read leniently here: a non-string or empty value is
    // ignored instead of throwing, and it is kept next to USB ids as well.
    const auto spooler = object.find("spoolerName");
    if (spooler != object.end() && spooler->is_string() && !spooler->get<std::string>().empty()) {
        // A spooler name alone still yields a details map that holds just that key.
        if (!details)
            details = QVariantMap();
        details->insert(QStringLiteral("spoolerName"), QString::fromStdString(spooler->get<std::string>()));
    }
    printer.deviceDetails = details;
    return printer;
}
