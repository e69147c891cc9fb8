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
//
// The screens read the last event through the properties; `changed` is their notice.
class DeviceManager : public QObject {
    Q_OBJECT
    // "add" or "remove"; empty until the first event.
    Q_PROPERTY(QString lastEventType READ lastEventType NOTIFY changed)
    // The broadcast device type of the last event; 0 until the first one.
    Q_PROPERTY(int lastDeviceType READ lastDeviceType NOTIFY changed)
public:
    static constexpr const char* channelName = "device_manager";

    // The one the application core installed; without one (command-line commands, tests),
    // one created on first use on the process-wide plug-in host.
    static DeviceManager& instance();
    // The application core installs its own (nullptr to withdraw it). The channel has one
    // client at a time: drop the one created on first use (resetInstance) before creating
    // another, since a client takes the plug-in's calls away with it when destroyed.
    static void setInstance(DeviceManager* manager);
    // Destroys the instance created on first use.
    static void resetInstance();

    explicit DeviceManager(PluginHost& host, QObject* parent = nullptr);

    // Loads the hotplex plug-in from the program's folder onto the process-wide host,
    // once. False (logged) when it is missing or broken: the questions then fail.
    static bool loadPlugin();

    // The last distinct event, absent until the first one.
    std::optional<DeviceEvent> lastEvent() const { return m_lastEvent; }
    QString lastEventType() const;
    int lastDeviceType() const { return m_lastEvent ? m_lastEvent->deviceType : 0; }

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
