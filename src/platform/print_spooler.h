#pragma once

#include <QList>
#include <QString>

#include <memory>

namespace platform {

// One print queue as the system's spooler describes it.
struct SpoolerQueue {
    QString name;       // queue name
    QString driverName; // driver, or make and model
    QString portName;   // Windows: the port ("USB001"); CUPS: the device URI ("usb://Zebra/ZD220?serial=…")
};

// Read-only view of the system's print queues: the spooler's queue list and nothing
// else (no printing through it, no browsing of the network).
class PrintSpooler {
public:
    virtual ~PrintSpooler() = default;
    // Every local queue. Throws std::runtime_error (with the spooler's error) when the
    // spooler cannot be asked; a spooler without queues gives an empty list. Blocking.
    virtual QList<SpoolerQueue> queues() = 0;
};

// The implementation for the platform the program was built for: CUPS (the server named
// by CUPS_SERVER, else the system's) on Linux, EnumPrintersW on Windows.
std::unique_ptr<PrintSpooler> createPrintSpooler();

} // namespace platform
