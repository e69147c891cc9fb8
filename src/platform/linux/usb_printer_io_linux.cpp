// USB printers on Linux: the usblp driver exposes each printer as /dev/usb/lpN, found
// through udev by the ids of its USB parent device.
#include "platform/usb_printer_io.h"

#include <libudev.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace platform {
namespace {

// The idVendor/idProduct attributes are four hexadecimal digits ("0a5f").
std::optional<int> hexAttribute(udev_device* device, const char* name)
{
    const char* text = udev_device_get_sysattr_value(device, name);
    if (!text)
        return std::nullopt;
    bool ok = false;
    const int value = QString::fromLatin1(text).trimmed().toInt(&ok, 16);
    return ok ? std::optional<int>(value) : std::nullopt;
}

class LinuxUsbPrinterIo final : public UsbPrinterIo {
public:
    Handle openForWrite(const QString& path) override
    {
        m_lastError = 0; // a new job starts with a clean slate
        const QByteArray native = path.toLocal8Bit();
        // Never creates anything: a path that does not exist is a printer that is not there.
        // Non-blocking, so that opening never waits and every wait of the write below is a
        // poll() with a deadline.
        int fd;
        do {
            fd = ::open(native.constData(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            m_lastError = errno;
            return invalidHandle;
        }
        return fd;
    }

    bool writeAll(Handle handle, const QByteArray& bytes, qint64& written, std::chrono::milliseconds stallTimeout) override
    {
        using Clock = std::chrono::steady_clock;
        const int fd = static_cast<int>(handle);
        written = 0;
        const char* data = bytes.constData();
        const qint64 length = bytes.size();
        Clock::time_point lastProgress = Clock::now();

        // Waits until the device takes data again; false once it has taken nothing for
        // stallTimeout, or when it reports an error.
        auto waitWritable = [&]() -> bool {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stallTimeout - (Clock::now() - lastProgress));
                if (left.count() <= 0) {
                    m_lastError = ETIMEDOUT;
                    return false;
                }
                pollfd ready{fd, POLLOUT, 0};
                const int n = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60000)));
                if (n < 0) {
                    if (errno == EINTR)
                        continue;
                    m_lastError = errno;
                    return false;
                }
                if (n == 0)
                    continue;
                if (ready.revents & (POLLERR | POLLNVAL)) {
                    m_lastError = EIO;
                    return false;
                }
                return true; // writable, or hung up: the write tells which
            }
        };

        // The kernel may take a large job in several pieces; that is still one job.
        while (written < length) {
            if (!waitWritable())
                return false;
            const ssize_t n = ::write(fd, data + written, static_cast<size_t>(length - written));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    // Reported ready but taking nothing (usblp does so while the printer
                    // reports paper out): a short pause, the stall deadline keeps running.
                    ::poll(nullptr, 0, 20);
                    continue;
                }
                m_lastError = errno;
                return false;
            }
            if (n == 0) {
                m_lastError = EIO;
                return false;
            }
            written += n;
            lastProgress = Clock::now();
        }
        // usblp accepts the last piece before the printer has taken it, and closing the
        // device drops what is still in flight: the job is handed over once the device is
        // ready for more.
        return waitWritable();
    }

    bool close(Handle handle) override
    {
        if (::close(static_cast<int>(handle)) != 0) {
            m_lastError = errno;
            return false;
        }
        return true;
    }

    int lastError() const override { return m_lastError; }

    std::optional<QByteArray> exchange(const QString& path, const QByteArray& request, std::chrono::milliseconds timeout,
                                       const std::function<bool(const QByteArray&)>& complete) override
    {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + timeout;
        const auto remainingMs = [&deadline]() {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            return static_cast<int>(std::max<long long>(0, left));
        };
        // Non-blocking, so that neither the request nor the wait for the answer can outlast
        // the deadline, whatever state the printer is in.
        int fd;
        do {
            fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0)
            return std::nullopt;
        const auto waitFor = [&](short events) {
            pollfd p{fd, events, 0};
            int n;
            do {
                n = ::poll(&p, 1, remainingMs());
            } while (n < 0 && errno == EINTR);
            return n > 0 ? p.revents : static_cast<short>(0);
        };

        qsizetype sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::write(fd, request.constData() + sent, static_cast<size_t>(request.size() - sent));
            if (n > 0) {
                sent += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN && remainingMs() > 0 && (waitFor(POLLOUT) & POLLOUT))
                continue;
            ::close(fd);
            return std::nullopt;
        }

        QByteArray answer;
        char buffer[512];
        while (!complete(answer) && remainingMs() > 0) {
            const short revents = waitFor(POLLIN);
            if (!(revents & (POLLIN | POLLHUP | POLLERR)))
                continue; // nothing yet; the loop ends at the deadline
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                answer.append(buffer, n);
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            break; // end of data or a device error: what arrived is all there is
        }
        ::close(fd);
        return answer;
    }

    std::optional<QString> devicePathForIds(int vendorId, int productId) override
    {
        const QList<UsbPrintInterface> found = printInterfacesForIds(vendorId, productId);
        if (found.isEmpty())
            return std::nullopt;
        return found.first().devicePath;
    }

    QList<UsbPrintInterface> printInterfacesForIds(int vendorId, int productId) override
    {
        QList<UsbPrintInterface> matching;
        for (const UsbPrintInterface& node : enumerate(true))
            if (node.vid == hexText(vendorId) && node.pid == hexText(productId))
                matching << node;
        return matching;
    }

    QList<UsbPrintInterface> printInterfaces() override
    {
        try {
            return enumerate(false);
        } catch (...) {
            return {};
        }
    }

private:
    static QString hexText(int id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toUpper(); }

    // Every usblp node with its USB device's ids ("0A5F") and serial number. The node's
    // name carries no ids (unlike a Windows interface path): they come from the USB parent.
    // With `strict`, a udev that cannot be asked is an error rather than no printer.
    static QList<UsbPrintInterface> enumerate(bool strict)
    {
        QList<UsbPrintInterface> found;
        udev* context = udev_new();
        if (!context) {
            if (strict)
                throw std::runtime_error("udev indisponível");
            return found;
        }
        udev_enumerate* scan = udev_enumerate_new(context);
        if (!scan) {
            udev_unref(context);
            if (strict)
                throw std::runtime_error("falha ao enumerar dispositivos udev");
            return found;
        }
        udev_enumerate_add_match_subsystem(scan, "usbmisc");
        udev_enumerate_add_match_sysname(scan, "lp*");
        if (udev_enumerate_scan_devices(scan) < 0) {
            udev_enumerate_unref(scan);
            udev_unref(context);
            if (strict)
                throw std::runtime_error("falha ao enumerar dispositivos usbmisc");
            return found;
        }
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan))
        {
            udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            if (!device)
                continue;
            // The parent is owned by the child device; it must not be unreferenced.
            udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
            const char* node = udev_device_get_devnode(device);
            if (node) {
                UsbPrintInterface item;
                item.devicePath = QString::fromLocal8Bit(node);
                if (usb) {
                    const std::optional<int> vid = hexAttribute(usb, "idVendor");
                    const std::optional<int> pid = hexAttribute(usb, "idProduct");
                    item.vid = vid ? hexText(*vid) : QString();
                    item.pid = pid ? hexText(*pid) : QString();
                    // udev's own reading of the serial descriptor, else the raw attribute.
                    const char* serial = udev_device_get_property_value(usb, "ID_SERIAL_SHORT");
                    if (!serial || !*serial)
                        serial = udev_device_get_sysattr_value(usb, "serial");
                    item.serial = serial ? QString::fromUtf8(serial).trimmed() : QString();
                }
                found.append(item);
            }
            udev_device_unref(device);
        }
        udev_enumerate_unref(scan);
        udev_unref(context);
        return found;
    }

    int m_lastError = 0;
};

} // namespace

std::unique_ptr<UsbPrinterIo> createUsbPrinterIo()
{
    return std::make_unique<LinuxUsbPrinterIo>();
}

} // namespace platform
