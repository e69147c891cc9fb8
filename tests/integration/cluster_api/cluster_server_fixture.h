#pragma once

// The in-process API server the cluster route tests talk to over real sockets, on a fresh
// settings store and cluster node, with the application and error logs read from where
// each test began.

#include "cluster_test_support.h"

#include "app/app_core.h"
#include "cluster/cluster_clock.h"
#include "cluster/cluster_node.h"
#include "http/http_api_server.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "support/test_util.h"
#include "unit/printing/printing_test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace clustertest {

inline const QString kServerHost = QStringLiteral("127.0.0.1");
// The default printer's address when a test does not name one.
inline const QString kDefaultAddress = QStringLiteral("10.9.8.7:9100");

using Headers = QList<QPair<QByteArray, QByteArray>>;

using printingtest::networkPrinter;

// A root of the test's own: the services and their wiring, without the process-level hooks
// and log configuration the test runner owns.
inline AppCore::Options testRootOptions()
{
    AppCore::Options options;
    options.logging = false;
    options.resourceMonitor = false;
    options.processHooks = false;
    return options;
}

class ClusterServerTest : public ::testing::Test {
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
        ErrorLogger::initFileLogging();
        AppLogger::flush();
        ErrorLogger::flush();
        m_appStart = testutil::readFile(AppLogger::currentFilePath()).size();
        m_errorStart = testutil::readFile(ErrorLogger::currentFilePath()).size();
    }
    void TearDown() override
    {
        if (m_server)
            run(m_server->stop());
        m_server.reset();
        ClusterNode::resetInstance();
    }

    // The server on a free port; its cluster node runs on `clock` when one is given.
    void startServer(ClusterClock* clock = nullptr)
    {
        m_server = std::make_unique<HttpApiServer>();
        if (clock)
            m_server->clusterNode().setClock(*clock);
        run(m_server->start(freePort()));
        m_port = quint16(m_server->port());
    }
    void setDefault(const QString& address = kDefaultAddress)
    {
        ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(networkPrinter(address)));
    }

    testutil::HttpResult post(const QByteArray& path, const QByteArray& body, Headers headers = {})
    {
        headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
        return testutil::httpRequestPumping(kServerHost, m_port, "POST", path, headers, body);
    }
    testutil::HttpResult hello(const nlohmann::ordered_json& body, const Headers& headers = {})
    {
        return post("/cluster/hello", QByteArray::fromStdString(body.dump()), headers);
    }
    QString appLog() const
    {
        AppLogger::flush();
        return QString::fromUtf8(testutil::readFile(AppLogger::currentFilePath()).mid(m_appStart));
    }
    QString errorLog() const
    {
        ErrorLogger::flush();
        return QString::fromUtf8(testutil::readFile(ErrorLogger::currentFilePath()).mid(m_errorStart));
    }

    std::unique_ptr<HttpApiServer> m_server;
    quint16 m_port = 0;
    qsizetype m_appStart = 0;
    qsizetype m_errorStart = 0;
};

} // namespace clustertest
