/*
 * Builds the plain maps and lists that the add-printer QML screens show: catalog dialog rows, the
 * compatibility badge, the name hint and the color of each compatibility level. It also converts a
 * whole printer record to a QVariantMap and back, so it can pass between screens. The brand and
 * model are always read from a catalog text by the same whitespace split, both when a row is built
 * and when a row is chosen. The catalog is only read here.
 */
#include "ui/add_printer_catalog.h"

#include "catalog/printer_brand_service.h"
#include "printers/printer_device.h"
#include "ui/printer_icon_map.h"

#include <QRegularExpression>
#include <QStringList>

namespace addprinter {

namespace {

QString colorOf(PrinterCompatibility c)
{
    switch (c) {
    case PrinterCompatibility::full: return QStringLiteral("#4CAF50");
    case PrinterCompatibility::partial: return QStringLiteral("#FF9800");
    case PrinterCompatibility::not_: return QStringLiteral("#F44336");
    }
    // Reached only for a value outside the three listed enumerators.
    return QStringLiteral("#F44336");
}

QStringList words(const QString& text)
{
    // Any run of whitespace separates words and empty pieces are dropped. For example, "  Epson
    // TM-T20 " gives ["Epson", "TM-T20"].
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.split(blanks, Qt::SkipEmptyParts);
}

} // namespace

std::optional<std::pair<QString, QString>> brandAndModel(const QString& text)
{
    const QStringList w = words(text);
    if (w.size() < 2)
        return std::nullopt;
    // Example: "Epson TM T20" gives ("Epson", "TM T20").
    return std::pair(w.first(), w.mid(1).join(QLatin1Char(' ')));
}

QVariantList catalogRows(const PrinterBrandService& catalog, const std::map<PrinterCompatibility, QStringList>& byCompatibility,
                         const QString& search, Connection connection)
{
    QVariantList rows;
    const QString needle = search.toLower();
    // The levels are walked in this fixed order, not the map's own order. A level missing from the
    // map adds no rows.
    for (const PrinterCompatibility level : {PrinterCompatibility::full, PrinterCompatibility::partial, PrinterCompatibility::not_}) {
        const auto it = byCompatibility.find(level);
        if (it == byCompatibility.end())
            continue;
        for (const QString& text : it->second) {
            // The catalog is asked with the text split the same way a choice is.
            const QStringList w = words(text);
            const QString brand = w.isEmpty() ? QString() : w.first();
            // A one-word text asks the catalog with no model, and an empty text asks with an empty
            // brand.
            const std::optional<QString> model = w.size() > 1 ? std::optional<QString>(w.mid(1).join(QLatin1Char(' '))) : std::nullopt;
            const PrinterConnectionCategory category = catalog.getConnectionCategoryForPrinter(brand, model);
            const bool fits = category == PrinterConnectionCategory::both
                || (connection == Connection::usb ? category == PrinterConnectionCategory::usb : category == PrinterConnectionCategory::network);
            if (!fits)
                continue;
            // Rows are filtered by connection before search. An empty search keeps every fitting
            // row.
            if (!needle.isEmpty() && !text.toLower().contains(needle))
                continue;
            QVariantMap row;
            row.insert(QStringLiteral("text"), text);
            row.insert(QStringLiteral("compatibility"), compatibilityName(level));
            row.insert(QStringLiteral("badge"), compatibilityLabel(level) + QStringLiteral(" • ") + connectionCategoryLabel(category));
            row.insert(QStringLiteral("color"), colorOf(level));
            // The icon is requested at size 32.
            row.insert(QStringLiteral("icon"), printerIconMap(catalog.getPrinterIcon(brand, model, 32)));
            rows.append(row);
        }
    }
    return rows;
}

QVariantMap compatibilityBadge(PrinterCompatibility compatibility)
{
    QVariantMap badge;
    switch (compatibility) {
    case PrinterCompatibility::full:
        badge.insert(QStringLiteral("text"), QStringLiteral("Totalmente compatível"));
        badge.insert(QStringLiteral("icon"), QStringLiteral("check_circle"));
        break;
    case PrinterCompatibility::partial:
        badge.insert(QStringLiteral("text"), QStringLiteral("Não testado"));
        badge.insert(QStringLiteral("icon"), QStringLiteral("warning"));
        break;
    case PrinterCompatibility::not_:
        badge.insert(QStringLiteral("text"), QStringLiteral("Não compatível"));
        badge.insert(QStringLiteral("icon"), QStringLiteral("error"));
        break;
    }
    badge.insert(QStringLiteral("color"), colorOf(compatibility));
    return badge;
}

QString nameHint(const std::optional<QString>& chosenPrinter)
{
    // Example: "Epson TM-T20" gives "Ex: Epson TM-T20 - Escritório". An empty or absent choice
    // gives the generic hint.
    if (chosenPrinter && !chosenPrinter->isEmpty())
        return QStringLiteral("Ex: ") + *chosenPrinter + QStringLiteral(" - Escritório");
    return QStringLiteral("Ex: Impressora Escritório");
}

} // namespace addprinter

QVariantMap printerRecordMap(const PrinterDevice& p)
{
    QVariantMap m{{QStringLiteral("name"), p.name},
                  {QStringLiteral("address"), p.address},
                  {QStringLiteral("type"), printerTypeName(p.type)},
                  {QStringLiteral("model"), p.model}};
    // Each optional field is inserted only when it holds a value, so a missing key means absent.
    if (p.isThermal)
        m.insert(QStringLiteral("isThermal"), *p.isThermal);
    if (p.brand)
        m.insert(QStringLiteral("brand"), *p.brand);
    if (p.imageUrl)
        m.insert(QStringLiteral("imageUrl"), *p.imageUrl);
    if (p.language)
        m.insert(QStringLiteral("language"), *p.language);
    if (p.deviceDetails)
        m.insert(QStringLiteral("deviceDetails"), *p.deviceDetails);
    return m;
}

PrinterDevice printerFromRecordMap(const QVariantMap& m)
{
    PrinterDevice p;
    p.name = m.value(QStringLiteral("name")).toString();
    p.address = m.value(QStringLiteral("address")).toString();
    // Any type other than the exact text "network", including a missing key, becomes usb.
    p.type = m.value(QStringLiteral("type")).toString() == QLatin1String("network") ? PrinterType::network : PrinterType::usb;
    p.model = m.value(QStringLiteral("model")).toString();
    const auto text = [&m](const char* key) -> std::optional<QString> {
        const QVariant v = m.value(QString::fromLatin1(key));
        // A missing key and a null value both become nullopt.
        return v.isValid() && !v.isNull() ? std::optional<QString>(v.toString()) : std::nullopt;
    };
    if (m.contains(QStringLiteral("isThermal")))
        p.isThermal = m.value(QStringLiteral("isThermal")).toBool();
    p.brand = text("brand");
    p.imageUrl = text("imageUrl");
    p.language = text("language");
    if (m.contains(QStringLiteral("deviceDetails"))) {
        QVariantMap details = m.value(QStringLiteral("deviceDetails")).toMap();
        // Numbers that went through QML may come back as doubles; the ids and the class
        // are whole numbers, and only whole numbers count as ids when the record is stored.
        for (const char* key : {"vendorId", "productId", "deviceClass"}) {
            const QString k = QString::fromLatin1(key);
            const QVariant v = details.value(k);
            // Only whole doubles are converted. For example, 1208.0 becomes 1208, while 1.5 is
            // left as a double.
            if (v.typeId() == QMetaType::Double && v.toDouble() == static_cast<double>(static_cast<int>(v.toDouble())))
                details.insert(k, static_cast<int>(v.toDouble()));
        }
        p.deviceDetails = details;
    }
    return p;
}
