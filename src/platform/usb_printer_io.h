#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

// One present interface of the USB printing class: the path to open it by, and the ids
// of its device as four upper-case hexadecimal digits ("0A5F"; empty when unknown).
struct UsbPrintInterface {
    QString devicePath;
    QString vid;
    QString pid;
    // The device's USB serial number; empty when it has none or it is not known.
    QString serial;
};

// Direct access to USB printers, without any print spooler: open the printer's device path
// for writing, hand it the whole job, close it. On Windows the path is the device-interface
// path of the USB printing class; on Linux it is the usblp node (/dev/usb/lpN).
//
// The calls mirror the native ones one to one so that the caller decides what a failure
// means and which error code it reports. All calls are blocking and made on the caller's
// thread, so callers make them on a worker thread, never on the event loop; one object
// serves one job at a time (lastError() belongs to the job in progress).
class UsbPrinterIo {
public:
    using Handle = std::intptr_t;
    static constexpr Handle invalidHandle = -1;

    virtual ~UsbPrinterIo() = default;

    // Opens an existing device for writing, shared for reading and writing with other
    // openers. Never waits on the device. invalidHandle on failure; lastError() tells why.
    virtual Handle openForWrite(const QString& path) = 0;
    // Hands the whole buffer to the device in one call (a loop over partial writes where the
    // platform needs one). True when the call itself succeeded; `written` is the number of
    // bytes the device took, which may be less than the buffer on a short write.
    // A device that takes no data for `stallTimeout` (a printer out of paper, with its cover
    // open, or wedged) fails the write with a time-out code (ETIMEDOUT / ERROR_TIMEOUT);
    // where the platform hands the job over in one native call, that call as a whole gets
    // `stallTimeout`.
    virtual bool writeAll(Handle handle, const QByteArray& bytes, qint64& written,
                          std::chrono::milliseconds stallTimeout) = 0;
    // False when closing failed (lastError() tells why).
    virtual bool close(Handle handle) = 0;
    // The code of the last failed call of this object (GetLastError() / errno); 0 when
    // none failed.
    virtual int lastError() const = 0;

    // The device path of an attached USB printer with these vendor and product ids, or
    // nullopt when none is attached. Throws std::runtime_error when the devices cannot be
    // enumerated at all.
    virtual std::optional<QString> devicePathForIds(int vendorId, int productId) = 0;

    // The present interfaces of the USB printing class whose device has these ids, each
    // with the device's serial number, in the platform's order: two identical printers are
    // told apart by their serial numbers. Throws std::runtime_error when the devices cannot
    // be enumerated. Blocking. The default asks devicePathForIds (one interface, serial
    // unknown).
    virtual QList<UsbPrintInterface> printInterfacesForIds(int vendorId, int productId)
    {
        const std::optional<QString> path = devicePathForIds(vendorId, productId);
        if (!path)
            return {};
        const auto hex = [](int id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toUpper(); };
        return {UsbPrintInterface{*path, hex(vendorId), hex(productId), QString()}};
    }

    // Every present interface of the USB printing class, in the platform's order. An empty
    // list when there is none or the class cannot be enumerated. Blocking.
    virtual QList<UsbPrintInterface> printInterfaces() { return {}; }

    // A request the printer answers (a status query): opens the device for reading and
    // writing, sends `request`, then collects what the printer sends back until `complete`
    // says the answer is whole, the device reports its end, or `timeout` passed since the
    // open; closes the device. Whatever arrived is returned (possibly nothing); nullopt when
    // the device cannot be opened both ways or does not take the request. Blocking and
    // self-contained (touches no state of this object), so it may run on a worker thread.
    // Platforms without a read channel to the printer answer nullopt.
    virtual std::optional<QByteArray> exchange(const QString& path, const QByteArray& request, std::chrono::milliseconds timeout,
                                               const std::function<bool(const QByteArray&)>& complete)
    {
        (void)path;
        (void)request;
        (void)timeout;
        (void)complete;
        return std::nullopt;
    }
};

// The implementation for the platform the program was built for.
std::unique_ptr<UsbPrinterIo> createUsbPrinterIo();

} // namespace platform
