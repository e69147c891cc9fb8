// The plug-in on Linux: udev answers the questions, and a udev monitor, watched by the
// host on its main loop, reports USB arrivals and removals.
#include "device_backend.h"

#include <libudev.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace hotplex {
namespace {

// USB class code 7 is the printer class; it marks a device as a printer both when the device
// itself reports it and when one of its interfaces does.
constexpr int32_t kPrinterClass = 7;

// Gives each libudev object type its own unref function, so that every UdevPtr drops its reference
// when it goes out of scope, including on early returns and throws.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// Throws rather than returning null. The plug-in's method handler catches it: a device count
// becomes 0, and a device listing becomes an "enumeration_failed" error.
UdevPtr<udev> newContext()
{
    UdevPtr<udev> context(udev_new());
    if (!context)
        throw std::runtime_error("udev indisponível");
    return context;
}

// sysfs ids and classes are hexadecimal text ("0a5f", "07").
int32_t hexAttribute(udev_device* device, const char* name, int32_t fallback)
{
    const char* text = udev_device_get_sysattr_value(device, name);
    if (!text || !*text)
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 16);
    return end == text ? fallback : static_cast<int32_t>(value);
}

// Strips only spaces, tabs and newlines from both ends. A null pointer or all-whitespace text
// gives "", for example "  Model X \n" becomes "Model X".
std::string trimmed(const char* text)
{
    std::string s = text ? text : "";
    const auto first = s.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

// "Manufacturer Product" as the device describes itself, else the USB id database's
// names, else the ids.
std::string describe(udev_device* device, int32_t vendorId, int32_t productId)
{
    std::string vendor = trimmed(udev_device_get_sysattr_value(device, "manufacturer"));
    std::string product = trimmed(udev_device_get_sysattr_value(device, "product"));
    if (vendor.empty())
        vendor = trimmed(udev_device_get_property_value(device, "ID_VENDOR_FROM_DATABASE"));
    if (product.empty())
        product = trimmed(udev_device_get_property_value(device, "ID_MODEL_FROM_DATABASE"));
    // Joins the two names only when the product does not already begin with the vendor. Vendor "V"
    // with product "Model 2" gives "V Model 2", while product "V Model 2" is returned alone.
    if (!product.empty() && !vendor.empty() && product.rfind(vendor, 0) != 0)
        return vendor + " " + product;
    if (!product.empty())
        return product;
    if (!vendor.empty())
        return vendor;
    // Used when neither the descriptor strings nor the database names exist. Ids 2655 and 356 give
    // "USB 0a5f:0164".
    char ids[32];
    std::snprintf(ids, sizeof ids, "USB %04x:%04x", static_cast<unsigned>(vendorId), static_cast<unsigned>(productId));
    return ids;
}

class UdevBackend final : public DeviceBackend {
public:
    // Stops the host watching the monitor's descriptor before the members, the monitor among them,
    // are destroyed. m_watchId is only 0 or more after startNotifications succeeded, so
    // m_registrar is set whenever this runs.
    ~UdevBackend() override
    {
        if (m_watchId >= 0)
            m_registrar->api->registrar_unwatch_descriptor(m_registrar, m_watchId);
    }

    // Each query opens its own udev context, separate from the notification monitor's. A failed
    // enumeration counts as 0 instead of throwing.
    int32_t rawInputDeviceCount() override
    {
        // One "inputN" node per input device; its event/mouse/js children are the same device.
        auto context = newContext();
        UdevPtr<udev_enumerate> e(udev_enumerate_new(context.get()));
        if (!e)
            return 0;
        udev_enumerate_add_match_subsystem(e.get(), "input");
        udev_enumerate_add_match_sysname(e.get(), "input*");
        if (udev_enumerate_scan_devices(e.get()) < 0)
            return 0;
        int32_t count = 0;
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) ++count;
        return count;
    }

    std::vector<UsbDevice> connectedUsbDevices() override
    {
        auto context = newContext();
        UdevPtr<udev_enumerate> e(udev_enumerate_new(context.get()));
        if (!e)
            throw std::runtime_error("falha ao criar a enumeração udev");
        udev_enumerate_add_match_subsystem(e.get(), "usb");
        if (udev_enumerate_scan_devices(e.get()) < 0)
            throw std::runtime_error("falha ao enumerar dispositivos USB");

        struct Found {
            UsbDevice device;
            bool definedByInterfaces = false;
        };
        // The listing takes two passes. The first pass collects devices, and each interface's
        // class under its parent device's path. The second pass classifies the devices, so it does
        // not matter whether an interface is enumerated before or after its device.
        std::map<std::string, Found> devices; // by sysfs path, so interfaces find their device
        std::map<std::string, std::vector<int32_t>> interfaceClasses;
        // Keeps the enumeration order for the reply, since the map is sorted by path.
        std::vector<std::string> order;
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
        {
            UdevPtr<udev_device> d(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
            if (!d)
                continue;
            const char* devtype = udev_device_get_devtype(d.get());
            const std::string path = udev_device_get_syspath(d.get());
            if (devtype && std::string(devtype) == "usb_interface") {
                // The parent is owned by the child: not unreferenced here.
                udev_device* parent = udev_device_get_parent_with_subsystem_devtype(d.get(), "usb", "usb_device");
                if (parent)
                    interfaceClasses[udev_device_get_syspath(parent)].push_back(hexAttribute(d.get(), "bInterfaceClass", -1));
                continue;
            }
            if (!devtype || std::string(devtype) != "usb_device")
                continue;
            // The host controllers' root hubs are not devices anyone plugged in.
            const char* sysname = udev_device_get_sysname(d.get());
            // Root hubs are named "usb1", "usb2" and so on; plugged devices have names such as
            // "1-2".
            if (sysname && std::string(sysname).rfind("usb", 0) == 0)
                continue;
            Found f;
            f.device.vendorId = hexAttribute(d.get(), "idVendor", 0);
            f.device.productId = hexAttribute(d.get(), "idProduct", 0);
            f.device.deviceClass = hexAttribute(d.get(), "bDeviceClass", 0);
            // A missing or unreadable bDeviceClass also gives 0 and so defers to the interfaces.
            f.definedByInterfaces = f.device.deviceClass == 0;
            f.device.deviceName = describe(d.get(), f.device.vendorId, f.device.productId);
            f.device.manufacturer = trimmed(udev_device_get_sysattr_value(d.get(), "manufacturer"));
            f.device.product = trimmed(udev_device_get_sysattr_value(d.get(), "product"));
            // udev's reading of the serial descriptor, else the raw attribute.
            f.device.serialNumber = trimmed(udev_device_get_property_value(d.get(), "ID_SERIAL_SHORT"));
            if (f.device.serialNumber.empty())
                f.device.serialNumber = trimmed(udev_device_get_sysattr_value(d.get(), "serial"));
            devices.emplace(path, f);
            order.push_back(path);
        }

        std::vector<UsbDevice> list;
        for (const std::string& path : order) {
            Found& f = devices[path];
            // Most printers say "defined by the interfaces" (class 0) for the device and carry
            // the printer class on an interface; a printer interface makes the device a printer.
            if (f.definedByInterfaces) {
                const auto& classes = interfaceClasses[path];
                // Any printer interface wins; otherwise the first interface's class is used when
                // it was readable. For example, classes {3, 7} give 7, {3, 1} give 3, and {-1, 3}
                // leave 0.
                for (int32_t c : classes)
                    if (c == kPrinterClass)
                        f.device.deviceClass = kPrinterClass;
                if (f.device.deviceClass == 0 && !classes.empty() && classes.front() >= 0)
                    f.device.deviceClass = classes.front();
            }
            list.push_back(f.device);
        }
        return list;
    }

    bool startNotifications(BvRegistrar* registrar, EventSink sink) override
    {
        m_registrar = registrar;
        m_sink = std::move(sink);
        // Has its own context, held for as long as the monitor. Each failure below logs, leaves
        // m_watchId at -1 and returns false, so the plug-in still answers queries.
        m_context.reset(udev_new());
        if (!m_context) {
            log(registrar, BV_LOG_WARNING, "udev indisponível: chegadas e remoções de dispositivos não serão notificadas");
            return false;
        }
        m_monitor.reset(udev_monitor_new_from_netlink(m_context.get(), "udev"));
        // A null devtype lets both usb_device and usb_interface events through, so one plugged
        // device can produce several notices.
        if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor.get(), "usb", nullptr) < 0
            || udev_monitor_enable_receiving(m_monitor.get()) < 0) {
            log(registrar, BV_LOG_WARNING, "monitor udev indisponível: chegadas e remoções de dispositivos não serão notificadas");
            m_monitor.reset();
            return false;
        }
        // The host calls onReadable on its main loop whenever the monitor's descriptor has data,
        // so the sink runs on the same thread as the method channel.
        m_watchId = registrar->api->registrar_watch_descriptor(registrar, udev_monitor_get_fd(m_monitor.get()),
                                                              &UdevBackend::onReadable, this);
        if (m_watchId < 0) {
            log(registrar, BV_LOG_WARNING, "o programa não observa descritores: chegadas e remoções não serão notificadas");
            m_monitor.reset();
            return false;
        }
        return true;
    }

    // Linux gets its events from the monitor, so window messages are not needed.
    void windowMessage(void*, uint32_t, uintptr_t, intptr_t) override {}

private:
    static void onReadable(int, void* self) { static_cast<UdevBackend*>(self)->drain(); }

    void drain()
    {
        // One readable signal may stand for several queued events.
        for (;;) {
            UdevPtr<udev_device> d(udev_monitor_receive_device(m_monitor.get()));
            if (!d)
                return;
            const char* action = udev_device_get_action(d.get());
            // Events without an action, or arriving before a sink is set, are consumed and dropped
            // so the loop keeps draining.
            if (!action || !m_sink)
                continue;
            const std::string a = action;
            // Only "add" and "remove" are reported; other actions are ignored. Every event is
            // reported as a device interface, the same type Windows gives its interface notices.
            if (a == "add")
                m_sink(true, kDeviceTypeInterface);
            else if (a == "remove")
                m_sink(false, kDeviceTypeInterface);
        }
    }

    BvRegistrar* m_registrar = nullptr;
    EventSink m_sink;
    UdevPtr<udev> m_context;
    UdevPtr<udev_monitor> m_monitor;
    int32_t m_watchId = -1;
};

} // namespace

// The backend holds no udev resources until startNotifications; each query opens and releases its
// own.
std::unique_ptr<DeviceBackend> createDeviceBackend()
{
    return std::make_unique<UdevBackend>();
}

} // namespace hotplex
