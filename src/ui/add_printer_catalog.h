#pragma once

#include "catalog/printer_brand_info.h"

#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <map>
#include <optional>
#include <utility>

class PrinterBrandService;

// What the two add-printer screens share: the catalog list of their printer dialog, the
// brand and model read from a chosen "brand model" text, and the compatibility badge.
namespace addprinter {

// Brand and model of a catalog text when it has at least two words: the first word, and
// the others joined by one blank. nullopt for a single word (or none).
std::optional<std::pair<QString, QString>> brandAndModel(const QString& text);

// Which connections a dialog offers.
enum class Connection { usb, network };

// Rows of the printer dialog: the catalog's printers of full, then partial, then no
// compatibility, keeping those whose connection category fits (USB or USB+REDE for usb,
// REDE or USB+REDE for network) and, with a search text, those whose text contains it
// (letter case ignored). Each row: "text", "compatibility" (full/partial/not), "badge"
// ("COMPATÍVEL • USB+REDE"), "color" (#RRGGBB), "icon" (PrinterIconView data).
QVariantList catalogRows(const PrinterBrandService& catalog, const std::map<PrinterCompatibility, QStringList>& byCompatibility,
                         const QString& search, Connection connection);

// The badge under the printer field: "text" ("Totalmente compatível", "Não testado",
// "Não compatível"), "color" and "icon" (Material icon name).
QVariantMap compatibilityBadge(PrinterCompatibility compatibility);

// The name field's hint.
QString nameHint(const std::optional<QString>& chosenPrinter);

} // namespace addprinter

struct PrinterDevice;
// A whole printer record as a map for QML to hand from one screen to the next ("name",
// "address", "type", "model", "isThermal", "brand", "imageUrl", "language",
// "deviceDetails"; absent optional fields left out), and back.
QVariantMap printerRecordMap(const PrinterDevice& printer);
PrinterDevice printerFromRecordMap(const QVariantMap& map);
