// Requests that name their printer: by address or by name, unknown names refused before
// anything prints, raw printer code sent unchanged after its checks, the answer naming the
// printer that got the bytes, batches going to the named printer's own cluster, and a
// request that keeps its printer while the default printer changes under it.
#include "integration/cluster_api/cluster_server_fixture.h"
#include "integration/printing/printer_simulator.h"

#include "http/web_trust.h"

#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

using ojson = nlohmann::ordered_json;
using clustertest::labelImage;
using clustertest::waitUntil;
using printingtest::PrinterSimulator;

namespace {

const QString kZplName = QStringLiteral("Expedição");
const QString kPplaName = QStringLiteral("Balcão");
const QByteArray kZpl = "^XA^FO50,50^A0N,40,40^FDPedido 123^FS^XZ";

class PrintTargetsTest : public clustertest::ClusterServerTest {
protected:
    void SetUp() override
    {
        ClusterServerTest::SetUp();
        webtrust::resetCaches();
        ASSERT_TRUE(m_zpl.start());
        ASSERT_TRUE(m_ppla.start());
        PrinterService& printers = PrinterService::instance();
        ASSERT_TRUE(printers.savePrinter(printer(kZplName, m_zpl.address(), QStringLiteral("ZPL"))));
        ASSERT_TRUE(printers.savePrinter(printer(kPplaName, m_ppla.address(), QStringLiteral("PPLA"))));
        ASSERT_TRUE(printers.setDefaultPrinter(printer(kZplName, m_zpl.address(), QStringLiteral("ZPL"))));
        startServer();
    }
    void TearDown() override
    {
        ClusterServerTest::TearDown();
        webtrust::resetCaches();
    }
    static PrinterDevice printer(const QString& name, const QString& address, const QString& language)
    {
        PrinterDevice p;
        p.name = name;
        p.address = address;
        p.type = PrinterType::network;
        p.model = QStringLiteral("X");
        p.isThermal = true;
        p.language = language;
        return p;
    }
    static QByteArray withPrinter(const QByteArray& path, const QString& wanted)
    {
        return path + "?printer=" + QUrl::toPercentEncoding(wanted);
    }
    testutil::HttpResult send(const QByteArray& path, const QByteArray& body, const QByteArray& type,
                              clustertest::Headers extra = {})
    {
        extra.append({"Content-Type", type});
        return testutil::httpRequestPumping(clustertest::kServerHost, m_port, "POST", path, extra, body, 60000);
    }
    testutil::HttpResult uploadPng(const QByteArray& path, int width = 400, int height = 200)
    {
        const auto [type, body] = printingtest::multipartFile("bmp_file", "label.png", "image/png", labelImage(width, height, 1, "PNG"));
        return send(path, body, type);
    }
    testutil::HttpResult get(const QByteArray& path, const clustertest::Headers& headers = {})
    {
        return testutil::httpRequestPumping(clustertest::kServerHost, m_port, "GET", path, headers);
    }
    // The jobs of both printers once the queue had time to print anything it was given.
    void settle() { clustertest::pump(600); }

    PrinterSimulator m_zpl;
    PrinterSimulator m_ppla;
};

QByteArray gzipped(const QByteArray& data)
{
    QProcess gzip;
    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-c")});
    gzip.waitForStarted();
    gzip.write(data);
    gzip.closeWriteChannel();
    gzip.waitForFinished();
    return gzip.readAllStandardOutput();
}

ojson parse(const testutil::HttpResult& r)
{
    return ojson::parse(r.body.toStdString());
}

TEST_F(PrintTargetsTest, APrintGoesToThePrinterTheRequestNamesByAddressOrName)
{
    const struct {
        QByteArray path;
        PrinterSimulator* expected;
        QString name;
    } cases[] = {
        {withPrinter("/print/bmp-to-ppla", m_ppla.address()), &m_ppla, kPplaName},
        {withPrinter("/print/bmp-to-ppla", QStringLiteral("BALCÃO")), &m_ppla, kPplaName},
        {withPrinter("/print/bmp-to-zpl", QStringLiteral("expedição")), &m_zpl, kZplName},
        {"/print/bmp-to-zpl", &m_zpl, kZplName},
        {withPrinter("/print/bmp-to-zpl", QString()), &m_zpl, kZplName}, // empty: the default
    };
    int zplJobs = 0;
    int pplaJobs = 0;
    for (const auto& c : cases) {
        const auto r = uploadPng(c.path);
        ASSERT_EQ(r.status, 200) << c.path.toStdString() << r.body.toStdString();
        const ojson answer = parse(r);
        EXPECT_EQ(answer["printer"]["name"], c.name.toStdString()) << c.path.toStdString();
        EXPECT_EQ(answer["printer"]["address"], c.expected->address().toStdString());
        (c.expected == &m_zpl ? zplJobs : pplaJobs) += 1;
        EXPECT_EQ(m_zpl.jobs().size(), zplJobs) << c.path.toStdString();
        EXPECT_EQ(m_ppla.jobs().size(), pplaJobs) << c.path.toStdString();
    }
}

TEST_F(PrintTargetsTest, AnUnknownPrinterIs404OnEveryPrintRouteAndNothingPrints)
{
    const std::string expected =
        R"({"error":"Impressora não encontrada","message":"Nenhuma impressora salva com o endereço ou nome \"Cozinha 2\""})";
    const auto png = labelImage(300, 150, 1, "PNG");
    const auto [multipartType, multipartBody] = printingtest::multipartFile("bmp_file", "l.png", "image/png", png);
    const QByteArray batch = QByteArray::fromStdString(ojson{{"images", {png.toBase64().toStdString()}}}.dump());
    const struct {
        QByteArray route;
        QByteArray body;
        QByteArray type;
    } cases[] = {
        {"/print/bmp-to-zpl", multipartBody, multipartType},
        {"/print/bmp-to-ppla", multipartBody, multipartType},
        {"/print/pdf-to-zpl", printingtest::makeLabelPdf(), "application/pdf"},
        {"/print/multiple/png-to-zpl", batch, "application/json"},
        {"/print/multiple/label-to-printer-code", batch, "application/json"},
        {"/print/raw", kZpl, "text/plain"},
    };
    for (const auto& c : cases) {
        const auto r = send(withPrinter(c.route, QStringLiteral("Cozinha 2")), c.body, c.type);
        EXPECT_EQ(r.status, 404) << c.route.toStdString();
        EXPECT_EQ(r.body.toStdString(), expected) << c.route.toStdString();
    }
    // An address differing only in its port is another printer.
    EXPECT_EQ(send(withPrinter("/print/raw", QStringLiteral("127.0.0.1:1")), kZpl, "text/plain").status, 404);
    settle();
    EXPECT_TRUE(m_zpl.jobs().isEmpty());
    EXPECT_TRUE(m_ppla.jobs().isEmpty());
}

TEST_F(PrintTargetsTest, TheNamedPrintersCalibrationIsUsedNotTheDefaults)
{
    SettingsStore& store = SettingsStore::instance();
    ASSERT_TRUE(store.setString(PrinterService::calibrationLeftKey(m_zpl.address()), QStringLiteral("0")));
    // A second ZPL printer with its own offset: 10 mm right is x = 80 dots at 203 dpi.
    PrinterSimulator other;
    ASSERT_TRUE(other.start());
    ASSERT_TRUE(PrinterService::instance().savePrinter(printer(QStringLiteral("Outra"), other.address(), QStringLiteral("ZPL"))));
    ASSERT_TRUE(store.setString(PrinterService::calibrationLeftKey(other.address()), QStringLiteral("10,0")));

    ASSERT_EQ(uploadPng(withPrinter("/print/bmp-to-zpl", QStringLiteral("Outra"))).status, 200);
    ASSERT_EQ(uploadPng("/print/bmp-to-zpl").status, 200);
    ASSERT_EQ(other.jobs().size(), 1);
    ASSERT_EQ(m_zpl.jobs().size(), 1);
    EXPECT_TRUE(other.jobs()[0].contains("^FO80,0^GFA")) << other.jobs()[0].left(120).toStdString();
    EXPECT_TRUE(m_zpl.jobs()[0].contains("^FO0,0^GFA")) << m_zpl.jobs()[0].left(120).toStdString();
}

// The default printer changes while a print converts: the request keeps the printer it
// started with, for the bytes and for the answer.
TEST_F(PrintTargetsTest, ADefaultChangedDuringARequestDoesNotMoveIt)
{
    bool switched = false;
    bool switchedBeforeSending = false;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (switched)
            return;
        const QString log = appLog();
        if (!log.contains(QStringLiteral("bmp->zpl: iniciando conversão")))
            return;
        switchedBeforeSending = !log.contains(QStringLiteral("enviando para impressão"));
        ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(printer(kPplaName, m_ppla.address(), QStringLiteral("PPLA"))));
        switched = true;
    });
    watcher.start(2);
    // A big picture: its conversion leaves the window in which the default changes.
    const auto r = uploadPng("/print/bmp-to-zpl", 3000, 1500);
    watcher.stop();
    ASSERT_TRUE(switched);
    ASSERT_TRUE(switchedBeforeSending) << "the default must change while the request converts";
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(parse(r)["printer"]["address"], m_zpl.address().toStdString());
    EXPECT_EQ(m_zpl.jobs().size(), 1);
    EXPECT_TRUE(m_ppla.jobs().isEmpty());
    // The next request follows the new default.
    ASSERT_EQ(uploadPng("/print/bmp-to-zpl").status, 200);
    EXPECT_EQ(m_ppla.jobs().size(), 1);
}

TEST_F(PrintTargetsTest, ABatchForANamedPrinterGoesToThatPrintersCluster)
{
    const std::string png = labelImage(400, 200, 1, "PNG").toBase64().toStdString();
    const auto r = send(withPrinter("/print/multiple/label-to-printer-code", kPplaName), QByteArray::fromStdString(ojson{{"images", {png, png}}}.dump()),
                        "application/json");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const auto p = send(withPrinter("/print/multiple/png-to-zpl", m_ppla.address()), QByteArray::fromStdString(ojson{{"images", {png}}}.dump()),
                        "application/json");
    ASSERT_EQ(p.status, 200) << p.body.toStdString();
    EXPECT_EQ(parse(p)["printer"]["address"], m_ppla.address().toStdString());
    EXPECT_EQ(parse(p)["protocol"], "ppla");
    ASSERT_TRUE(waitUntil([&] { return m_ppla.jobs().size() >= 3; }, 30000)) << m_ppla.jobs().size();
    settle();
    EXPECT_EQ(m_ppla.jobs().size(), 3);
    for (const QByteArray& job : m_ppla.jobs())
        EXPECT_TRUE(job.startsWith("\x02n")) << "PPLA for the PPLA printer";
    EXPECT_TRUE(m_zpl.jobs().isEmpty());
    const Coordinator* named = m_server->clusterNode().coordinator(m_ppla.address());
    ASSERT_NE(named, nullptr);
    EXPECT_TRUE(named->self().hasPrinter);
    EXPECT_EQ(named->queue().processed().size(), 3);
    EXPECT_EQ(m_server->clusterNode().coordinator(m_zpl.address()), nullptr) << "the default's cluster was not used";
}

TEST_F(PrintTargetsTest, RawPrinterCodeArrivesUnchangedAndTheAnswerNamesThePrinter)
{
    // Everything a carrier's label may hold: UTF-8 text, a binary graphic, CR LF.
    QByteArray label = "^XA^CI28^FO20,20^A0N,30,30^FDSão Paulo → Ação^FS\r\n^FO20,80^GFA,4,4,1,\x01\xff\x00\x80^FS^XZ";
    const auto r = send(withPrinter("/print/raw", kZplName), label, "text/plain; charset=utf-8");
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    EXPECT_EQ(r.body.toStdString(),
              ojson({{"success", true},
                     {"message", "Dados enviados para a impressora"},
                     {"bytes", label.size()},
                     {"printer", {{"name", kZplName.toStdString()}, {"address", m_zpl.address().toStdString()}, {"type", "PrinterType.network"}, {"language", "ZPL"}}}})
                  .dump());
    ASSERT_EQ(m_zpl.jobs().size(), 1);
    EXPECT_EQ(m_zpl.jobs()[0], label);

    // PPLA to the PPLA printer, gzip-compressed on the way.
    const QByteArray ppla = "\x02n\r\n\x02L\r\nD11\r\n121100000500050Pedido\r\nE\r\n";
    const auto zipped = send(withPrinter("/print/raw", m_ppla.address()), gzipped(ppla), "application/octet-stream",
                             {{"Content-Encoding", "gzip"}});
    ASSERT_EQ(zipped.status, 200) << zipped.body.toStdString();
    ASSERT_EQ(m_ppla.jobs().size(), 1);
    EXPECT_EQ(m_ppla.jobs()[0], ppla);
}

TEST_F(PrintTargetsTest, RawRefusalsPrintNothing)
{
    const struct {
        QByteArray path;
        QByteArray body;
        int status;
        const char* error;
    } cases[] = {
        {withPrinter("/print/raw", kPplaName), kZpl, 409, "Linguagem incompatível"},
        {"/print/raw", "N\nA50,50,0,3,1,1,N,\"x\"\nP1\n", 409, "Linguagem incompatível"},
        {"/print/raw", "\x02n\r\n\x02L\r\nE\r\n", 409, "Linguagem incompatível"},
        {"/print/raw", kZpl + "^XA^ND2,P,10.0.0.9,255.0.0.0,10.0.0.1^XZ", 403, "Comando de configuração recusado"},
        {"/print/raw", kZpl + "\r\n~JR", 403, "Comando de configuração recusado"},
        {"/print/raw", "! U1 setvar \"ip.addr\" \"10.0.0.9\"\r\n" + kZpl, 403, "Comando de configuração recusado"},
        {"/print/raw", "", 400, "Nenhum dado fornecido"},
    };
    for (const auto& c : cases) {
        const auto r = send(c.path, c.body, "text/plain");
        EXPECT_EQ(r.status, c.status) << c.body.toStdString() << r.body.toStdString();
        EXPECT_EQ(parse(r)["error"], c.error) << c.body.toStdString();
    }
    const ojson language = parse(send(withPrinter("/print/raw", kPplaName), kZpl, "text/plain"));
    EXPECT_EQ(language["message"], "Os dados enviados são ZPL, mas a impressora \"Balcão\" usa PPLA");
    const ojson config = parse(send("/print/raw", "^XA^NS,,10.0.0.5^XZ", "text/plain"));
    EXPECT_EQ(config["command"], "^NS");
    EXPECT_EQ(send("/print/raw", QByteArray(16 * 1024 * 1024 + 1, 'A'), "application/octet-stream").status, 413);
    settle();
    EXPECT_TRUE(m_zpl.jobs().isEmpty());
    EXPECT_TRUE(m_ppla.jobs().isEmpty());

    // The operator may allow configuration commands.
    ASSERT_TRUE(SettingsStore::instance().setBool(QStringLiteral("raw_allow_printer_config"), true));
    const QByteArray network = "^XA^NS,,10.0.0.5^XZ";
    EXPECT_EQ(send("/print/raw", network, "text/plain").status, 200);
    ASSERT_EQ(m_zpl.jobs().size(), 1);
    EXPECT_EQ(m_zpl.jobs()[0], network);
}

TEST_F(PrintTargetsTest, ATransportFailureIsA502NeverASuccess)
{
    const QString address = m_ppla.address();
    m_ppla.stop();
    const auto r = send(withPrinter("/print/raw", kPplaName), "\x02n\r\n\x02L\r\nE\r\n", "text/plain");
    EXPECT_EQ(r.status, 502) << r.body.toStdString();
    const ojson answer = parse(r);
    EXPECT_EQ(answer["error"], "Falha na impressão");
    EXPECT_TRUE(QString::fromStdString(answer["message"].get<std::string>()).startsWith(address)) << answer.dump();
}

TEST_F(PrintTargetsTest, PrintersListsTheSavedPrintersWithTheDefaultMarked)
{
    const auto r = get("/printers");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.toStdString(),
              ojson({{"defaultPrinter", m_zpl.address().toStdString()},
                     {"printers",
                      {{{"name", kZplName.toStdString()}, {"address", m_zpl.address().toStdString()}, {"type", "network"}, {"language", "ZPL"},
                        {"brand", nullptr}, {"model", "X"}, {"isDefault", true}},
                       {{"name", kPplaName.toStdString()}, {"address", m_ppla.address().toStdString()}, {"type", "network"}, {"language", "PPLA"},
                        {"brand", nullptr}, {"model", "X"}, {"isDefault", false}}}}})
                  .dump());

    // The same trust rules as the other printer routes: with a list of origins, a page not on
    // it gets nothing, neither the list nor a raw print.
    ASSERT_TRUE(SettingsStore::instance().setString(QStringLiteral("trusted_origins"), QStringLiteral("https://loja.example")));
    webtrust::resetCaches();
    EXPECT_EQ(get("/printers", {{"Origin", "https://outra.example"}}).status, 403);
    EXPECT_EQ(send("/print/raw", kZpl, "text/plain", {{"Origin", "https://outra.example"}}).status, 403);
    const auto trusted = get("/printers", {{"Origin", "https://loja.example"}});
    EXPECT_EQ(trusted.status, 200);
    EXPECT_EQ(trusted.header("Access-Control-Allow-Origin"), "https://loja.example");
    settle();
    EXPECT_TRUE(m_zpl.jobs().isEmpty());
}

} // namespace
