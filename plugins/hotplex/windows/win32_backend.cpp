// The plug-in on Windows: arrivals and removals of USB printers reach a message-only window
// of the plug-in's own (on its own thread) and are handed to the program's main thread
// through its top-level window; other device broadcasts reach that window directly
// (WM_DEVICECHANGE). Raw-input devices give the count, and SetupAPI lists the USB devices.
#include "device_backend.h"

#include <windows.h>
#include <dbt.h>
#include <initguid.h>
#include <setupapi.h>
#include <usbiodef.h>

#include <atomic>
#include <cwchar>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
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
            // The instance id is "USB\VID_0A5F&PID_0164\<serial>" for a device with a serial
            // number; Windows makes up one with '&' in it for a device without.
            wchar_t instanceId[512] = {};
            if (SetupDiGetDeviceInstanceIdW(set, &info, instanceId, 512, nullptr)) {
                const std::wstring id = instanceId;
                const auto last = id.rfind(L'\\');
                if (last != std::wstring::npos && id.find(L'&', last) == std::wstring::npos && last + 1 < id.size())
                    d.serialNumber = toUtf8(id.substr(last + 1).c_str());
            }
            devices.push_back(d);
        }
        SetupDiDestroyDeviceInfoList(set);
        return devices;
    }

    ~Win32Backend() override
    {
        if (m_thread.joinable()) {
            if (HWND window = m_window.load())
                PostMessageW(window, WM_CLOSE, 0, 0);
            m_thread.join();
        }
    }

    bool startNotifications(BvRegistrar* registrar, EventSink sink) override
    {
        m_sink = std::move(sink);
        m_wakeMessage = RegisterWindowMessageW(L"BrevindoHotplexDeviceEvents");
        // A window of the plug-in's own, message-only and on its own thread: the program may
        // have no window yet (or never one), and the notices must not wait for it.
        std::promise<bool> ready;
        std::future<bool> created = ready.get_future();
        m_thread = std::thread([this, promise = std::move(ready)]() mutable { run(promise); });
        if (!created.get()) {
            m_thread.join();
            log(registrar, BV_LOG_WARNING, "janela de notificações indisponível: chegadas e remoções de impressoras USB não serão notificadas");
            return false;
        }
        return true;
    }

    void windowMessage(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam) override
    {
        // The program's main thread: hand over what the notification thread queued.
        m_mainWindow.store(static_cast<HWND>(window));
        deliverQueued();
        // Broadcasts to every top-level window (volumes, ports) arrive here as well.
        if (message != WM_DEVICECHANGE || !m_sink || lparam == 0)
            return;
        if (wparam != DBT_DEVICEARRIVAL && wparam != DBT_DEVICEREMOVECOMPLETE)
            return;
        const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
        m_sink(wparam == DBT_DEVICEARRIVAL, static_cast<int32_t>(header->dbch_devicetype));
    }

private:
    // The USB printing device-interface class.
    static constexpr GUID kUsbPrintClass = {0x28d78fad, 0x5a12, 0x11d1, {0xae, 0x5b, 0x00, 0x00, 0xf8, 0x03, 0xa8, 0xc2}};

    void run(std::promise<bool>& ready)
    {
        const HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Win32Backend::notificationProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = L"BrevindoHotplexNotifications";
        if (!RegisterClassExW(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            ready.set_value(false);
            return;
        }
        HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
        if (!window) {
            ready.set_value(false);
            return;
        }
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = kUsbPrintClass;
        HDEVNOTIFY notification = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!notification) {
            DestroyWindow(window);
            ready.set_value(false);
            return;
        }
        m_window.store(window);
        ready.set_value(true);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        UnregisterDeviceNotification(notification);
        m_window.store(nullptr);
    }

    // Runs on the notification thread: the event is queued and the main thread woken.
    static LRESULT CALLBACK notificationProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
    {
        auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self && message == WM_DEVICECHANGE && lparam != 0 && (wparam == DBT_DEVICEARRIVAL || wparam == DBT_DEVICEREMOVECOMPLETE)) {
            const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lparam);
            {
                const std::lock_guard lock(self->m_queueLock);
                self->m_queue.emplace_back(wparam == DBT_DEVICEARRIVAL, static_cast<int32_t>(header->dbch_devicetype));
            }
            // Delivered by the window-procedure delegate, which runs on the main thread; until
            // the program has a window the events wait in the queue.
            if (HWND main = self->m_mainWindow.load())
                PostMessageW(main, self->m_wakeMessage, 0, 0);
            return TRUE;
        }
        if (message == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    void deliverQueued()
    {
        std::vector<std::pair<bool, int32_t>> events;
        {
            const std::lock_guard lock(m_queueLock);
            events.swap(m_queue);
        }
        if (m_sink)
            for (const auto& [added, type] : events)
                m_sink(added, type);
    }

    EventSink m_sink;
    UINT m_wakeMessage = 0;
    std::thread m_thread;
    std::atomic<HWND> m_window{nullptr};
    std::atomic<HWND> m_mainWindow{nullptr};
    std::mutex m_queueLock;
    std::vector<std::pair<bool, int32_t>> m_queue;
};

} // namespace

std::unique_ptr<DeviceBackend> createDeviceBackend()
{
    return std::make_unique<Win32Backend>();
}

} // namespace hotplex
