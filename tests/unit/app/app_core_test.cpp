// The application core's wiring: the services it hands out are the ones the static
// accessors answer with, a removal made here reaches the cluster node's broadcast, and a
// change another process commits to the settings file moves the node (default printer) or
// reaches the peers (a saved printer gone), without anyone polling the printers.
#include "app/app_core.h"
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
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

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

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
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
        logStart_ = testutil::readFile(AppLogger::currentFilePath()).size();
    }
    void TearDown() override
    {
        core_.reset();
        PrinterService::resetInstance();
    }

    void buildCore()
    {
        AppCore::Options options;
        options.logging = false;
        options.resourceMonitor = false;
        options.processHooks = false;
        options.storePollInterval = std::chrono::milliseconds(50);
        core_ = std::make_unique<AppCore>(options);
        core_->init();
    }
    QString log() const
    {
        AppLogger::flush();
        return QString::fromUtf8(testutil::readFile(AppLogger::currentFilePath()).mid(logStart_));
    }

    std::unique_ptr<AppCore> core_;
    qsizetype logStart_ = 0;
};

} // namespace

TEST_F(AppCoreTest, AccessorsAnswerWithWhatTheRootMadeAndTheHooksGoWithIt)
{
    buildCore();
    EXPECT_EQ(AppCore::instance(), core_.get());
    EXPECT_EQ(&ClusterNode::instance(), &core_->cluster());
    EXPECT_EQ(&core_->printers(), &PrinterService::instance());
    EXPECT_TRUE(PeerCoordinatorSync::instance().hasBroadcastCallback());
    EXPECT_TRUE(core_->storeWatcher().isRunning());

    // A removal made here goes printer service -> removal sync -> the node's broadcast.
    auto& printers = PrinterService::instance();
    ASSERT_TRUE(printers.savePrinter(networkPrinter(QStringLiteral("10.1.1.1:9100"), QStringLiteral("A"))));
    ASSERT_TRUE(printers.removePrinterByAddress(QStringLiteral("10.1.1.1:9100")));
    ASSERT_TRUE(waitUntil([&] { return log().contains("[P2P] Nenhum peer conhecido para broadcast"); })) << log().toStdString();
    EXPECT_TRUE(log().contains("[P2P] Iniciando broadcast de remoção para peers: 10.1.1.1:9100"));

    QPointer<ClusterNode> node(&core_->cluster());
    core_.reset();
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
    ClusterNode& node = core_->cluster();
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
    EXPECT_EQ(core_->clusterDiscovery().printerKey(), QStringLiteral("10.2.2.2:9100"));

    ASSERT_TRUE(printers.clearDefaultPrinter());
    EXPECT_FALSE(second.self().hasPrinter);
    EXPECT_EQ(core_->clusterDiscovery().printerKey(), std::nullopt);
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
    EXPECT_EQ(core_->clusterDiscovery().printerKey(), QStringLiteral("10.3.3.3:9100"));
    EXPECT_EQ(core_->cluster().coordinatorForDefaultPrinter().self().printerKey, QStringLiteral("10.3.3.3:9100"));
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
    QSignalSpy seen(&core_->storeWatcher(), &SettingsWatcher::changed);
    ASSERT_TRUE(printers.savePrinter(networkPrinter(QStringLiteral("10.4.4.4:9100"), QStringLiteral("D"))));
    ASSERT_TRUE(waitUntil([&] { return seen.count() > 0; }));
    QTest::qWait(200);
    EXPECT_EQ(savedChanged.count(), before + 1);
}
