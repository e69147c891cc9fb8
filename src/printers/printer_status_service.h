#pragma once

#include "printers/host_status.h"
#include "printers/printer_device.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFuture>
#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <optional>

// One reading of a printer's own status.
struct PrinterStatusReading {
    QString address;
    // The printer could be reached (network: the connection opened; USB: the device node
    // opened, or the last write's result while the device must not be touched).
    bool connected = false;
    // What the printer said about itself; nullopt when unknown (no answer within the wait,
    // a malformed answer, a language without a status query, a device without a read
    // channel).
    std::optional<HostStatus> host;
    QDateTime readAt;
    // The device was not touched (a USB write or its quiet period): nothing new was learnt.
    bool skipped = false;

    // "connected", "paperOut", "paused", "headOpen", "ribbonOut", "bufferFull",
    // "labelsRemaining", "formatsInBuffer", "readAt", in this order; unknown values are null.
    nlohmann::ordered_json toJson() const;
    // The members of toJson() that say what the printer reported, "paperOut" to "readAt";
    // nothing when the status is unknown.
    void appendKnownMembers(nlohmann::ordered_json& document) const;
    // True when the printer reported paper out or the head open: a job sent now waits.
    bool blocksPrinting() const { return host && (host->paperOut || host->headOpen); }
};

// Asks printers how they are (a ZPL printer's "~HS" host status) and keeps the last
// reading, so that any number of status-stream clients, the status route and the print
// routes share one query at most every two seconds. Process-wide; lives on the event loop.
class PrinterStatusService : public QObject {
    Q_OBJECT
public:
    static PrinterStatusService& instance();
    // Tests: forget every reading; queries still running finish into nothing.
    static void resetInstance();

    // Longest wait for the printer's answer once the query is sent.
    static constexpr std::chrono::milliseconds kAnswerWait{1000};
    // Connecting to a network printer for a query.
    static constexpr std::chrono::milliseconds kConnectTimeout{2000};
    // Readings are shared: a printer is queried at most once in this interval.
    static constexpr std::chrono::milliseconds kMinInterval{2000};
    // A USB printer that left a query unanswered is not asked again for this long: its
    // device node admits one opener at a time, and printing must not find it held.
    static constexpr std::chrono::milliseconds kUsbSilentBackoff{30000};
    // How old a reading may be for the status stream and the print routes to rely on it.
    static constexpr std::chrono::milliseconds kTrustedAge{5000};

    // One fresh reading, not shared. Never throws.
    QCoro::Task<PrinterStatusReading> query(PrinterDevice printer);

    // The printer's status, waiting at most for one query: a reading started less than
    // kMinInterval ago is answered as it is, a query in flight is joined.
    QCoro::Task<PrinterStatusReading> current(PrinterDevice printer);

    // Never waits: the last reading of this printer when it is at most `maxAge` old, and a
    // query started in the background when the last one began kMinInterval ago or more.
    std::optional<PrinterStatusReading> latest(const PrinterDevice& printer, std::chrono::milliseconds maxAge);
    // Starts a background query unless one ran within kMinInterval or is in flight.
    void refreshInBackground(const PrinterDevice& printer);

    // A USB print calls this before opening the device: it returns once no status query
    // holds a USB device (a query holds it for at most kAnswerWait).
    QCoro::Task<void> waitUntilUsbDeviceFree();
    int usbQueriesInFlight() const { return m_usbQueriesInFlight; }

signals:
    void usbDeviceReleased();

private:
    PrinterStatusService() = default;
    // Starts the shared query and answers its future.
    QFuture<PrinterStatusReading> _startSharedQuery(const PrinterDevice& printer);
    QCoro::Task<PrinterStatusReading> _queryNetwork(PrinterDevice printer);
    QCoro::Task<PrinterStatusReading> _queryUsb(PrinterDevice printer);
    // May the printer be asked "~HS"? Only ZPL printers (or printers of unknown language,
    // which the agent also sends ZPL); a PPLA or EPL printer could print the query as text.
    static bool _speaksZpl(const PrinterDevice& printer);
    bool _isFresh() const;

    std::optional<PrinterStatusReading> m_last;
    QString m_lastStartedFor;
    QElapsedTimer m_lastStarted;
    std::optional<QFuture<PrinterStatusReading>> m_inFlight;
    QString m_inFlightFor;
    quint64 m_generation = 0;
    int m_usbQueriesInFlight = 0;
    std::map<QString, QElapsedTimer> m_usbSilentSince;
};
