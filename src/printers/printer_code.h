#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Looks at printer code that a client wants sent to a printer unchanged: which language it
// is written in, and whether it carries commands that reconfigure the printer.
namespace printercode {

enum class Language { unknown, zpl, ppla, epl };

// "ZPL", "PPLA", "EPL" ("desconhecida" for unknown).
QString languageName(Language language);

// The language the bytes are recognisably written in: ZPL when a format opens with ^XA and
// closes with ^XZ; PPLA when a line starts with STX and a command letter (or the data opens
// with SOH/STX); EPL when a line is "N" (clear the image buffer) and another prints ("P1").
// Unknown otherwise.
Language detect(const QByteArray& bytes);

// Why a printer of `printerLanguage` (a catalog text such as "ZPL/EPL" or "PPLA/PPLB") cannot
// take these bytes: {data language, printer language} when the data's language is known, the
// printer's text names at least one language this check knows, and not the data's. Nothing
// when the printer takes them or when either side cannot be told.
struct Mismatch {
    Language data;
    QString printer;
};
std::optional<Mismatch> languageMismatch(const QByteArray& bytes, const std::optional<QString>& printerLanguage);

// A command that changes the printer itself (network, stored configuration, reset,
// firmware), found anywhere in the data.
struct ConfigCommand {
    QString command;     // as the programming guides write it: "^ND", "~JR", "! U1 setvar"
    QString description; // what it does, for the refusal
};
std::optional<ConfigCommand> findConfigCommand(const QByteArray& bytes);

} // namespace printercode
