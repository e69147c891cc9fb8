#pragma once

#include <QString>

#include <optional>

// What the error log records about a removed printer. Kept to plain fields so the
// logging module stays below the printer records; callers fill it from the printer.
struct RemovedPrinterInfo {
    QString name;
    QString address;
    QString type; // "network" or "usb"
    QString model;
    std::optional<QString> brand;
};

// The printer's stored print offsets in millimetres; absent when none were stored.
struct PrinterCalibration {
    std::optional<double> horizontalOffsetMm;
    std::optional<double> verticalOffsetMm;
};

// Daily error log (brevindo_error_<day>.log): error entries of the application log and
// printer removals. Opens lazily on the first write; never throws.
class ErrorLogger {
public:
    static void initFileLogging();
    // Category first, then the error text (std::nullopt: "unknown error"), then the message.
    static void logError(const QString& category, const std::optional<QString>& error, const QString& message,
                         const std::optional<QString>& stackTrace = std::nullopt);
    static void logPrinterRemoval(const RemovedPrinterInfo& printer, const PrinterCalibration& calibration);
    // The compact JSON object of a printer-removal line (members in their fixed order).
    static QString printerRemovalJson(const RemovedPrinterInfo& printer, const PrinterCalibration& calibration);

    static void flush();
    static void dispose();
    static QString currentFilePath();
    static void resetForTests();
};
