#pragma once

#include "printers/printer_device.h"
#include "settings/settings_transaction.h"

#include <QList>
#include <QString>

#include <functional>
#include <optional>

// The "saved_printers" document: a JSON array of printer records, network printers first.
namespace savedprinters {

inline const QString kKey = QStringLiteral("saved_printers");

// The stored text into the two lists. Throws on a fault; records read before the faulty
// element are already in the lists.
void parse(const std::optional<QString>& text, QList<PrinterDevice>& network, QList<PrinterDevice>& usb);
QString serialize(const QList<PrinterDevice>& network, const QList<PrinterDevice>& usb);

struct Lists {
    QList<PrinterDevice> network;
    QList<PrinterDevice> usb;
    QString text; // as written
};

// `change` edits the lists (and other keys through the transaction); false declines.
using Change = std::function<bool(QList<PrinterDevice>& network, QList<PrinterDevice>& usb, SettingsTransaction& tx)>;

// Re-reads the list inside one settings transaction, applies `change` and writes the list
// back, so that a printer another process saves at the same moment is never overwritten.
// The lists as committed; nullopt when `change` declined (nothing written). Throws
// std::runtime_error when the store failed; that and an unreadable stored list are logged
// ("Erro ao persistir impressoras salvas", "Erro ao carregar impressoras salvas").
std::optional<Lists> update(const Change& change);

} // namespace savedprinters
