#include "app/usb_devices.h"

#include "devices/device_manager.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "devices/plugin_host.h"
#include "platform/window_messages.h"
#include "printers/printer_service.h"

#include <exception>

void startUsbDevices(std::function<void(const QString& notice)> notice)
{
    static bool started = false;
    if (started)
        return;
    started = true;
    try {
        // Device broadcasts reach the top-level window; the plug-in's delegates see them.
        platform::installWindowMessageHook([](void* window, quint32 message, quintptr wparam, qintptr lparam, qintptr* result) {
            return PluginHost::instance().dispatchWindowMessage(window, message, wparam, lparam, result);
        });
        DeviceManager::loadPlugin();
        DeviceManager& devices = DeviceManager::instance();
        PrinterService::instance().setConnectedUsbDevicesQuery([]() { return DeviceManager::instance().connectedDevices(); });
        QObject::connect(&devices, &DeviceManager::changed, &devices, [notice = std::move(notice)] {
            const auto event = DeviceManager::instance().lastEvent();
            if (!event)
                return;
            const bool added = event->eventType == EventType::add;
            AppLogger::i(added ? QStringLiteral("DeviceManager: dispositivo conectado") : QStringLiteral("DeviceManager: dispositivo desconectado"),
                         QStringLiteral("main"));
            if (notice)
                notice(added ? QStringLiteral("Novo dispositivo detectado!") : QStringLiteral("Dispositivo removido!"));
        });
    } catch (const std::exception& e) {
        AppLogger::e(QStringLiteral("Erro ao iniciar o DeviceManager"), QString::fromUtf8(e.what()), QStringLiteral("main"));
        ErrorLogger::logError(QStringLiteral("main"), QString::fromUtf8(e.what()), QStringLiteral("Erro ao iniciar o DeviceManager"));
    }
}
