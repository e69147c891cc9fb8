/*
 * Answers whether a print target speaks PPLA and builds the name, address and type summary that
 * print answers carry.
 */
#include "printers/print_target.h"

bool isPplaLanguage(const std::optional<QString>& language)
{
    // A case-insensitive substring test, so "ppla/pplb" counts; an absent language is never PPLA.
    return language && language->toUpper().contains(QLatin1String("PPLA"));
}

bool PrintTarget::isPpla() const
{
    return isPplaLanguage(language);
}

nlohmann::ordered_json PrintTarget::summary() const
{
    nlohmann::ordered_json out;
    out["name"] = printer.name.toStdString();
    out["address"] = printer.address.toStdString();
    out["type"] = printerTypeText(printer.type).toStdString();
    return out;
}
