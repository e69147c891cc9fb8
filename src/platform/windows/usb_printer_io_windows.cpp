// USB printers on Windows: the device interface of the USB printing class, opened with
// CreateFileW and written with one WriteFile, no spooler involved.
#include "platform/usb_ids.h"
#include "platform/usb_printer_io.h"

#include <windows.h>
#include <objbase.h>
#include <setupapi.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {
namespace {

// GUID_DEVINTERFACE_USBPRINT.
const wchar_t kUsbPrintClass[] = L"{28D78FAD-5A12-11D1-AE5B-0000F803A8C2}";

std::wstring toWide(const QString& text)
{
    return text.toStdWString();
}

// The device-information set is destroyed on every way out of the lookup.
class DeviceInfoSet {
public:
    // Takes ownership of the set handle; the INVALID_HANDLE_VALUE that SetupDiGetClassDevsW
    // returns on failure is held but never destroyed.
    explicit DeviceInfoSet(HDEVINFO set) : m_set(set) {}
    ~DeviceInfoSet()
    {
        if (m_set != INVALID_HANDLE_VALUE)
            SetupDiDestroyDeviceInfoList(m_set);
    }
    // Copying is deleted so that only one owner destroys the list.
    DeviceInfoSet(const DeviceInfoSet&) = delete;
    DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
    HDEVINFO get() const { return m_set; }
    bool valid() const { return m_set != INVALID_HANDLE_VALUE; }

private:
    HDEVINFO m_set;
};

// Every failing call stores its system code in m_lastError for lastError, and openForWrite resets
// it at the start of each job.
class WindowsUsbPrinterIo final : public UsbPrinterIo {
public:
    Handle openForWrite(const QString& path) override
    {
        m_lastError = 0; // a new job starts with a clean slate
        const std::wstring wide = toWide(path);
        // Overlapped, so that the write can be given up when the printer stops taking data.
        HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        // On failure the code is kept and invalidHandle is returned, so callers must check the
        // handle before writeAll or close.
        if (handle == INVALID_HANDLE_VALUE) {
            m_lastError = static_cast<int>(GetLastError());
            return invalidHandle;
        }
        // The HANDLE travels through the interface as its opaque Handle and is cast back in
        // writeAll and close.
        return reinterpret_cast<Handle>(handle);
    }

    bool writeAll(Handle handle, const QByteArray& bytes, qint64& written, std::chrono::milliseconds stallTimeout) override
    {
        // Starts at zero, so a failure before the transfer reports nothing sent.
        written = 0;
        const HANDLE device = reinterpret_cast<HANDLE>(handle);
        // One native copy of the payload and one WriteFile for all of it.
        std::vector<char> buffer(bytes.constBegin(), bytes.constEnd());
        OVERLAPPED overlapped{};
        // Manual-reset event, initially clear; the system signals it when the overlapped write
        // completes.
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!overlapped.hEvent) {
            m_lastError = static_cast<int>(GetLastError());
            return false;
        }
        // WriteFile returns TRUE if it finished at once, or FALSE with ERROR_IO_PENDING while the
        // transfer goes on; in both cases the byte count comes from GetOverlappedResult below.
        bool ok = WriteFile(device, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &overlapped) != FALSE;
        bool timedOut = false;
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            // Clamped to 0..0x7FFFFFFF ms, so a negative timeout does not wait at all and a huge
            // one stays below INFINITE; for example, 5000 ms waits 5000.
            const DWORD waitMs = static_cast<DWORD>(std::clamp<std::int64_t>(stallTimeout.count(), 0, 0x7FFFFFFF));
            if (WaitForSingleObject(overlapped.hEvent, waitMs) != WAIT_OBJECT_0) {
                // On a stall or a failed wait the write is cancelled, and ok is set so that
                // GetOverlappedResult still runs and waits for the cancelled transfer to end.
                CancelIoEx(device, &overlapped);
                timedOut = true;
            }
            ok = true;
        }
        DWORD count = 0;
        if (ok) {
            // Waits for the cancellation too, so the buffer outlives the transfer.
            ok = GetOverlappedResult(device, &overlapped, &count, TRUE) != FALSE;
            if (!ok)
                m_lastError = static_cast<int>(GetLastError());
        } else {
            // GetLastError still holds the immediate failure code of WriteFile here.
            m_lastError = static_cast<int>(GetLastError());
        }
        CloseHandle(overlapped.hEvent);
        // A cancelled write may still have sent part of the payload; that count is reported, for
        // example 4096 of 10000 bytes.
        written = count;
        // A stall overrides the result with ERROR_TIMEOUT and false, even when GetOverlappedResult
        // succeeded.
        if (timedOut) {
            m_lastError = ERROR_TIMEOUT;
            return false;
        }
        return ok;
    }

    bool close(Handle handle) override
    {
        if (!CloseHandle(reinterpret_cast<HANDLE>(handle))) {
            // The code is kept so that lastError can report it after a failed close.
            m_lastError = static_cast<int>(GetLastError());
            return false;
        }
        return true;
    }

    // A stored code wins; the thread's current GetLastError is used only when nothing has been
    // recorded since openForWrite.
    int lastError() const override
    {
        // After a failed write the code is read once the handle is closed, as Windows
        // reports it then.
        return m_lastError != 0 ? m_lastError : static_cast<int>(GetLastError());
    }

    // Takes the first matching interface in enumeration order; with several identical printers
    // attached, the system's order decides which one that is.
    std::optional<QString> devicePathForIds(int vendorId, int productId) override
    {
        const QList<UsbPrintInterface> found = printInterfacesForIds(vendorId, productId);
        if (found.isEmpty())
            return std::nullopt;
        return found.first().devicePath;
    }

    // Builds the class GUID from its string, lists that class's present interfaces, and keeps
    // those whose path or hardware ids carry both ids; any setup failure yields an empty list.
    QList<UsbPrintInterface> printInterfacesForIds(int vendorId, int productId) override
    {
        QList<UsbPrintInterface> matching;
        GUID classGuid;
        if (FAILED(CLSIDFromString(kUsbPrintClass, &classGuid)))
            return matching;
        // DIGCF_PRESENT limits the set to devices attached now, and the set is destroyed when it
        // leaves scope.
        DeviceInfoSet set(SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        if (!set.valid())
            return matching;
        // Formats an id as four upper-case hex digits, for example 1208 becomes "04B8".
        const auto hex = [](int id) { return QStringLiteral("%1").arg(id, 4, 16, QLatin1Char('0')).toUpper(); };

        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        // The loop ends when SetupDiEnumDeviceInterfaces fails, which is how it reports that no
        // interface exists at that index.
        for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set.get(), nullptr, &classGuid, index, &interfaceData); ++index) {
            DWORD required = 0;
            // This first call only sizes the detail record; required includes the variable-length
            // device path.
            SetupDiGetDeviceInterfaceDetailW(set.get(), &interfaceData, nullptr, 0, &required, nullptr);
            if (required == 0)
                continue;
            std::vector<unsigned char> detailBuffer(required);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBuffer.data());
            // cbSize must be the fixed struct size, not the buffer size, or the call rejects the
            // record.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            // Filled by the next call so that the same device's hardware ids can be read below.
            SP_DEVINFO_DATA deviceInfo{};
            deviceInfo.cbSize = sizeof(SP_DEVINFO_DATA);
            if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &interfaceData, detail, required, &required, &deviceInfo))
                continue;
            const QString path = QString::fromWCharArray(detail->DevicePath);
            bool matches = usbids::devicePathMatches(path, vendorId, productId);
            if (!matches) {
                // Some drivers name the interface without the ids; the hardware ids still carry them.
                DWORD type = 0;
                DWORD size = 0;
                SetupDiGetDeviceRegistryPropertyW(set.get(), &deviceInfo, SPDRP_HARDWAREID, &type, nullptr, 0, &size);
                if (size == 0)
                    continue;
                // Two extra zeroed wide characters make sure the multi-string ends in a double
                // terminator even if the stored value lacks one; the read itself is still limited
                // to size.
                std::vector<unsigned char> ids(size + 2 * sizeof(wchar_t), 0);
                if (!SetupDiGetDeviceRegistryPropertyW(set.get(), &deviceInfo, SPDRP_HARDWAREID, &type, ids.data(), size, &size))
                    continue;
                const auto* units = reinterpret_cast<const char16_t*>(ids.data());
                // ids.size() / 2 counts UTF-16 units, the added zeros included.
                for (const QString& hardwareId : usbids::readMultiString(units, static_cast<qsizetype>(ids.size() / 2)))
                    matches = matches || usbids::hardwareIdMatches(hardwareId, vendorId, productId);
            }
            if (matches)
                matching.append({path, hex(vendorId), hex(productId), usbids::serialOfPath(path)});
        }
        return matching;
    }

    // Lists every attached print interface with vid, pid and serial parsed from the path alone;
    // unlike the id lookup there is no hardware-id fallback.
    QList<UsbPrintInterface> printInterfaces() override
    {
        QList<UsbPrintInterface> found;
        GUID classGuid;
        if (FAILED(CLSIDFromString(kUsbPrintClass, &classGuid)))
            return found;
        DeviceInfoSet set(SetupDiGetClassDevsW(&classGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
        if (!set.valid())
            return found;
        SP_DEVICE_INTERFACE_DATA interfaceData{};
        interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        for (DWORD index = 0; SetupDiEnumDeviceInterfaces(set.get(), nullptr, &classGuid, index, &interfaceData); ++index) {
            DWORD required = 0;
            SetupDiGetDeviceInterfaceDetailW(set.get(), &interfaceData, nullptr, 0, &required, nullptr);
            if (required == 0)
                continue;
            std::vector<unsigned char> detailBuffer(required);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(detailBuffer.data());
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            // The device-info record is not needed here, so none is requested.
            if (!SetupDiGetDeviceInterfaceDetailW(set.get(), &interfaceData, detail, required, &required, nullptr))
                continue;
            const QString path = QString::fromWCharArray(detail->DevicePath);
            if (!path.isEmpty())
                found.append({path, usbids::vidOfPath(path), usbids::pidOfPath(path), usbids::serialOfPath(path)});
        }
        return found;
    }

private:
    // System code of the latest failure; 0 means none recorded since the last openForWrite.
    int m_lastError = 0;
};

} // namespace

// Each call yields a new object with its own error state.
std::unique_ptr<UsbPrinterIo> createUsbPrinterIo()
{
    return std::make_unique<WindowsUsbPrinterIo>();
}

} // namespace platform
