#pragma once

#include "logging/app_logger.h"
#include "platform/usb_printer_io.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/test_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>

namespace printingtest {

// Reads what the application log wrote since construction.
class LogCapture {
public:
    LogCapture()
    {
        AppLogger::minFileLevel = AppLogLevel::debug;
        if (!AppLogger::fileEnabled())
            AppLogger::initFileLogging();
        AppLogger::flush();
        m_start = testutil::readFile(AppLogger::currentFilePath()).size();
    }
    QString text() const
    {
        AppLogger::flush();
        return QString::fromUtf8(testutil::readFile(AppLogger::currentFilePath()).mid(m_start));
    }
    bool contains(const QString& fragment) const { return text().contains(fragment); }

private:
    qsizetype m_start = 0;
};

// A USB device layer with no hardware: every call is counted, outcomes are set by the test.
class FakeUsbPrinterIo : public platform::UsbPrinterIo {
public:
    // Paths that open; anything else fails with openError.
    QStringList openablePaths;
    int openError = 2;
    // Bytes the next write takes; -1 takes everything.
    qint64 acceptBytes = -1;
    bool writeCallFails = false;
    int writeError = 0;
    // ids -> path answered by the device lookup.
    std::map<std::pair<int, int>, QString> devices;
    // The present interfaces of the USB printing class.
    QList<platform::UsbPrintInterface> interfaces;
    // When not empty: what the lookup by ids answers (with serial numbers), instead of `devices`.
    QList<platform::UsbPrintInterface> identified;
    bool lookupThrows = false;
    // Called inside writeAll, on the worker thread that writes, while the service is in the
    // middle of the job.
    std::function<void()> duringWrite;

    QStringList opened;
    QList<QByteArray> writes;
    QList<std::chrono::milliseconds> stallTimeouts;
    int closes = 0;
    QList<std::pair<int, int>> lookups;

    Handle openForWrite(const QString& path) override
    {
        opened.append(path);
        if (!openablePaths.contains(path)) {
            m_lastError = openError;
            return invalidHandle;
        }
        return 42;
    }
    bool writeAll(Handle, const QByteArray& bytes, qint64& written, std::chrono::milliseconds stallTimeout) override
    {
        if (duringWrite)
            duringWrite();
        writes.append(bytes);
        stallTimeouts.append(stallTimeout);
        written = acceptBytes < 0 ? bytes.size() : std::min<qint64>(acceptBytes, bytes.size());
        if (writeCallFails) {
            m_lastError = writeError;
            return false;
        }
        if (written < bytes.size())
            m_lastError = writeError;
        return true;
    }
    bool close(Handle) override
    {
        ++closes;
        return true;
    }
    int lastError() const override { return m_lastError; }
    std::optional<QString> devicePathForIds(int vendorId, int productId) override
    {
        lookups.append({vendorId, productId});
        if (lookupThrows)
            throw std::runtime_error("enumeração indisponível");
        const auto it = devices.find({vendorId, productId});
        if (it == devices.end())
            return std::nullopt;
        return it->second;
    }
    QList<platform::UsbPrintInterface> printInterfaces() override { return interfaces; }
    QList<platform::UsbPrintInterface> printInterfacesForIds(int vendorId, int productId) override
    {
        if (identified.isEmpty())
            return platform::UsbPrinterIo::printInterfacesForIds(vendorId, productId);
        lookups.append({vendorId, productId});
        if (lookupThrows)
            throw std::runtime_error("enumeração indisponível");
        const auto hex = [](int id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toUpper(); };
        QList<platform::UsbPrintInterface> matching;
        for (const auto& i : identified)
            if (i.vid == hex(vendorId) && i.pid == hex(productId))
                matching << i;
        return matching;
    }

private:
    int m_lastError = 0;
};

inline PrinterDevice usbPrinter(const QString& address, std::optional<QVariantMap> details = std::nullopt)
{
    PrinterDevice p;
    p.name = QStringLiteral("Zebra ZD220");
    p.address = address;
    p.type = PrinterType::usb;
    p.model = QStringLiteral("ZD220");
    p.isThermal = true;
    p.deviceDetails = std::move(details);
    return p;
}

inline PrinterDevice networkPrinter(const QString& address, const QString& name = QStringLiteral("Zebra ZT230"))
{
    PrinterDevice p;
    p.name = name;
    p.address = address;
    p.type = PrinterType::network;
    p.model = QStringLiteral("ZT230");
    p.isThermal = true;
    return p;
}

// Runs the event loop until `done` holds; false after timeoutMs.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A fresh store and printer service for each test.
inline void resetPrinterState()
{
    SettingsStore::resetInstance();
    SettingsStore::instance().clear();
    PrinterService::resetInstance();
}

} // namespace printingtest
