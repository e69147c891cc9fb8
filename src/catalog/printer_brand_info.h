#pragma once

#include <QString>

#include <optional>

// How well the agent supports a model. Order matters: screens list the groups in it.
enum class PrinterCompatibility { full, partial, not_ };

// Which connections a model offers, derived from its free-text connection description.
enum class PrinterConnectionCategory { usb, network, both, unknown };

// One catalog entry (one model), immutable once loaded.
struct PrinterBrandInfo {
    QString marca;
    QString modelo;
    QString conexao;
    std::optional<QString> imagem;
    std::optional<QString> linguagem;
    PrinterCompatibility compatibility = PrinterCompatibility::not_;
};

// Labels the screens show.
QString compatibilityLabel(PrinterCompatibility compatibility);     // "COMPATÍVEL", "NÃO TESTADO", "NÃO COMPATÍVEL"
QString connectionCategoryLabel(PrinterConnectionCategory category); // "USB", "REDE", "USB+REDE", "—"
// Bare value names ("full", "partial", "not"; "usb", "network", "both", "unknown").
QString compatibilityName(PrinterCompatibility compatibility);
QString connectionCategoryName(PrinterConnectionCategory category);
// Catalog value -> compatibility: "full" (any letter case) is full, "untested" partial,
// anything else not.
PrinterCompatibility compatibilityFromText(const QString& text);
