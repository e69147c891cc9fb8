#pragma once

#include "devices/method_channel.h"

#include <QHashFunctions>
#include <QObject>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class PluginHost;

enum class EventType { add, remove };

// One arrival or removal notice of the USB plug-in, compared by value.
struct DeviceEvent {
    int deviceType = 0; // the broadcast device type the plug-in sent (5: device interface)
    EventType eventType = EventType::add;

    bool operator==(const DeviceEvent& other) const { return deviceType == other.deviceType && eventType == other.eventType; }
    bool operator!=(const DeviceEvent& other) const { return !(*this == other); }
};

inline size_t qHash(const DeviceEvent& event, size_t seed = 0)
{
    return qHashMulti(seed, event.deviceType, static_cast<int>(event.eventType));
}

// The program's client of the USB device-notification plug-in, over the "device_manager"
// channel. It asks the plug-in how many input devices and which USB devices are attached,
// and turns the plug-in's "device_added" / "device_removed" calls into change
// notifications. A plug-in reports every interface of a device separately, so an event
// equal to the last one is dropped: a burst reaches listeners once.
class DeviceManager : public QObject {
    Q_OBJECT
public:
    static constexpr const char* channelName = "device_manager";

    // Created on first use, on the process-wide plug-in host.
    static DeviceManager& instance();
    // Tests: forget the process-wide instance.
    static void resetInstance();

    explicit DeviceManager(PluginHost& host, QObject* parent = nullptr);

    // Loads the hotplex plug-in from the program's folder onto the process-wide host,
    // once. False (logged) when it is missing or broken: the questions then fail.
    static bool loadPlugin();

    // The last distinct event, absent until the first one.
    std::optional<DeviceEvent> lastEvent() const { return m_lastEvent; }

    // "get_devices_count": the plug-in's count. Throws MethodChannelError when the plug-in
    // cannot answer.
    QCoro::Task<std::optional<int>> devicesCount();
    // "get_connected_devices": the plug-in's list of maps ("vendorId", "productId",
    // "deviceClass", "deviceName"); an absent answer is an invalid QVariant. Throws
    // MethodChannelError when the plug-in cannot answer.
    QCoro::Task<QVariant> connectedDevices();

signals:
    // lastEvent() changed; listeners read it.
    void changed();

private:
    void _onPluginCall(const QString& method, const QVariant& arguments);

    MethodChannel m_channel;
    std::optional<DeviceEvent> m_lastEvent;
};
