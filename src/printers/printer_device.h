#pragma once

#include <QString>
#include <QVariantMap>

#include <nlohmann/json.hpp>

#include <optional>

// How a printer is reached.
enum class PrinterType { network, usb };

// "network" / "usb": the form stored in JSON.
QString printerTypeName(PrinterType type);
// "PrinterType.network" / "PrinterType.usb": the form used in log lines.
QString printerTypeText(PrinterType type);

// One printer. A plain value, copied freely; a change is made by building a new record.
// Printers are identified by address alone: two records stand for the same printer when
// their addresses are equal (sameAddress); there is deliberately no operator==.
struct PrinterDevice {
    QString name;
    // Network: IPv4 address, optionally ":" + port. USB: "usb://" + decimal vendor id +
    // ":" + decimal product id.
    QString address;
    PrinterType type = PrinterType::network;
    QString model;
    std::optional<bool> isThermal;
    std::optional<QString> brand;
    std::optional<QString> imageUrl;
    // Printer command language from the catalog; an empty text counts as absent.
    std::optional<QString> language;
    // USB identity and spooler/device-path details: "vendorId", "productId" (integers),
    // "deviceName", "deviceClass" (integer), "serialNumber" (the USB serial number, when
    // the device has one), "portName", "driverName", "spoolerName", "devicePath". Other
    // keys may live here in memory; they are never persisted.
    std::optional<QVariantMap> deviceDetails;

    bool sameAddress(const PrinterDevice& other) const { return address == other.address; }
    // The language when present and not empty.
    std::optional<QString> effectiveLanguage() const;

    // "PrinterDevice(name: …, address: …, type: PrinterType.…, model: …, brand: …|-)"
    QString toString() const;

    // The stored printer object. Keys in fixed order: name, address, type, model,
    // isThermal, brand, imageUrl, language, then the device details that apply.
    // "devicePath" is written only with includeDevicePath (the saved list); the default
    // printer's object never carries it.
    nlohmann::ordered_json toJson(bool includeDevicePath) const;

    // Reader of the saved list's objects. Throws std::runtime_error when a required field
    // is missing or a field has the wrong JSON type.
    static PrinterDevice fromSavedJson(const nlohmann::ordered_json& object);
    // Reader of the stored default printer: keeps "spoolerName" also next to USB ids and
    // never reads "devicePath". Throws like fromSavedJson.
    static PrinterDevice fromDefaultJson(const nlohmann::ordered_json& object);
};
