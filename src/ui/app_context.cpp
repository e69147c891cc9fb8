/*
 * Builds the application's single QML singleton and its child controllers, and keeps a
 * process-wide pointer to it. Through that pointer the engine's create() gets the object the
 * program built instead of making its own. It also looks up a printer by address and tests its
 * connection as a task QML can await.
 */
#include "ui/app_context.h"

#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "updates/auto_updater.h"
#include "ui/app_window.h"
#include "ui/home_controller.h"
#include "ui/printer_list_model.h"
#include "ui/route_label.h"

#include <QJSEngine>
#include <QQmlEngine>

namespace {

QPointer<AppContext>& installed()
{
    // A QPointer turns null by itself when the context is destroyed, so instance() never returns a
    // dangling pointer.
    static QPointer<AppContext> context;
    return context;
}

// The address is taken by value because a coroutine copies value parameters into its frame, while
// a reference could outlive the caller's string.
QCoro::Task<bool> testConnection(QString address)
{
    auto& printers = PrinterService::instance();
    std::optional<PrinterDevice> printer;
    // The default printer wins; otherwise the first saved printer with that address is used.
    if (printers.defaultPrinter() && printers.defaultPrinter()->address == address)
        printer = printers.defaultPrinter();
    for (const PrinterDevice& p : printers.getAllSavedPrinters())
        if (!printer && p.address == address)
            printer = p;
    // An address that matches no printer resolves to false without any test.
    if (!printer)
        co_return false;
    co_return co_await printers.testPrinterConnection(*printer);
}

} // namespace

AppContext::AppContext(HomeController* home, ResourceRouteObserver* routes, PrinterQueueController* queue, QObject* parent)
    : QObject(parent)
    , m_home(home)
    , m_routes(routes)
    , m_printers(new PrinterListModel(nullptr, this))
    , m_updateBanner(new UpdateBanner(&AutoUpdater::instance(), UiClock::system(), this))
    , m_updateDialogs(new UpdateDialogs(AutoUpdater::instance(), SettingsStore::instance(), this))
    , m_queue(queue ? queue : new PrinterQueueController(this))
    , m_advancedGate(new AdvancedSettingsGate(this))
    , m_advanced(new AdvancedSettingsController(home, this))
{
    // The context built last becomes the installed one.
    installed() = this;
}

AppContext::~AppContext()
{
    // Clears the slot only if no later context has replaced this one.
    if (installed() == this)
        installed() = nullptr;
}

AppContext* AppContext::instance()
{
    return installed().data();
}

AppContext* AppContext::create(QQmlEngine*, QJSEngine*)
{
    AppContext* context = instance();
    Q_ASSERT_X(context, "AppContext", "an AppContext must be built before QML uses it");
    // Marked as owned by C++ so the JS engine's garbage collector never deletes it; without a
    // context, release builds return nullptr.
    if (context)
        QJSEngine::setObjectOwnership(context, QJSEngine::CppOwnership);
    return context;
}

DeviceManager* AppContext::devices() const
{
    return &DeviceManager::instance();
}

Shell* AppContext::shell() const
{
    return &Shell::instance();
}

QCoro::QmlTask AppContext::testPrinterConnection(const QString& address)
{
    return testConnection(address);
}
