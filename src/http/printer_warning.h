#pragma once

#include "printers/printer_device.h"

#include <QString>
#include <nlohmann/json.hpp>

namespace routes {

// Adds "warning" to a print route's success answer when the printer's last reading (a few
// seconds old at most; printing never waits for one) says paper out or head open, and
// logs it under `logPrefix`.
void addPrinterWarning(nlohmann::ordered_json& body, const PrinterDevice& printer, const QString& logPrefix);

} // namespace routes
