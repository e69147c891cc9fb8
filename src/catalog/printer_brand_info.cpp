#include "catalog/printer_brand_info.h"

QString compatibilityLabel(PrinterCompatibility compatibility)
{
    switch (compatibility) {
    case PrinterCompatibility::full:
        return QStringLiteral("COMPATÍVEL");
    case PrinterCompatibility::partial:
        return QStringLiteral("NÃO TESTADO");
    case PrinterCompatibility::not_:
        break;
    }
    return QStringLiteral("NÃO COMPATÍVEL");
}

QString connectionCategoryLabel(PrinterConnectionCategory category)
{
    switch (category) {
    case PrinterConnectionCategory::usb:
        return QStringLiteral("USB");
    case PrinterConnectionCategory::network:
        return QStringLiteral("REDE");
    case PrinterConnectionCategory::both:
        return QStringLiteral("USB+REDE");
    case PrinterConnectionCategory::unknown:
        break;
    }
    return QStringLiteral("—");
}

QString compatibilityName(PrinterCompatibility compatibility)
{
    switch (compatibility) {
    case PrinterCompatibility::full:
        return QStringLiteral("full");
    case PrinterCompatibility::partial:
        return QStringLiteral("partial");
    case PrinterCompatibility::not_:
        break;
    }
    return QStringLiteral("not");
}

QString connectionCategoryName(PrinterConnectionCategory category)
{
    switch (category) {
    case PrinterConnectionCategory::usb:
        return QStringLiteral("usb");
    case PrinterConnectionCategory::network:
        return QStringLiteral("network");
    case PrinterConnectionCategory::both:
        return QStringLiteral("both");
    case PrinterConnectionCategory::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

PrinterCompatibility compatibilityFromText(const QString& text)
{
    const QString lower = text.toLower();
    if (lower == QLatin1String("full"))
        return PrinterCompatibility::full;
    if (lower == QLatin1String("untested"))
        return PrinterCompatibility::partial;
    return PrinterCompatibility::not_;
}
