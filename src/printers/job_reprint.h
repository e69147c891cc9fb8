#pragma once

#include "printers/printer_service.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// A saved printer (or the default one) named by its address exactly as `printers list`
// shows it, or by its name, compared without regard to case. Nothing when none matches.
std::optional<PrinterDevice> findSavedPrinter(const PrinterService& service, const QString& addressOrName);

// Printing a journaled job again: the same bytes, to the job's printer (looked up among
// the saved printers by its address) or to `printerText` (see findSavedPrinter).
struct ReprintResult {
    enum class State { printed, failed, jobNotFound, printerNotFound, journalOff };
    State state = State::jobNotFound;
    std::optional<PrinterDevice> printer;
    qint64 bytes = 0;
    QString error;       // the transport's reason when failed
    QString journalId;   // the new row, written with reprintOf
    QString printerText; // what was looked for when the printer was not found
};
QCoro::Task<ReprintResult> reprintJob(PrinterService& service, QString id, std::optional<QString> printerText, PrintJobContext context);
