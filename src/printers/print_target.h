#pragma once

#include "printers/printer_device.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// The calibration the operator stored for one printer, as stored (decimal texts, a comma
// allowed): "printer_<address>_label_exposed_left_mm" / "..._right_mm". Absent: not set.
struct PrintCalibration {
    std::optional<QString> left;
    std::optional<QString> right;
};

// Where one request prints: the printer record, its calibration and its language, read
// once when the request starts and handed to conversion, transport and the answer, so that
// a default printer changed meanwhile moves nothing of a request already under way.
struct PrintTarget {
    PrinterDevice printer;
    PrintCalibration calibration;
    // The printer's own language, else its catalog entry's; absent when neither is known.
    std::optional<QString> language;

    // PPLA when the language names it; every other printer (also one of unknown language)
    // gets ZPL.
    bool isPpla() const;
    // "ppla" or "zpl".
    QString protocol() const { return isPpla() ? QStringLiteral("ppla") : QStringLiteral("zpl"); }

    // {"name", "address", "type": "PrinterType.<type>"}: how the print answers name it.
    nlohmann::ordered_json summary() const;
};

// True when the language text names PPLA (letter case ignored).
bool isPplaLanguage(const std::optional<QString>& language);
