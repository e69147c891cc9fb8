#include "devices/device_manager.h"

#include "devices/plugin_host.h"

#include <QPointer>

namespace {

std::unique_ptr<DeviceManager>& slot()
{
    static std::unique_ptr<DeviceManager> manager;
    return manager;
}

QPointer<DeviceManager>& installed()
{
    static QPointer<DeviceManager> manager;
    return manager;
}

} // namespace

DeviceManager& DeviceManager::instance()
{
    if (DeviceManager* manager = installed().data())
        return *manager;
    // The host first: process-wide objects go away in reverse order, and the manager's
    // channel still talks to the host when it is destroyed.
    PluginHost& host = PluginHost::instance();
    if (!slot())
        slot() = std::make_unique<DeviceManager>(host);
    return *slot();
}

void DeviceManager::setInstance(DeviceManager* manager)
{
    installed() = manager;
}

QString DeviceManager::lastEventType() const
{
    if (!m_lastEvent)
        return QString();
    return m_lastEvent->eventType == EventType::add ? QStringLiteral("add") : QStringLiteral("remove");
}

bool DeviceManager::loadPlugin()
{
    PluginHost& host = PluginHost::instance();
    if (host.loadedPlugins().contains(QStringLiteral("hotplex")))
        return true;
    return host.loadPlugin(QStringLiteral("hotplex"), PluginHost::defaultPluginPath(QStringLiteral("hotplex")), "HotplexRegisterWithRegistrar");
}

void DeviceManager::resetInstance()
{
    slot().reset();
}

DeviceManager::DeviceManager(PluginHost& host, QObject* parent)
    : QObject(parent), m_channel(host, QString::fromLatin1(channelName))
{
    m_channel.setMethodCallHandler([this](const QString& method, const QVariant& arguments) { _onPluginCall(method, arguments); });
}

void DeviceManager::_onPluginCall(const QString& method, const QVariant& arguments)
{
    EventType type;
    if (method == QLatin1String("device_added"))
        type = EventType::add;
    else if (method == QLatin1String("device_removed"))
        type = EventType::remove;
    else
        return;
    bool ok = false;
    const int deviceType = arguments.toInt(&ok);
    if (!ok)
        return;
    const DeviceEvent event{deviceType, type};
    if (m_lastEvent && *m_lastEvent == event)
        return;
    m_lastEvent = event;
    emit changed();
}

QCoro::Task<std::optional<int>> DeviceManager::devicesCount()
{
    const QVariant answer = co_await m_channel.invoke(QStringLiteral("get_devices_count"));
    if (!answer.isValid())
        co_return std::nullopt;
    bool ok = false;
    const int count = answer.toInt(&ok);
    co_return ok ? std::optional<int>(count) : std::nullopt;
}

QCoro::Task<QVariant> DeviceManager::connectedDevices()
{
    co_return co_await m_channel.invoke(QStringLiteral("get_connected_devices"));
}
