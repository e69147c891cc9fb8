#include "logging/error_logger.h"

#include "logging/app_logger.h"
#include "logging/daily_log_file.h"
#include "logging/exception_text.h"
#include "logging/timestamp.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <mutex>

namespace {

struct ErrorLogState {
    std::mutex mutex;
    DailyLogFile file{QStringLiteral("brevindo_error"), QStringLiteral(".log"), QStringLiteral("logs")};
};

ErrorLogState& state()
{
    static ErrorLogState s;
    return s;
}

nlohmann::ordered_json optionalNumber(const std::optional<double>& value)
{
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

} // namespace

void ErrorLogger::initFileLogging()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.configure(QStringLiteral("brevindo_error.log"), QStringLiteral("logs"));
    s.file.openToday(nullptr);
}

void ErrorLogger::logError(const QString& category, const std::optional<QString>& error, const QString& message,
                           const std::optional<QString>& stackTrace)
{
    try {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.file.rotate())
            return;
        const QString stamp = isoTimestamp();
        const QString errorText = error ? *error : QStringLiteral("unknown error");
        s.file.append(QStringLiteral("[%1][ERROR][%2] ").arg(stamp, category) + message + QStringLiteral(" :: ") + errorText, false);
        if (stackTrace)
            s.file.append(QStringLiteral("[%1][ERROR][%2] StackTrace: ").arg(stamp, category) + *stackTrace, false);
    } catch (...) {
        // The error log is the last resort; losing one entry must not cascade.
    }
}

QString ErrorLogger::printerRemovalJson(const RemovedPrinterInfo& printer, const PrinterCalibration& calibration)
{
    nlohmann::ordered_json entry;
    entry["timestamp"] = isoTimestamp().toStdString();
    entry["action"] = "printer_removed";
    entry["address"] = printer.address.toStdString();
    entry["name"] = printer.name.toStdString();
    entry["type"] = printer.type.toStdString();
    entry["model"] = printer.model.toStdString();
    entry["brand"] = printer.brand ? nlohmann::ordered_json(printer.brand->toStdString()) : nlohmann::ordered_json(nullptr);
    entry["calibration"] = nlohmann::ordered_json{
        {"horizontal_offset_mm", optionalNumber(calibration.horizontalOffsetMm)},
        {"vertical_offset_mm", optionalNumber(calibration.verticalOffsetMm)},
    };
    return QString::fromStdString(entry.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void ErrorLogger::logPrinterRemoval(const RemovedPrinterInfo& printer, const PrinterCalibration& calibration)
{
    try {
        const QString json = printerRemovalJson(printer, calibration);
        AppLogger::i(QStringLiteral("Printer removed: %1 (%2)").arg(printer.name, printer.address),
                     QStringLiteral("printer_management"));
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.file.rotate())
            return;
        s.file.append(QStringLiteral("[%1][INFO][printer_management] ").arg(isoTimestamp()) + json, true);
    } catch (const std::exception& ex) {
        logError(QStringLiteral("logger"), exceptionText(ex), QStringLiteral("Failed to log printer removal"),
                 QStringLiteral("ErrorLogger::logPrinterRemoval"));
    } catch (...) {
        logError(QStringLiteral("logger"), std::nullopt, QStringLiteral("Failed to log printer removal"),
                 QStringLiteral("ErrorLogger::logPrinterRemoval"));
    }
}

void ErrorLogger::flush()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.flush();
}

void ErrorLogger::dispose()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.close();
}

QString ErrorLogger::currentFilePath()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.file.currentFile();
}

void ErrorLogger::resetForTests()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.file.reset();
}
