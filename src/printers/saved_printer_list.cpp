/*
 * Keeps the saved printers as one JSON array in the settings store, split in memory into a network
 * list and a USB list. `parse` fills both lists from the stored text. `serialize` writes the
 * network records and then the USB ones. `update` runs parse, the caller's change and serialize
 * inside one settings transaction, so the read and the write see the same stored value. Each
 * failure goes to both the application log and the error log under one category.
 */
#include "printers/saved_printer_list.h"

#include "logging/app_logger.h"
#include "logging/error_logger.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace savedprinters {

namespace {

using ojson = nlohmann::ordered_json;

const QString kCategory = QStringLiteral("printer_service");

void logAndRecord(const QString& message, const QString& error)
{
    AppLogger::e(message, error, kCategory);
    ErrorLogger::logError(kCategory, error, message);
}

} // namespace

void parse(const std::optional<QString>& text, QList<PrinterDevice>& network, QList<PrinterDevice>& usb)
{
    // Cleared first, so a missing or empty text gives two empty lists, and a throw leaves only the
    // records read before it.
    network.clear();
    usb.clear();
    if (!text || text->isEmpty())
        return;
    const QByteArray utf8 = text->toUtf8();
    const ojson list = ojson::parse(utf8.constBegin(), utf8.constEnd());
    // A malformed text already throws from `ojson::parse`; this also rejects valid JSON whose top
    // level is not an array.
    if (!list.is_array())
        throw std::runtime_error("\"saved_printers\" não é uma lista");
    for (const ojson& element : list) {
        if (!element.is_object())
            continue;
        PrinterDevice printer = PrinterDevice::fromSavedJson(element);
        // Every type other than network lands in the USB list.
        if (printer.type == PrinterType::network)
            network.append(std::move(printer));
        else
            usb.append(std::move(printer));
    }
}

QString serialize(const QList<PrinterDevice>& network, const QList<PrinterDevice>& usb)
{
    ojson list = ojson::array();
    for (const auto& printer : network)
        list.push_back(printer.toJson(true));
    for (const auto& printer : usb)
        list.push_back(printer.toJson(true));
    return QString::fromStdString(list.dump());
}

std::optional<Lists> update(const Change& change)
{
    Lists lists;
    // A declined change and a refused write both end the transaction without a commit; this flag
    // is checked first, so declining returns nullopt instead of throwing.
    bool declined = false;
    try {
        const bool committed = updateSettings(SettingsStore::instance(), [&](SettingsTransaction& tx) {
            try {
                // A stored list that cannot be read is logged and the edit goes on with whatever
                // was parsed.
                parse(tx.getString(kKey), lists.network, lists.usb);
            } catch (const std::exception& e) {
                // Records read before the bad element stay, as at start-up.
                logAndRecord(QStringLiteral("Erro ao carregar impressoras salvas"), QString::fromUtf8(e.what()));
            }
            if (!change(lists.network, lists.usb, tx)) {
                declined = true;
                return false;
            }
            lists.text = serialize(lists.network, lists.usb);
            return tx.setString(kKey, lists.text);
        });
        if (declined)
            return std::nullopt;
        if (!committed)
            throw std::runtime_error("o armazenamento de configurações recusou a gravação");
        return lists;
    } catch (const std::exception& e) {
        logAndRecord(QStringLiteral("Erro ao persistir impressoras salvas"), QString::fromUtf8(e.what()));
        // Exceptions from `change`, the store or the refused commit are logged here and passed on
        // unchanged.
        throw;
    }
}

} // namespace savedprinters
