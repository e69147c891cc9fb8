#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroQmlTask>

#include "devices/device_manager.h"
#include "ui/advanced_settings_controller.h"
#include "ui/advanced_settings_gate.h"
#include "ui/app_window.h"
#include "ui/home_controller.h"
#include "ui/printer_list_model.h"
#include "ui/printer_queue_controller.h"
#include "ui/route_label.h"
#include "ui/update_banner.h"
#include "ui/update_dialogs.h"

class QQmlEngine;
class QJSEngine;

// What the screens reach of the application, as one QML singleton (`AppContext` in the
// `Brevindo` module): the services and the process-wide controllers, plus the actions
// that take time, callable from QML as `AppContext.action(...).then(function(result) {...})`.
// The program (or a test) builds one and installs it before loading any QML; the engine
// never owns it.
class AppContext : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(HomeController* home READ home CONSTANT)
    Q_PROPERTY(ResourceRouteObserver* routeObserver READ routeObserver CONSTANT)
    Q_PROPERTY(Shell* shell READ shell CONSTANT)
    Q_PROPERTY(PrinterListModel* printers READ printers CONSTANT)
    Q_PROPERTY(UpdateBanner* updateBanner READ updateBanner CONSTANT)
    // The update and install dialogs over every page.
    Q_PROPERTY(UpdateDialogs* updateDialogs READ updateDialogs CONSTANT)
    Q_PROPERTY(PrinterQueueController* printerQueue READ printerQueue CONSTANT)
    // USB arrivals and removals: `lastEventType`, `lastDeviceType`, and `changed`.
    Q_PROPERTY(DeviceManager* devices READ devices CONSTANT)
    // The password in front of the Advanced settings screen.
    Q_PROPERTY(AdvancedSettingsGate* advancedGate READ advancedGate CONSTANT)
    // The Advanced settings screen's logic (server, logs, printer, updates, data).
    Q_PROPERTY(AdvancedSettingsController* advanced READ advanced CONSTANT)
public:
    // queue: the printer queue page's logic; nullptr builds the program's own (the
    // process's printer service, real timers, desktop notifications).
    AppContext(HomeController* home, ResourceRouteObserver* routes, PrinterQueueController* queue = nullptr, QObject* parent = nullptr);
    ~AppContext() override;

    // The installed context (nullptr before one was built).
    static AppContext* instance();
    // Called by the QML engine the first time `AppContext` is used.
    static AppContext* create(QQmlEngine* qml, QJSEngine* js);

    HomeController* home() const { return m_home; }
    ResourceRouteObserver* routeObserver() const { return m_routes; }
    Shell* shell() const;
    PrinterListModel* printers() const { return m_printers; }
    UpdateBanner* updateBanner() const { return m_updateBanner; }
    UpdateDialogs* updateDialogs() const { return m_updateDialogs; }
    // The queue page's controller: other code asks it to reload the default printer
    // (updateDefaultPrinter) after changing it.
    PrinterQueueController* printerQueue() const { return m_queue; }
    // The application core's DeviceManager.
    DeviceManager* devices() const;
    AdvancedSettingsGate* advancedGate() const { return m_advancedGate; }
    AdvancedSettingsController* advanced() const { return m_advanced; }

    // Is the saved (or default) printer with this address reachable now? Resolves to a
    // boolean; false for an address nobody saved.
    Q_INVOKABLE QCoro::QmlTask testPrinterConnection(const QString& address);

private:
    QPointer<HomeController> m_home;
    QPointer<ResourceRouteObserver> m_routes;
    PrinterListModel* m_printers = nullptr;
    UpdateBanner* m_updateBanner = nullptr;
    UpdateDialogs* m_updateDialogs = nullptr;
    QPointer<PrinterQueueController> m_queue;
    AdvancedSettingsGate* m_advancedGate = nullptr;
    AdvancedSettingsController* m_advanced = nullptr;
};

// DeviceManager lives below the screens; QML knows it only as the type of
// AppContext.devices.
struct DeviceManagerForeign {
    Q_GADGET
    QML_FOREIGN(DeviceManager)
    QML_ANONYMOUS
};
