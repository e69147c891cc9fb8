// The application core's wiring: the services it hands out are the ones the static
// accessors answer with, a removal made here reaches the cluster node's broadcast, and a
// change another process commits to the settings file moves the node (default printer) or
// reaches the peers (a saved printer gone), without anyone polling the printers.
#include "app/app_core.h"
#include "brevindo/method_channel.h"
#include "devices/device_manager.h"
#include "devices/plugin_host.h"
#include "ui/app_context.h"
#include "ui/app_window.h"
#include "ui/home_controller.h"
#include "ui/route_label.h"
#include "cluster/cluster_node.h"
#include "cluster/peer_coordinator_sync.h"
#include "logging/app_logger.h"
#include "mdns/mdns_coordinator_service.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "settings/settings_watcher.h"
#include "support/test_util.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <memory>

namespace {

PrinterDevice networkPrinter(const QString& address, const QString& name)
{
    PrinterDevice p;
    p.name = name;
    p.address = address;
    p.type = PrinterType::network;
    p.model = QStringLiteral("ZT230");
    p.isThermal = true;
    p.language = QStringLiteral("ZPL");
    return p;
}

// A USB plug-in written against the C interface, registered as "hotplex": one label
// printer and a mouse attached, events sent on demand.
std::unique_ptr<bvplugin::MethodChannel> g_pluginChannel;

void registerFakeHotplex(BvRegistrar* registrar)
{
    const BvHostApi* api = registrar->api;
    g_pluginChannel = std::make_unique<bvplugin::MethodChannel>(api, api->registrar_get_messenger(registrar), "device_manager");
    g_pluginChannel->setMethodCallHandler([](const bvplugin::MethodCall& call, bvplugin::MethodResult& result) {
        using bvplugin::Value;
        if (call.method == "get_connected_devices")
            result.success(Value::ofList({Value::ofMap({{"vendorId", Value::ofInt32(2655)},
                                                        {"productId", Value::ofInt32(356)},
                                                        {"deviceClass", Value::ofInt32(7)},
                                                        {"deviceName", Value::ofString("ZD220")}}),
                                          Value::ofMap({{"vendorId", Value::ofInt32(1133)},
                                                        {"productId", Value::ofInt32(49271)},
                                                        {"deviceClass", Value::ofInt32(3)},
                                                        {"deviceName", Value::ofString("Mouse")}})}));
    });
    static int plugin = 0;
    api->registrar_add_plugin(registrar, &plugin, [](void*) { g_pluginChannel.reset(); });
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    return testutil::pumpUntil(done, timeoutMs);
}

class AppCoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        PrinterService::resetInstance();
        ClusterNode::resetInstance();
        AppLogger::minFileLevel = AppLogLevel::debug;
        if (!AppLogger::fileEnabled())
            AppLogger::initFileLogging();
        AppLogger::flush();
        m_logStart = testutil::readFile(AppLogger::currentFilePath()).size();
    }
    void TearDown() override
    {
        m_core.reset();
        PrinterService::resetInstance();
        DeviceManager::resetInstance();
        PluginHost::resetInstance();
    }

    void buildCore()
    {
        AppCore::Options options;
        options.logging = false;
        options.resourceMonitor = false;
        options.processHooks = false;
        options.storePollInterval = std::chrono::milliseconds(50);
        options.devicePlugin = false;
        m_core = std::make_unique<AppCore>(options);
        m_core->init();
    }
    QString log() const
    {
        AppLogger::flush();
        return QString::fromUtf8(testutil::readFile(AppLogger::currentFilePath()).mid(m_logStart));
    }

    std::unique_ptr<AppCore> m_core;
    qsizetype m_logStart = 0;
};

} // namespace

TEST_F(AppCoreTest, AccessorsAnswerWithWhatTheRootMadeAndTheHooksGoWithIt)
{
    buildCore();
    EXPECT_EQ(AppCore::instance(), m_core.get());
    EXPECT_EQ(&ClusterNode::instance(), &m_core->cluster());
    EXPECT_EQ(&m_core->printers(), &PrinterService::instance());
    EXPECT_TRUE(PeerCoordinatorSync::instance().hasBroadcastCallback());
    EXPECT_TRUE(m_core->storeWatcher().isRunning());

    // A removal made here goes printer service -> removal sync -> the node's broadcast.
    auto& printers = PrinterService::instance();
    ASSERT_TRUE(printers.savePrinter(networkPrinter(QStringLiteral("10.1.1.1:9100"), QStringLiteral("A"))));
    ASSERT_TRUE(printers.removePrinterByAddress(QStringLiteral("10.1.1.1:9100")));
    ASSERT_TRUE(waitUntil([&] { return log().contains("[P2P] Nenhum peer conhecido para broadcast"); })) << log().toStdString();
    EXPECT_TRUE(log().contains("[P2P] Iniciando broadcast de remoção para peers: 10.1.1.1:9100"));

    QPointer<ClusterNode> node(&m_core->cluster());
    m_core.reset();
    EXPECT_EQ(AppCore::instance(), nullptr);
    EXPECT_TRUE(node.isNull()) << "the node lives as long as its root";
    EXPECT_FALSE(PeerCoordinatorSync::instance().hasBroadcastCallback());
    ClusterNode::resetInstance();
}

TEST_F(AppCoreTest, DefaultPrinterChangeMovesTheNodeToTheNewCluster)
{
    auto& printers = PrinterService::instance();
    ASSERT_TRUE(printers.setDefaultPrinter(networkPrinter(QStringLiteral("10.1.1.1:9100"), QStringLiteral("A"))));
    buildCore();
    ClusterNode& node = m_core->cluster();
    const Coordinator& first = node.coordinatorForDefaultPrinter();
    EXPECT_TRUE(first.self().hasPrinter);
    // A peer of the other printer's cluster was heard before this node moved there.
    NodeSnapshot peer;
    peer.nodeId = QStringLiteral("host-peer");
    peer.printerKey = QStringLiteral("10.2.2.2:9100");
    peer.hasPrinter = true;
    peer.lastSeen = node.clock().now();
    const Coordinator& second = node.registerHello(peer, nlohmann::ordered_json::object());
    EXPECT_FALSE(second.self().hasPrinter);

    ASSERT_TRUE(printers.setDefaultPrinter(networkPrinter(QStringLiteral("10.2.2.2:9100"), QStringLiteral("B"))));
    EXPECT_FALSE(first.self().hasPrinter) << "the old cluster lost the printer";
    EXPECT_TRUE(second.self().hasPrinter) << "the new cluster has it, although its coordinator existed before";
    EXPECT_EQ(&node.coordinatorForDefaultPrinter(), &second);
    EXPECT_EQ(m_core->clusterDiscovery().printerKey(), QStringLiteral("10.2.2.2:9100"));

    ASSERT_TRUE(printers.clearDefaultPrinter());
    EXPECT_FALSE(second.self().hasPrinter);
    EXPECT_EQ(m_core->clusterDiscovery().printerKey(), std::nullopt);
}

TEST_F(AppCoreTest, UsbDeviceChosenAsPrinterMovesTheNodeToItsCluster)
{
    auto& printers = PrinterService::instance();
    ASSERT_TRUE(printers.setDefaultPrinter(networkPrinter(QStringLiteral("10.1.1.1:9100"), QStringLiteral("A"))));
    buildCore();
    const Coordinator& before = m_core->cluster().coordinatorForDefaultPrinter();

    PrinterDevice usb;
    usb.name = QStringLiteral("Zebra ZD220");
    usb.address = QStringLiteral("usb://2655:356");
    usb.type = PrinterType::usb;
    usb.model = QStringLiteral("ZD220");
    usb.deviceDetails = QVariantMap{{"vendorId", 2655}, {"productId", 356}, {"deviceClass", 7}};
    ASSERT_TRUE(QCoro::waitFor(printers.setUsbDeviceAsPrinter(usb)));
    EXPECT_EQ(m_core->clusterDiscovery().printerKey(), QStringLiteral("usb://2655:356")) << "the announced printer key follows";
    EXPECT_EQ(m_core->cluster().coordinatorForDefaultPrinter().self().printerKey, QStringLiteral("usb://2655:356"));
    EXPECT_TRUE(m_core->cluster().coordinatorForDefaultPrinter().self().hasPrinter);
    EXPECT_FALSE(before.self().hasPrinter) << "the network printer's cluster lost the printer";
}

TEST_F(AppCoreTest, ChangesCommittedByAnotherProcessReachTheRunningNode)
{
    auto& printers = PrinterService::instance();
    ASSERT_TRUE(printers.setDefaultPrinter(networkPrinter(QStringLiteral("10.1.1.1:9100"), QStringLiteral("A"))));
    ASSERT_TRUE(printers.savePrinter(networkPrinter(QStringLiteral("10.1.1.1:9100"), QStringLiteral("A"))));
    ASSERT_TRUE(printers.savePrinter(networkPrinter(QStringLiteral("10.3.3.3:9100"), QStringLiteral("C"))));
    buildCore();
    QSignalSpy defaultChanged(&printers, &PrinterService::defaultPrinterChanged);
    QSignalSpy savedChanged(&printers, &PrinterService::savedPrintersChanged);

    // A second connection to the same file stands for the command line, which writes the
    // same texts as the printer service.
    SettingsStore other(SettingsStore::instance().path());
    ASSERT_TRUE(other.setString(QStringLiteral("default_printer"),
                                QString::fromStdString(networkPrinter(QStringLiteral("10.3.3.3:9100"), QStringLiteral("C")).toJson(false).dump())));
    ASSERT_TRUE(waitUntil([&] { return defaultChanged.count() > 0; })) << "the watcher did not notice the new default";
    EXPECT_EQ(printers.defaultPrinter()->address, QStringLiteral("10.3.3.3:9100"));
    EXPECT_EQ(m_core->clusterDiscovery().printerKey(), QStringLiteral("10.3.3.3:9100"));
    EXPECT_EQ(m_core->cluster().coordinatorForDefaultPrinter().self().printerKey, QStringLiteral("10.3.3.3:9100"));
    EXPECT_EQ(savedChanged.count(), 0) << "the saved printers did not change";

    nlohmann::ordered_json remaining = nlohmann::ordered_json::array();
    remaining.push_back(networkPrinter(QStringLiteral("10.3.3.3:9100"), QStringLiteral("C")).toJson(true));
    ASSERT_TRUE(other.setString(QStringLiteral("saved_printers"), QString::fromStdString(remaining.dump())));
    ASSERT_TRUE(waitUntil([&] { return savedChanged.count() > 0; })) << "the watcher did not notice the removal";
    EXPECT_EQ(printers.getAllSavedPrinters().size(), 1);
    ASSERT_TRUE(waitUntil([&] { return log().contains("[P2P] Iniciando broadcast de remoção para peers: 10.1.1.1:9100"); }))
        << log().toStdString();
    EXPECT_TRUE(log().contains("Impressora removida por outro processo: 10.1.1.1:9100"));

    // The watcher sees this process's own writes too; reloading them changes nothing, so
    // each change is announced once.
    const int before = savedChanged.count();
    QSignalSpy seen(&m_core->storeWatcher(), &SettingsWatcher::changed);
    ASSERT_TRUE(printers.savePrinter(networkPrinter(QStringLiteral("10.4.4.4:9100"), QStringLiteral("D"))));
    ASSERT_TRUE(waitUntil([&] { return seen.count() > 0; }));
    QTest::qWait(200);
    EXPECT_EQ(savedChanged.count(), before + 1);
}

TEST_F(AppCoreTest, DeviceManagerIsTheRootsOneAndEachDistinctEventIsLoggedAndShown)
{
    ASSERT_TRUE(PluginHost::instance().registerPlugin(QStringLiteral("hotplex"), &registerFakeHotplex));
    // A client made earlier (as a command does) gives way to the root's.
    QPointer<DeviceManager> early(&DeviceManager::instance());
    buildCore();
    EXPECT_TRUE(early.isNull());
    DeviceManager& devices = m_core->devices();
    EXPECT_EQ(&DeviceManager::instance(), &devices);

    // The printer service asks the root's client which USB devices are attached.
    const QList<PrinterDevice> found = QCoro::waitFor(PrinterService::instance().findUsbPrinters());
    ASSERT_EQ(found.size(), 1) << log().toStdString();
    EXPECT_EQ(found[0].address, QStringLiteral("usb://2655:356"));
    EXPECT_EQ(found[0].name, QStringLiteral("Impressora USB (ZD220)"));

    // The screens reach the same object through the context.
    HomeController home;
    ResourceRouteObserver routes;
    AppContext context(&home, &routes);
    registerBrevindoQmlTypes();
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQml\nimport Brevindo\n"
                      "QtObject {\n"
                      "  property var devices: AppContext.devices\n"
                      "  property string last: AppContext.devices.lastEventType\n"
                      "  property int notices: 0\n"
                      "  property Connections watch: Connections { target: AppContext.devices; function onChanged() { notices++ } }\n"
                      "}\n",
                      QUrl(QStringLiteral("qrc:/test/devices.qml")));
    std::unique_ptr<QObject> screen(component.create());
    ASSERT_TRUE(screen) << component.errorString().toStdString();
    EXPECT_EQ(screen->property("devices").value<QObject*>(), &devices);
    EXPECT_EQ(screen->property("last").toString(), QString());

    // A burst of equal notices (one per interface of the device) is one arrival.
    QSignalSpy snackBars(&Shell::instance(), &Shell::snackBar);
    for (const char* method : {"device_added", "device_added", "device_added", "device_removed", "device_removed"})
        g_pluginChannel->invokeMethod(method, bvplugin::Value::ofInt32(5));
    ASSERT_TRUE(waitUntil([&] { return snackBars.count() >= 2; }));
    QTest::qWait(100);
    ASSERT_EQ(snackBars.count(), 2);
    EXPECT_EQ(snackBars[0][0].toString(), QStringLiteral("Novo dispositivo detectado!"));
    EXPECT_EQ(snackBars[1][0].toString(), QStringLiteral("Dispositivo removido!"));
    EXPECT_EQ(screen->property("notices").toInt(), 2);
    EXPECT_EQ(screen->property("last").toString(), QStringLiteral("remove"));
    EXPECT_EQ(devices.lastDeviceType(), 5);
    EXPECT_EQ(log().count(QStringLiteral("DeviceManager: dispositivo conectado")), 1) << log().toStdString();
    EXPECT_EQ(log().count(QStringLiteral("DeviceManager: dispositivo desconectado")), 1);

    // Without its root the service's USB question fails like an unanswered plug-in.
    screen.reset();
    m_core.reset();
    EXPECT_TRUE(QCoro::waitFor(PrinterService::instance().findUsbPrinters()).isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("Erro ao enumerar USB via device_manager")));
}
