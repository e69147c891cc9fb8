// DeviceManager over the real plug-in host, with a plug-in written in the test against the
// C interface: questions and their replies, the collapsing of equal consecutive events,
// and what a missing or broken plug-in leaves behind.
#include "brevindo/method_channel.h"
#include "devices/device_manager.h"
#include "devices/plugin_host.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/test_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <memory>

namespace {

using bvplugin::MethodCall;
using bvplugin::MethodChannel;
using bvplugin::MethodResult;
using bvplugin::Value;

// The test's plug-in: answers like hotplex with fixed devices and sends events on demand.
struct FakePlugin {
    // Kept from registration; the channel below is built from this registrar's API table and
    // messenger.
    BvRegistrar* registrar = nullptr;
    // Owned by the plug-in object, so the channel is destroyed with it when the host runs the
    // deleter given at registration.
    std::unique_ptr<MethodChannel> channel;
};
// The live plug-in, so tests can send events from the plug-in side; the deleter sets it back to
// null when it destroys that same object.
FakePlugin* g_plugin = nullptr;
// Counts deleter runs; SetUp zeroes it, and the first test expects exactly 1 after resetting the
// host.
int g_destroyed = 0;

// Registration entry point handed to PluginHost::registerPlugin: it builds the plug-in, installs
// its call handler and gives ownership to the host.
void registerFake(BvRegistrar* registrar)
{
    auto* plugin = new FakePlugin;
    plugin->registrar = registrar;
    const BvHostApi* api = registrar->api;
    // The channel name must equal the one the manager and the test's host-side channels use; a
    // name nobody registered yields noPlugin.
    plugin->channel = std::make_unique<MethodChannel>(api, api->registrar_get_messenger(registrar), "device_manager");
    // The device list's third element is a plain string, not a map; the manager still returns
    // three entries, and only the first is checked.
    plugin->channel->setMethodCallHandler([](const MethodCall& call, MethodResult& result) {
        if (call.method == "get_devices_count")
            result.success(Value::ofInt32(3));
        else if (call.method == "get_connected_devices")
            result.success(Value::ofList({Value::ofMap({{"vendorId", Value::ofInt32(2655)},
                                                        {"productId", Value::ofInt32(356)},
                                                        {"deviceClass", Value::ofInt32(7)},
                                                        {"deviceName", Value::ofString("Zebra ZD220")}}),
                                          Value::ofMap({{"vendorId", Value::ofInt32(1133)},
                                                        {"productId", Value::ofInt32(49271)},
                                                        {"deviceClass", Value::ofInt32(3)},
                                                        {"deviceName", Value::ofString("Mouse")}}),
                                          Value::ofString("não é um dispositivo")}));
        else if (call.method == "fail")
            result.error("enumeration_failed", "sem acesso");
        // anything else: unanswered, which is the not-implemented reply
    });
    g_plugin = plugin;
    // From here the host owns the object; the deleter clears g_plugin only if it still points at
    // this object, so a pointer to a newer registration survives.
    api->registrar_add_plugin(registrar, plugin, [](void* object) {
        ++g_destroyed;
        if (g_plugin == object)
            g_plugin = nullptr;
        delete static_cast<FakePlugin*>(object);
    });
}

// Blocks until the coroutine finishes; QCoro::waitFor runs an event loop meanwhile, so replies
// delivered as events can arrive.
template <typename T>
T run(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

// Processes events for a fixed time, because the number of changed signals to expect is the thing
// under test and cannot be waited for.
void pump(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// The exception's text, or empty when the task succeeded (waitFor must not see a throw).
QCoro::Task<QString> failureOf(QCoro::Task<std::optional<int>> task)
{
    try {
        co_await task;
        co_return QString();
    } catch (const std::exception& e) {
        // Decoded as UTF-8 because the messages checked here carry Portuguese text such as "nenhum
        // plug-in".
        co_return QString::fromUtf8(e.what());
    }
}

// Both singletons are reset before and after each test, so every test starts with a host holding
// no plug-ins and a fresh manager.
class DeviceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DeviceManager::resetInstance();
        PluginHost::resetInstance();
        g_destroyed = 0;
    }
    void TearDown() override
    {
        DeviceManager::resetInstance();
        PluginHost::resetInstance();
    }
};

TEST_F(DeviceManagerTest, AnswersComeBackOverTheChannel)
{
    // registerPlugin calls registerFake, which makes g_plugin non-null for the rest of the test.
    ASSERT_TRUE(PluginHost::instance().registerPlugin(QStringLiteral("fake"), &registerFake));
    DeviceManager& manager = DeviceManager::instance();

    EXPECT_EQ(run(manager.devicesCount()), 3);
    const QVariantList devices = run(manager.connectedDevices()).toList();
    ASSERT_EQ(devices.size(), 3);
    const QVariantMap printer = devices.at(0).toMap();
    EXPECT_EQ(printer.value("vendorId").toInt(), 2655);
    EXPECT_EQ(printer.value("deviceClass").toInt(), 7);
    EXPECT_EQ(printer.value("deviceName").toString(), QStringLiteral("Zebra ZD220"));

    {
        ::MethodChannel channel(PluginHost::instance(), QStringLiteral("device_manager"));
        // The global ::MethodChannel is the host-side channel over PluginHost, distinct from
        // bvplugin::MethodChannel used inside the plug-in; an unmatched method gives
        // notImplemented, not an error.
        EXPECT_EQ(run(channel.invokeMethod(QStringLiteral("something_else"))).kind, ::MethodChannel::Reply::Kind::notImplemented);
        const auto failed = run(channel.invokeMethod(QStringLiteral("fail")));
        EXPECT_EQ(failed.kind, ::MethodChannel::Reply::Kind::error);
        EXPECT_EQ(failed.errorCode, QStringLiteral("enumeration_failed"));
        ::MethodChannel nobody(PluginHost::instance(), QStringLiteral("no_such_channel"));
        // noPlugin, not notImplemented: no plug-in registered this channel name at all.
        EXPECT_EQ(run(nobody.invokeMethod(QStringLiteral("get_devices_count"))).kind, ::MethodChannel::Reply::Kind::noPlugin);
    }
    // Asking questions on the channel did not take the plug-in's calls away from the manager.
    QSignalSpy changed(&manager, &DeviceManager::changed);
    // A plug-in-side call on the shared channel name reaches the manager, which emits changed; the
    // wait allows up to 2000 ms.
    g_plugin->channel->invokeMethod("device_added", Value::ofInt32(5));
    EXPECT_TRUE(changed.wait(2000));

    // The host owns the plug-in and destroys it with itself.
    DeviceManager::resetInstance();
    PluginHost::resetInstance();
    // One plug-in was registered, so the host's reset runs the deleter exactly once.
    EXPECT_EQ(g_destroyed, 1);
}

TEST_F(DeviceManagerTest, EqualConsecutiveEventsReachListenersOnce)
{
    ASSERT_TRUE(PluginHost::instance().registerPlugin(QStringLiteral("fake"), &registerFake));
    DeviceManager& manager = DeviceManager::instance();
    QList<DeviceEvent> seen;
    // Each changed signal appends the manager's last event; lastEvent is empty before any event
    // arrives.
    QObject::connect(&manager, &DeviceManager::changed, [&] { seen << *manager.lastEvent(); });
    ASSERT_FALSE(manager.lastEvent());

    struct Sent {
        const char* method;
        Value argument;
    };
    // Trace: three (5, add) collapse to one, two (5, remove) to one, then (2, add) and (5, add)
    // pass; device_moved and the string argument produce no event, and the final (5, add) equals
    // the last event that got through, so it is dropped, leaving four.
    const QList<Sent> calls = {
        {"device_added", Value::ofInt32(5)},   {"device_added", Value::ofInt32(5)},  {"device_added", Value::ofInt32(5)},
        {"device_removed", Value::ofInt32(5)}, {"device_removed", Value::ofInt32(5)}, {"device_added", Value::ofInt32(2)},
        {"device_added", Value::ofInt32(5)},   {"device_moved", Value::ofInt32(9)},   {"device_added", Value::ofString("x")},
        {"device_added", Value::ofInt32(5)},
    };
    for (const Sent& s : calls)
        g_plugin->channel->invokeMethod(s.method, s.argument);
    pump(200);

    const QList<DeviceEvent> expected = {{5, EventType::add}, {5, EventType::remove}, {2, EventType::add}, {5, EventType::add}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(*manager.lastEvent(), (DeviceEvent{5, EventType::add}));
}

TEST_F(DeviceManagerTest, MissingOrBrokenPluginIsLoggedAndUsbDegrades)
{
    // Debug level lets the plug-in load messages reach the file; the size taken before marks where
    // this test's output starts, so earlier runs are not counted.
    AppLogger::minFileLevel = AppLogLevel::debug;
    if (!AppLogger::fileEnabled())
        AppLogger::initFileLogging();
    AppLogger::flush();
    const qsizetype before = testutil::readFile(AppLogger::currentFilePath()).size();

    // A file holding text, not a library, gives the second load failure.
    QTemporaryDir dir;
    const QString broken = dir.filePath(QStringLiteral("libbroken.so"));
    QFile f(broken);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("isto não é uma biblioteca");
    f.close();
    PluginHost& host = PluginHost::instance();
    // One missing file and one unloadable file: both loads return false and leave no plug-in
    // loaded.
    EXPECT_FALSE(host.loadPlugin(QStringLiteral("hotplex"), dir.filePath(QStringLiteral("nothing_here")), "HotplexRegisterWithRegistrar"));
    EXPECT_FALSE(host.loadPlugin(QStringLiteral("hotplex"), broken, "HotplexRegisterWithRegistrar"));
    EXPECT_TRUE(host.loadedPlugins().isEmpty());

    DeviceManager& manager = DeviceManager::instance();
    // With no plug-in on the channel, devicesCount throws; failureOf turns that into text.
    EXPECT_TRUE(run(failureOf(manager.devicesCount())).contains(QStringLiteral("nenhum plug-in")));

    // USB discovery then finds nothing and says why.
    SettingsStore::resetInstance();
    PrinterService::resetInstance();
    PrinterService& service = PrinterService::instance();
    // The service's USB query goes through the failing manager; findUsbPrinters yields an empty
    // list instead of throwing.
    service.setConnectedUsbDevicesQuery([&manager] { return manager.connectedDevices(); });
    EXPECT_TRUE(run(service.findUsbPrinters()).isEmpty());
    AppLogger::flush();
    const QString log = QString::fromUtf8(testutil::readFile(AppLogger::currentFilePath()).mid(before));
    // Exactly two not-loaded messages, one per failed loadPlugin call above.
    EXPECT_EQ(log.count(QStringLiteral("Plug-in hotplex não carregado")), 2) << log.toStdString();
    EXPECT_TRUE(log.contains(QStringLiteral("Erro ao enumerar USB via device_manager (Windows)"))) << log.toStdString();
    // Drops the service and its query capturing manager before TearDown resets the manager.
    PrinterService::resetInstance();
}

} // namespace
