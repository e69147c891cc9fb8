// The plug-in on Windows: device broadcasts reach the program's top-level window
// (WM_DEVICECHANGE), raw-input devices give the count, and SetupAPI lists the USB devices.
#include "device_backend.h"

#include <windows.h>
#include <dbt.h>
#include <initguid.h>
#include <setupapi.h>
#include <usbiodef.h>

#include <cwchar>
#include <stdexcept>
#include <string>
#include <vector>

namespace hotplex {
namespace {

std::string toUtf8(const wchar_t* text)
{
    if (!text || !*text)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1)
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}

// Reads "VID_xxxx" / "PID_xxxx" / "Class_xx" (hexadecimal) out of a hardware or compatible id.
int32_t hexAfter(const std::wstring& text, const wchar_t* tag)
{
    std::wstring upper = text;
    for (auto& c : upper)
        c = static_cast<wchar_t>(towupper(c));
    const auto at = upper.find(tag);
    if (at == std::wstring::npos)
        return -1;
    return static_cast<int32_t>(std::wcstol(upper.c_str() + at + std::wcslen(tag), nullptr, 16));
}

std::vector<std::wstring> multiStringProperty(HDEVINFO set, SP_DEVINFO_DATA* info, DWORD property)
{
    DWORD size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, info, property, nullptr, nullptr, 0, &size);
    if (size == 0)
        return {};
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 2, L'\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, info, property, nullptr, reinterpret_cast<BYTE*>(buffer.data()), size, nullptr))
        return {};
    std::vector<std::wstring> list;
    for (const wchar_t* p = buffer.data(); *p; p += std::wcslen(p) + 1)
        list.emplace_back(p);
    return list;
}

class Win32Backend final : public DeviceBackend {
public:
    int32_t rawInputDeviceCount() override
    {
        UINT count = 0;
        GetRawInputDeviceList(nullptr, &count, sizeof(RAWINPUTDEVICELIST)); // 16 bytes per entry
        return static_cast<int32_t>(count);
    }

    std::vector<UsbDevice> connectedUsbDevices() override
    {
        HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_DEVICE, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            throw std::runtime_error("SetupDiGetClassDevsW falhou");
        std::vector<UsbDevice> devices;
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &info); ++index) {
            UsbDevice d;
            const auto hardwareIds = multiStringProperty(set, &info, SPDRP_HARDWAREID);
            for (const auto& id : hardwareIds) {
                if (d.vendorId <= 0)
                    d.vendorId = hexAfter(id, L"VID_");
                if (d.productId <= 0)
                    d.productId = hexAfter(id, L"PID_");
            }
            d.vendorId = d.vendorId < 0 ? 0 : d.vendorId;
            d.productId = d.productId < 0 ? 0 : d.productId;
            // "USB\Class_07&SubClass_01" among the compatible ids of a printer; a composite
            // device lists its interfaces' classes as children, so any printer class counts.
            d.deviceClass = -1;
            for (const auto& id : multiStringProperty(set, &info, SPDRP_COMPATIBLEIDS)) {
                const int32_t c = hexAfter(id, L"CLASS_");
                if (c >= 0 && (d.deviceClass < 0 || c == 7))
                    d.deviceClass = c;
            }
            for (DWORD property : {static_cast<DWORD>(SPDRP_FRIENDLYNAME), static_cast<DWORD>(SPDRP_DEVICEDESC)}) {
                const auto names = multiStringProperty(set, &info, property);
                if (!names.empty() && !names.front().empty()) {
                    d.deviceName = toUtf8(names.front().c_str());
                    break;
                }
            }
            if (d.deviceName.empty())
                d.deviceName = "USB Device";
            devices.push_back(d);
        }
        SetupDiDestroyDeviceInfoList(set);
        return devices;
    }

    bool startNotifications(BvRegistrar* registrar, EventSink sink) override
    {
        m_sink = std::move(sink);
        HWND window = GetActiveWindow();
        if (!window) {
            log(registrar, BV_LOG_INFO, "nenhuma janela ativa: notificações de interfaces de dispositivo não solicitadas");
            return false;
        }
        // Every device-interface class; the handle is kept by Windows for the window's life.
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter; // 32 bytes
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
        return true;
    }

    void windowMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) override
    {
        // Broadcasts to every top-level window (volumes, ports) arrive here as well, with or
        // without the interface notification requested.
        if (message != WM_DEVICECHANGE || !m_sink || lparam == 0)
            return;
        if (wparam != DBT_DEVICEARRIVAL && wparam != DBT_DEVICEREMOVECOMPLETE)
            return;
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
        m_sink(wparam == DBT_DEVICEARRIVAL, static_cast<int32_t>(header->dbch_devicetype));
    }

private:
    EventSink m_sink;
};

} // namespace

std::unique_ptr<DeviceBackend> createDeviceBackend()
{
    return std::make_unique<Win32Backend>();
}

} // namespace hotplex
