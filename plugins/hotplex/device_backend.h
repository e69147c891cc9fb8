#pragma once

#include "brevindo/plugin_api.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hotplex {

// One USB device attached now, as the "get_connected_devices" reply carries it.
struct UsbDevice {
    int32_t vendorId = 0;
    int32_t productId = 0;
    int32_t deviceClass = 0; // 7: printer
    std::string deviceName;
    // The device's own descriptor strings; empty when it has none.
    std::string serialNumber;
    std::string manufacturer;
    std::string product;
};

// Device type numbers of the arrival and removal calls: the type field of the Windows
// device broadcast. Other systems report their USB events as device interfaces too.
constexpr int32_t kDeviceTypeInterface = 5; // DBT_DEVTYP_DEVICEINTERFACE

// What the plug-in needs from the operating system. One implementation per system.
class DeviceBackend {
public:
    // added = true for an arrival, false for a removal; deviceType as above.
    using EventSink = std::function<void(bool added, int32_t deviceType)>;

    virtual ~DeviceBackend() = default;

    // Keyboards, mice and other human-interface devices attached now; 0 when unknown.
    virtual int32_t rawInputDeviceCount() = 0;
    // Throws std::runtime_error when the devices cannot be enumerated.
    virtual std::vector<UsbDevice> connectedUsbDevices() = 0;
    // Asks the system for arrival and removal notices, once. False when nothing could be
    // requested (the plug-in still answers questions).
    virtual bool startNotifications(BvRegistrar* registrar, EventSink sink) = 0;
    // A message of the program's top-level window `window` (Windows), on the program's main
    // thread; other systems ignore it.
    virtual void windowMessage(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam) = 0;
};

std::unique_ptr<DeviceBackend> createDeviceBackend();

// A log line through the host (category "plugin.hotplex").
void log(BvRegistrar* registrar, int level, const std::string& message);

} // namespace hotplex
