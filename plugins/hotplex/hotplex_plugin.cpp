// hotplex: tells the program when USB devices arrive or leave, how many input devices are
// attached and which USB devices are attached now, over the "device_manager" channel.
#include "device_backend.h"

#include "brevindo/method_channel.h"

#include <exception>
#include <memory>

namespace hotplex {

void log(BvRegistrar* registrar, int level, const std::string& message)
{
    if (registrar && registrar->api && registrar->api->registrar_log)
        registrar->api->registrar_log(registrar, level, message.c_str());
}

namespace {

using bvplugin::MethodCall;
using bvplugin::MethodChannel;
using bvplugin::MethodResult;
using bvplugin::Value;

class HotplexPlugin {
public:
    explicit HotplexPlugin(BvRegistrar* registrar) : m_registrar(registrar), m_backend(createDeviceBackend()) {}

    ~HotplexPlugin()
    {
        if (m_windowProcDelegateId >= 0)
            m_registrar->api->registrar_unregister_window_proc_delegate(m_registrar, m_windowProcDelegateId);
        // The backend stops its notices before the channel they are sent on goes away.
        m_backend.reset();
        m_channel.reset();
    }

    HotplexPlugin(const HotplexPlugin&) = delete;
    HotplexPlugin& operator=(const HotplexPlugin&) = delete;

    void registerWithHost()
    {
        const BvHostApi* api = m_registrar->api;
        m_windowProcDelegateId = api->registrar_register_window_proc_delegate(m_registrar, &HotplexPlugin::onWindowMessage, this);
        if (!m_notificationsRegistered) {
            m_notificationsRegistered = m_backend->startNotifications(m_registrar, [this](bool added, int32_t deviceType) {
                if (m_channel)
                    m_channel->invokeMethod(added ? "device_added" : "device_removed", Value::ofInt32(deviceType));
            });
        }
        m_channel = std::make_unique<MethodChannel>(api, api->registrar_get_messenger(m_registrar), "device_manager");
        m_channel->setMethodCallHandler([this](const MethodCall& call, MethodResult& result) { handleMethodCall(call, result); });
    }

private:
    void handleMethodCall(const MethodCall& call, MethodResult& result)
    {
        if (call.method == "get_devices_count") {
            // Never an error: an unknown count is 0.
            int32_t count = 0;
            try {
                count = m_backend->rawInputDeviceCount();
            } catch (const std::exception& e) {
                log(m_registrar, BV_LOG_WARNING, std::string("contagem de dispositivos de entrada falhou: ") + e.what());
            }
            result.success(Value::ofInt32(count));
            return;
        }
        if (call.method == "get_connected_devices") {
            std::vector<UsbDevice> devices;
            try {
                devices = m_backend->connectedUsbDevices();
            } catch (const std::exception& e) {
                log(m_registrar, BV_LOG_ERROR, std::string("enumeração USB falhou: ") + e.what());
                result.error("enumeration_failed", e.what());
                return;
            }
            std::vector<Value> list;
            list.reserve(devices.size());
            for (const UsbDevice& d : devices) {
                std::vector<std::pair<std::string, Value>> members{{"vendorId", Value::ofInt32(d.vendorId)},
                                                                   {"productId", Value::ofInt32(d.productId)},
                                                                   {"deviceClass", Value::ofInt32(d.deviceClass)},
                                                                   {"deviceName", Value::ofString(d.deviceName)}};
                // Further members only where the device has them: its identity (two identical
                // printers differ by serial number) and the descriptor strings it names itself by.
                const std::pair<const char*, const std::string*> optional[] = {
                    {"serialNumber", &d.serialNumber}, {"manufacturer", &d.manufacturer}, {"product", &d.product}};
                for (const auto& [key, text] : optional)
                    if (!text->empty())
                        members.emplace_back(key, Value::ofString(*text));
                list.push_back(Value::ofMap(std::move(members)));
            }
            result.success(Value::ofList(std::move(list)));
            return;
        }
        result.notImplemented();
    }

    // Sees every message of the top-level window and consumes none of them.
    static int onWindowMessage(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam, intptr_t*, void* self)
    {
        static_cast<HotplexPlugin*>(self)->m_backend->windowMessage(window, message, wparam, lparam);
        return 0;
    }

    BvRegistrar* m_registrar;
    std::unique_ptr<DeviceBackend> m_backend;
    std::unique_ptr<MethodChannel> m_channel;
    int32_t m_windowProcDelegateId = -1;
    bool m_notificationsRegistered = false;
};

} // namespace
} // namespace hotplex

extern "C" BV_PLUGIN_EXPORT void HotplexRegisterWithRegistrar(BvRegistrarRef registrar)
{
    if (!registrar || !registrar->api || registrar->api->version < 1 || registrar->api->size < sizeof(BvHostApi))
        return; // a host this plug-in was not built for: stay out of its way
    try {
        auto plugin = std::make_unique<hotplex::HotplexPlugin>(registrar);
        plugin->registerWithHost();
        registrar->api->registrar_add_plugin(
            registrar, plugin.release(), [](void* object) { delete static_cast<hotplex::HotplexPlugin*>(object); });
    } catch (const std::exception& e) {
        hotplex::log(registrar, BV_LOG_ERROR, std::string("registro do plug-in falhou: ") + e.what());
    }
}
