// Network printing and network printer set-up against the printer simulator, a real child
// process on a real socket.
#include "printer_simulator.h"

#include "catalog/printer_brand_service.h"
#include "logging/app_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

using printingtest::PrinterSimulator;

namespace {

// The fixture gives each test a fresh settings store and printer service, and records where the
// log file ended so that log() only returns lines written during the test.
class NetworkTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The singletons are reset before the store is cleared, so nothing from an earlier test,
        // such as a default printer or a stall timeout, survives into this one.
        SettingsStore::resetInstance();
        SettingsStore::instance().clear();
        PrinterService::resetInstance();
        // Lowering the file threshold to debug lets messages of every level down to debug reach
        // the file that log() reads.
        AppLogger::minFileLevel = AppLogLevel::debug;
        if (!AppLogger::fileEnabled())
            AppLogger::initFileLogging();
        AppLogger::flush();
        // The size is taken after a flush, so output buffered by earlier tests counts as before
        // this test and is skipped by log().
        m_logStart = testutil::readFile(AppLogger::currentFilePath()).size();
    }
    PrinterService& service() { return PrinterService::instance(); }
    // This registers a thermal network printer at the given host:port as the default. A failed
    // ASSERT_TRUE only returns from this helper, so the calling test goes on running.
    void makeDefault(const QString& address)
    {
        PrinterDevice p;
        p.name = QStringLiteral("Zebra ZT230");
        p.address = address;
        p.type = PrinterType::network;
        p.model = QStringLiteral("ZT230");
        p.isThermal = true;
        ASSERT_TRUE(service().setDefaultPrinter(p));
    }
    // This blocks until the printData coroutine finishes and returns its success flag.
    bool print(const QByteArray& job) { return QCoro::waitFor(service().printData(job)); }
    QString log() const
    {
        // The flush makes the file hold everything logged so far. mid(m_logStart) then drops the
        // bytes written before SetUp.
        AppLogger::flush();
        return QString::fromUtf8(testutil::readFile(AppLogger::currentFilePath()).mid(m_logStart));
    }
    // This wraps `size` filler bytes in a ZPL graphic field. The prefix is 14 bytes and the suffix
    // is 6, so bigJob(100) is 120 bytes.
    static QByteArray bigJob(qsizetype size)
    {
        QByteArray job(size, 'F');
        job.prepend("^XA^FO0,0^GFA,");
        job.append("^FS^XZ");
        return job;
    }

    // This is a byte offset into the current log file, set in SetUp.
    qsizetype m_logStart = 0;
};

} // namespace

// The 2 MiB job is compared byte for byte with what the simulator recorded, so the whole job must
// arrive in one connection.
TEST_F(NetworkTransportTest, WholeJobArrivesUnchangedOnTheAddressPort)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    makeDefault(sim.address());
    QByteArray job = bigJob(2 * 1024 * 1024);
    // Offsets 100 and 101 lie inside the filler, after the 14-byte prefix, so the job stays well
    // formed while carrying a NUL and a 0xFF byte.
    job[100] = '\0'; // bytes pass through untouched, NULs included
    job[101] = static_cast<char>(0xFF);
    ASSERT_TRUE(print(job));
    ASSERT_TRUE(sim.waitForJobs(1));
    EXPECT_EQ(sim.jobs().first(), job);
    // The success line must name the address that was printed to.
    EXPECT_TRUE(log().contains(QStringLiteral("Impressão de rede realizada com sucesso para ") + sim.address()));

    // Each print is its own connection and its own job.
    ASSERT_TRUE(print(QByteArrayLiteral("^XA^XZ")));
    // waitForJobs counts every recorded job, so 2 here means the first job plus this one.
    ASSERT_TRUE(sim.waitForJobs(2));
    EXPECT_EQ(sim.jobs().at(1), QByteArrayLiteral("^XA^XZ"));
}

// Every case must make printData return false and log the socket error line, whichever way the
// simulator fails.
TEST_F(NetworkTransportTest, PrinterThatCannotTakeTheJobFails)
{
    struct Case {
        const char* mode;
        QStringList extra;
        qsizetype size;
    };
    // hang: accepts and never reads; close-early: reads a little and resets; refuse: no connection at all.
    const Case cases[] = {
        {"refuse", {}, 100},
        {"hang", {}, 64 * 1024 * 1024},
        {"close-early", {QStringLiteral("--close-after"), QStringLiteral("1024")}, 64 * 1024 * 1024},
        // A job small enough to leave this machine whole before the printer resets: the
        // printer still threw most of it away.
        {"close-early", {QStringLiteral("--close-after"), QStringLiteral("16")}, 100 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // SetUp runs again for each case, so every case gets its own service, its own stall
        // timeout and its own log offset, and one case's log lines cannot satisfy the next.
        SetUp();
        PrinterSimulator sim;
        ASSERT_TRUE(sim.start(QString::fromLatin1(c.mode), 0, c.extra));
        makeDefault(sim.address());
        // The 1.5 s stall timeout is set after makeDefault on the fresh service, so it applies to
        // this case's print.
        service().setNetworkStallTimeout(std::chrono::milliseconds(1500));
        EXPECT_FALSE(print(bigJob(c.size)));
        // On failure the log is printed, to show which error was logged instead.
        EXPECT_TRUE(log().contains(QStringLiteral("Erro de socket ao imprimir via rede"))) << log().toStdString();
    }
}

// The port text holds letters, not digits. The failure must be logged as a general error, not a
// socket error.
TEST_F(NetworkTransportTest, PortThatIsNotANumberIsAGeneralFailure)
{
    makeDefault(QStringLiteral("127.0.0.1:91OO"));
    EXPECT_FALSE(print(QByteArrayLiteral("^XA^XZ")));
    EXPECT_TRUE(log().contains(QStringLiteral("Erro geral ao imprimir via rede")));
}

// A connection test only connects. It then fails once the simulator on the same port stops
// accepting.
TEST_F(NetworkTransportTest, ConnectionTestFollowsTheSimulator)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    PrinterDevice p;
    p.name = QStringLiteral("Balcão");
    p.address = sim.address();
    p.type = PrinterType::network;
    EXPECT_TRUE(QCoro::waitFor(service().testPrinterConnection(p)));
    EXPECT_TRUE(sim.jobs().isEmpty()) << "a connection test sends nothing";

    // sim.port() is read before start(), which calls stop() and then launches a refusing simulator
    // bound to that same port.
    ASSERT_TRUE(sim.start(QStringLiteral("refuse"), sim.port()));
    EXPECT_FALSE(QCoro::waitFor(service().testPrinterConnection(p)));
    EXPECT_TRUE(log().contains(QStringLiteral("Erro de socket com impressora Balcão: ")));
}

TEST_F(NetworkTransportTest, CreateNetworkPrinterChecksReachabilityAndSavesTheRecord)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start());
    // The host and port are passed apart, and the record's address must come back as host:port,
    // the same text as sim.address().
    const PrinterDevice added = QCoro::waitFor(service().createNetworkPrinter(QStringLiteral("127.0.0.1"), QStringLiteral("Zebra"),
                                                                             QStringLiteral("ZT230"), QStringLiteral("Expedição"), sim.port()));
    EXPECT_EQ(added.name, QStringLiteral("Expedição"));
    EXPECT_EQ(added.address, sim.address());
    EXPECT_EQ(added.type, PrinterType::network);
    EXPECT_EQ(added.model, QStringLiteral("ZT230"));
    EXPECT_EQ(added.brand, QStringLiteral("Zebra"));
    EXPECT_EQ(added.isThermal, true);
    EXPECT_FALSE(added.language.has_value());
    EXPECT_FALSE(added.deviceDetails.has_value());

    // Brand and model absent: the catalog is searched by the name alone.
    const PrinterDevice byName = QCoro::waitFor(
        service().createNetworkPrinter(QStringLiteral("127.0.0.1"), std::nullopt, std::nullopt, QStringLiteral("Argox do estoque"), sim.port()));
    // With no brand or model given, both are taken from the catalog entry matched by the name.
    EXPECT_EQ(byName.brand, QStringLiteral("Argox"));
    EXPECT_EQ(byName.model, QStringLiteral("OS-214 Plus"));
    // Unknown to the catalog: the generic model, no brand.
    const PrinterDevice unknown = QCoro::waitFor(
        service().createNetworkPrinter(QStringLiteral("127.0.0.1"), std::nullopt, std::nullopt, QStringLiteral("Etiquetas"), sim.port()));
    EXPECT_EQ(unknown.model, QStringLiteral("Impressora de Rede"));
    EXPECT_FALSE(unknown.brand.has_value());

    // Same address three times: three records, in the store too.
    PrinterService::resetInstance();
    service().initialize();
    const auto saved = service().getManualNetworkPrinters();
    ASSERT_EQ(saved.size(), 3);
    for (const auto& p : saved)
        EXPECT_EQ(p.address, sim.address());
}

TEST_F(NetworkTransportTest, CreateNetworkPrinterThatCannotBeReachedThrowsTheOperatorMessage)
{
    PrinterSimulator sim;
    ASSERT_TRUE(sim.start(QStringLiteral("refuse")));
    // QCoro::waitFor does not carry exceptions out, so the error is caught inside.
    const QString error = QCoro::waitFor([](PrinterService& s, quint16 port) -> QCoro::Task<QString> {
        try {
            co_await s.createNetworkPrinter(QStringLiteral("127.0.0.1"), std::nullopt, std::nullopt, QStringLiteral("X"), port);
        } catch (const std::runtime_error& e) {
            co_return QString::fromUtf8(e.what());
        }
        // If nothing is thrown the result is an empty string, so the EXPECT_EQ below fails and
        // shows it.
        co_return QString();
    }(service(), sim.port()));
    {
        EXPECT_EQ(error,
                  QStringLiteral("Não foi possível conectar à impressora em 127.0.0.1:%1.\n\nVerifique se:\n- A impressora está ligada;\n"
                                 "- O cabo de rede está conectado corretamente;\n- O endereço IP e a porta informados estão corretos.\n\n"
                                 "Para mais informações, consulte o manual de configuração da impressora.")
                      .arg(sim.port()));
    }
    // A failed create saves no record.
    EXPECT_TRUE(service().getManualNetworkPrinters().isEmpty());
    EXPECT_TRUE(log().contains(QStringLiteral("Erro ao criar impressora de rede 127.0.0.1:%1").arg(sim.port())));
}
