// Batch printing over real HTTP: the label and PNG batch routes convert every page, hand the
// pages to the cluster in order, and the leader's queue prints them on the printer
// simulator (a real child process on a real socket).
#include "cluster_server_fixture.h"

#include "integration/printing/printer_simulator.h"

#include "cluster/manual_cluster_clock.h"
#include "conversion/api_service.h"
#include "cluster/cluster_node.h"
#include "http/http_api_server.h"
#include "logging/app_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "support/json_keys.h"
#include "support/test_util.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using ojson = nlohmann::ordered_json;
using testutil::keysOf;
using clustertest::labelImage;
using clustertest::waitUntil;
using printingtest::PrinterSimulator;

namespace {

using namespace std::chrono_literals;

const QString kHost = QStringLiteral("127.0.0.1");

// Encodes raw image bytes as standard base64 text for the JSON request bodies.
std::string b64(const QByteArray& bytes)
{
    return bytes.toBase64().toStdString();
}

// Adds a printer simulator and a temporary working directory to the cluster server fixture. m_api
// recomputes, outside the server, the bytes each route should send, and the tests compare the
// simulator's received jobs against them.
class BatchRoutesTest : public clustertest::ClusterServerTest {
protected:
    void SetUp() override
    {
        ClusterServerTest::SetUp();
        // The simulator must be running before setDefault, which reads its address.
        ASSERT_TRUE(m_sim.start());
        // PPLA copies land in "temp" of the working directory.
        ASSERT_TRUE(m_workDir.isValid());
        m_previousDir = QDir::currentPath();
        // The working directory is switched to a temporary folder, so the "temp" folder with the
        // PPLA copies is created there and not in the real working directory.
        QDir::setCurrent(m_workDir.path());
    }
    void TearDown() override
    {
        // The base fixture is torn down first, and only then is the previous working directory
        // restored.
        ClusterServerTest::TearDown();
        QDir::setCurrent(m_previousDir);
    }

    // Registers a network thermal printer at the simulator's address as the default printer. The
    // language defaults to ZPL, the PPLA test passes "PPLA", and std::nullopt leaves the language
    // unset.
    void setDefault(const std::optional<QString>& language = QStringLiteral("ZPL"))
    {
        PrinterDevice p;
        p.name = QStringLiteral("Etiquetadora");
        p.address = m_sim.address();
        p.type = PrinterType::network;
        p.model = QStringLiteral("X");
        p.isThermal = true;
        p.language = language;
        ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(p));
    }
    testutil::HttpResult post(const QByteArray& path, const QByteArray& body)
    {
        // The request uses the pumping helper with a 60 s timeout, because the server runs inside
        // this test process (m_server) and must keep being served while the test waits.
        return testutil::httpRequestPumping(kHost, m_port, "POST", path, {{"Content-Type", "application/json"}}, body, 60000);
    }
    testutil::HttpResult post(const QByteArray& path, const ojson& body) { return post(path, QByteArray::fromStdString(body.dump())); }
    // Waits (serving the event loop) until the simulator holds `count` jobs, then a little
    // longer so that an extra job would show.
    QList<QByteArray> jobsAfter(int count)
    {
        // Waits up to 30 s for at least `count` jobs. On timeout it prints how many jobs arrived.
        EXPECT_TRUE(waitUntil([&] { return m_sim.jobs().size() >= count; }, 30000)) << m_sim.jobs().size();
        // The extra 700 ms lets a surplus job arrive before the list is returned, so jobsAfter(0)
        // checks that nothing at all prints in that time.
        clustertest::pump(700);
        return m_sim.jobs();
    }
    // Makes the server's cluster for the default printer follow a better peer.
    void becomeFollower(ManualClusterClock& clock)
    {
        // A hello from a peer with priority 100, a printer and zero latency makes that peer the
        // better candidate for this printer.
        ASSERT_EQ(post("/cluster/hello", ojson{{"nodeId", "host-better"}, {"priority", 100}, {"hasPrinter", true}, {"latencyMs", 0}}).status, 200);
        // Advancing the manual clock by 5.2 s lets the election finish without real waiting. After
        // that, this node's coordinator for the simulator's address must be a follower.
        clock.advance(5200ms);
        ASSERT_EQ(m_server->clusterNode().coordinator(m_sim.address())->state().role, NodeRole::follower);
    }

    PrinterSimulator m_sim;
    QTemporaryDir m_workDir;
    QString m_previousDir;
    ApiService m_api;
};

} // namespace

TEST_F(BatchRoutesTest, LabelBatchIsConvertedAtTheRequestedSizeAndPrintedOnceInPageOrder)
{
    setDefault();
    startServer();
    QList<QByteArray> images;
    for (int i = 0; i < 3; ++i)
        images << labelImage(400, 300, i, "WEBP");
    // Two pages are sent as data URLs and one as bare base64, so the route accepts both forms. The
    // metadata asks for a 60 × 40 mm page.
    const ojson body{{"images", {"data:image/webp;base64," + b64(images[0]), "data:image/webp;base64," + b64(images[1]), b64(images[2])}},
                     {"metadata", {{"labelId", "L-1"}, {"pageSizeMm", {{"width", 60}, {"height", 40}}}}}};
    const auto r = post("/print/multiple/label-to-printer-code", body);
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const ojson answer = ojson::parse(r.body.toStdString());
    EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"ok", "jobId", "pagesReceived", "status"}));
    EXPECT_EQ(answer["ok"], true);
    EXPECT_EQ(answer["pagesReceived"], 3);
    EXPECT_EQ(answer["status"], "queued");
    const QString jobId = QString::fromStdString(answer["jobId"].get<std::string>());
    // The job id is "label-print-", then 13 digits, a dash and 4 lowercase hex digits.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^label-print-\d{13}-[0-9a-f]{4}$)")).match(jobId).hasMatch()) << jobId.toStdString();

    const QList<QByteArray> jobs = jobsAfter(3);
    ASSERT_EQ(jobs.size(), 3) << "each page exactly once";
    for (int i = 0; i < 3; ++i) {
        // Expected bytes come from the same conversion the route performs, with 40.0 and 60.0 in
        // the order this call takes them, so each page must match exactly.
        const QByteArray expected = clustertest::run(m_api.convertImageToPrinterProtocol(images[i], QStringLiteral("zpl"), 40.0, 60.0));
        EXPECT_EQ(jobs[i], expected) << "page " << i;
        // At 8 dots per mm, 60 mm gives a print width of 480 dots and 40 mm gives a label length
        // of 320 dots.
        EXPECT_TRUE(jobs[i].contains("^PW480") && jobs[i].contains("^LL320")) << jobs[i].left(80).constData();
    }
    const QString text = appLog();
    EXPECT_TRUE(text.contains("label-print: pageSizeMm w=60 h=40"));
    EXPECT_TRUE(text.contains("label-print: language=ZPL protocol=zpl"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(text.contains(QStringLiteral("label-print: page %1 submitted, status=queued msg=\"Job enfileirado\"").arg(i)));
    // Each page is queued as jobId + "_p" + page index, so "_p2" is the third and last page.
    EXPECT_TRUE(text.contains(QStringLiteral("[queue] Job %1_p2 completed successfully").arg(jobId)));
    EXPECT_TRUE(text.contains("label-print: image 2 decoded bytes="));
}

TEST_F(BatchRoutesTest, LabelBatchAnswersForEveryBadRequest)
{
    setDefault();
    startServer();
    const std::string good = b64(labelImage(200, 100, 1, "PNG"));
    // Each case gives the body, the expected status, the error text, and the message text when
    // that is checked (nullptr skips it).
    const struct {
        QByteArray body;
        int status;
        const char* error;
        const char* message;
    } cases[] = {
        {"{}", 400, "Campo obrigatório ausente", "O campo \"images\" é obrigatório e não pode ser nulo"},
        {R"({"images":null})", 400, "Campo obrigatório ausente", "O campo \"images\" é obrigatório e não pode ser nulo"},
        {R"({"images":"abc"})", 400, "Campo inválido", "O campo \"images\" deve ser um array (recebido: texto)"},
        {R"({"images":{"a":1}})", 400, "Campo inválido", "O campo \"images\" deve ser um array (recebido: objeto)"},
        {R"({"images":[]})", 400, "Nenhuma imagem fornecida", "O array \"images\" não pode ser vazio"},
        {"{not json", 400, "Erro no processamento da requisição", nullptr},
        {QByteArray::fromStdString(ojson{{"images", {good}}, {"metadata", "x"}}.dump()), 500, "Erro interno", nullptr},
        {QByteArray::fromStdString(ojson{{"images", {good}}, {"metadata", {{"pageSizeMm", {{"width", "60"}}}}}}.dump()), 500, "Erro interno", nullptr},
        {QByteArray::fromStdString(ojson{{"images", {good, "bm90IGFuIGltYWdl", good}}}.dump()), 400, "Falha na conversão de imagem", nullptr},
        // A tiny picture on a huge label would be upscaled to tens of megapixels per page.
        {QByteArray::fromStdString(ojson{{"images", {good}}, {"metadata", {{"pageSizeMm", {{"width", 1000}, {"height", 1000}}}}}}.dump()),
         400, "Tamanho de etiqueta inválido", "A largura da etiqueta deve ser maior que 0 e no máximo 300 mm (recebido: 1000)"},
    };
    // Every error answer is JSON with exactly the keys "error" and "message", in that order.
    for (const auto& c : cases) {
        const auto r = post("/print/multiple/label-to-printer-code", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.left(60).constData();
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        const ojson body = ojson::parse(r.body.toStdString());
        EXPECT_EQ(keysOf(body), (std::vector<std::string>{"error", "message"})) << body.dump();
        EXPECT_EQ(body["error"], c.error) << c.body.left(60).constData();
        if (c.message) {
            EXPECT_EQ(body["message"], c.message);
        }
    }

    // Only nulls: nothing to convert, nothing submitted, still an answer.
    const auto nulls = post("/print/multiple/label-to-printer-code", QByteArray(R"({"images":[null,null]})"));
    ASSERT_EQ(nulls.status, 200);
    EXPECT_EQ(ojson::parse(nulls.body.toStdString())["pagesReceived"], 0);
    // This also covers the earlier batch whose middle entry failed: none of its valid pages was
    // printed.
    EXPECT_TRUE(jobsAfter(0).isEmpty()) << "a failed conversion submits no page, not even the valid ones";
    EXPECT_TRUE(appLog().contains("label-print: metadata field missing"));

    // Without a default printer, the label route answers 503 with a fixed JSON body.
    ASSERT_TRUE(PrinterService::instance().clearDefaultPrinter());
    const auto none = post("/print/multiple/label-to-printer-code", ojson{{"images", {good}}});
    EXPECT_EQ(none.status, 503);
    EXPECT_EQ(none.body, QByteArray(R"({"error":"Impressora não configurada","message":"Nenhuma impressora padrão definida. Configure uma impressora antes de imprimir."})"));
}

TEST_F(BatchRoutesTest, PngBatchRepairsDamagedBase64AndPrintsEveryImage)
{
    setDefault();
    startServer();
    const QByteArray png = labelImage(300, 200, 2, "PNG");
    const std::string text = b64(png);
    ojson bytes = ojson::array();
    // Builds the byte-list form, one integer from 0 to 255 per byte. The quint8 cast keeps bytes
    // above 127 from turning negative through a signed char.
    for (const char c : png)
        bytes.push_back(int(quint8(c)));
    // Every entry except the null holds the same PNG, damaged in a different way that the route is
    // expected to repair.
    const ojson images{
        text + "\"]",                                                     // stray bracket and quote
        "data:image/png;base64," + text,                                  // data URL
        " \n" + text.substr(0, 40) + "\r\n" + text.substr(40) + "\n ",    // line breaks
        text + "\"]==",                                                   // the bracket sequence with padding
        bytes,                                                            // an array of byte values
        nullptr,                                                          // skipped
    };
    const auto r = post("/print/multiple/png-to-zpl", ojson{{"images", images}});
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const ojson answer = ojson::parse(r.body.toStdString());
    EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"success", "message", "details", "total_processing_time_ms", "printer"}));
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "Todas as imagens foram impressas com sucesso");
    // The null entry is skipped, so there are five details, numbered from 1.
    ASSERT_EQ(answer["details"].size(), 5u);
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(answer["details"][n - 1], QStringLiteral("Imagem %1: Impressa com sucesso").arg(n).toStdString());
    // Compared through dump, so the key order of the printer object counts too. The type is
    // reported as "PrinterType.network".
    EXPECT_EQ(answer["printer"].dump(), ojson({{"name", "Etiquetadora"}, {"address", m_sim.address().toStdString()}, {"type", "PrinterType.network"},
                                               {"language", "ZPL"}})
                                            .dump());

    const QByteArray expected = clustertest::run(m_api.convertBmpToPrinterProtocol(png, QStringLiteral("zpl")));
    const QList<QByteArray> jobs = jobsAfter(5);
    ASSERT_EQ(jobs.size(), 5);
    // Every job must equal the conversion of the original PNG, which shows that each repair
    // recovered the exact bytes.
    for (const QByteArray& job : jobs)
        EXPECT_EQ(job, expected);
    const QString text2 = appLog();
    EXPECT_TRUE(text2.contains("multi_png: caracteres extras removidos do base64"));
    EXPECT_TRUE(text2.contains("multi_png: problema específico de formatação \"]="));
    EXPECT_TRUE(text2.contains("multi_png: lista de bytes -> base64"));
    // The log shows the first eight bytes of the decoded data, here the standard PNG signature.
    EXPECT_TRUE(text2.contains("multi_png: header=0x89 0x50 0x4e 0x47 0x0d 0x0a 0x1a 0x0a"));
    EXPECT_TRUE(text2.contains("multi_png: processamento concluído sucesso=5/5"));
}

TEST_F(BatchRoutesTest, PngBatchReportsEachBadImageAndGoesOn)
{
    setDefault();
    startServer();
    const QByteArray png = labelImage(300, 200, 3, "PNG");
    // The entries are a valid PNG, a JPEG (decodes but is not a PNG), a short base64 text, a text
    // with a misplaced '=', and a byte list holding 300, which is outside the byte range.
    const ojson images{b64(png), b64(labelImage(300, 200, 3, "JPEG")), "Zm9v", "QUJD=RA", ojson::array({1, 300})};
    const auto r = post("/print/multiple/png-to-zpl", ojson{{"images", images}});
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const ojson answer = ojson::parse(r.body.toStdString());
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["message"], "Algumas imagens não puderam ser impressas");
    const ojson expectedDetails{"Imagem 1: Impressa com sucesso", "Imagem 2: Formato PNG inválido", "Imagem 3: Dados muito pequenos para ser PNG",
                                "Imagem 4: Base64 inválido - Padding inválido (posição 4)"};
    // Five entries give only four details, because the byte list fails while it is being turned
    // into a string and gets no line of its own.
    EXPECT_EQ(answer["details"], expectedDetails) << "the array with a value above 255 is dropped";
    // Only the one valid PNG reaches the printer. The route goes on past each bad entry and does
    // not fail the batch.
    EXPECT_EQ(jobsAfter(1).size(), 1);
    const QString text = appLog();
    EXPECT_TRUE(text.contains("multi_png: erro ao converter lista para string"));
    EXPECT_TRUE(text.contains("multi_png: detalhes FormatException pos=4 msg=Padding inválido"));
    // The log context shows the faulty entry after the route's padding step.
    EXPECT_TRUE(text.contains("multi_png: contexto=\"QUJD====\""));
    EXPECT_TRUE(text.contains("multi_png: cabeçalho PNG inválido"));
}

TEST_F(BatchRoutesTest, PngBatchAnswersForEveryBadRequest)
{
    // No default printer is set here, so a valid image also gets 400. The label route answers this
    // case with 503 instead.
    startServer();
    const std::string good = b64(labelImage(100, 50, 0, "PNG"));
    const struct {
        QByteArray body;
        const char* answer;
    } cases[] = {
        {"{}", R"({"error":"Campo obrigatório ausente","message":"O campo \"images\" é obrigatório e não pode ser nulo"})"},
        {R"({"images":5})", R"x({"error":"Campo inválido","message":"O campo \"images\" deve ser um array (recebido: número)","received_type":"número"})x"},
        {R"({"images":[null]})", R"({"error":"Nenhuma imagem válida fornecida","message":"Forneça pelo menos uma imagem válida no array \"images\""})"},
        {QByteArray::fromStdString(ojson{{"images", {good}}}.dump()),
         R"({"error":"Nenhuma impressora padrão configurada","message":"Configure uma impressora padrão antes de usar este endpoint"})"},
    };
    for (const auto& c : cases) {
        const auto r = post("/print/multiple/png-to-zpl", c.body);
        EXPECT_EQ(r.status, 400) << c.body.left(50).constData();
        // Each answer must match byte for byte, including key order and the extra received_type
        // field for the non-array case.
        EXPECT_EQ(r.body, QByteArray(c.answer));
    }
    // A top-level array instead of an object is rejected as a processing error.
    const auto bad = post("/print/multiple/png-to-zpl", QByteArray("[1]"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(ojson::parse(bad.body.toStdString())["error"], "Erro no processamento da requisição");
}

TEST_F(BatchRoutesTest, PplaPrinterGetsPplaJobsAndACopyUnderTemp)
{
    setDefault(QStringLiteral("PPLA"));
    startServer();
    const QByteArray png = labelImage(300, 200, 4, "PNG");
    const auto r = post("/print/multiple/png-to-zpl", ojson{{"images", {b64(png)}}});
    ASSERT_EQ(r.status, 200) << r.body.toStdString();
    const ojson answer = ojson::parse(r.body.toStdString());
    EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"success", "message", "protocol", "details", "count", "pcx_images", "saved_pcx_paths",
                                                        "output_dir", "total_processing_time_ms", "printer"}));
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["message"], "Impressora PPLA detectada; PCX gerado, salvo em disco e impresso via PPLA");
    EXPECT_EQ(answer["protocol"], "ppla");
    EXPECT_EQ(answer["details"], ojson({"Imagem 1: queued - Job enfileirado"}));
    // With PPLA, count is 0 and pcx_images is empty, even though a PCX was generated and printed.
    EXPECT_EQ(answer["count"], 0);
    EXPECT_EQ(answer["pcx_images"], ojson::array());
    EXPECT_EQ(answer["output_dir"], ApiService::pcxOutputFolder().toStdString());
    EXPECT_EQ(answer["printer"]["language"], "PPLA");

    const QByteArray pcx = clustertest::run(m_api.convertPngToPcx(png));
    // The expected job is the PNG converted to PCX and then wrapped in PPLA with default sizes.
    const QByteArray expected = clustertest::run(m_api.wrapPcxIntoPpla(pcx));
    const QList<QByteArray> jobs = jobsAfter(1);
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0], expected);
    // The path "temp" is relative, so it points into the temporary working directory set in SetUp.
    // Exactly one ppla_*.txt copy must be there.
    const QStringList copies = QDir(QStringLiteral("temp")).entryList({QStringLiteral("ppla_*.txt")}, QDir::Files);
    ASSERT_EQ(copies.size(), 1);
    // The copy holds the job's bytes read as Latin-1 and written as UTF-8, so any byte above 127
    // takes two bytes in the file.
    EXPECT_EQ(testutil::readFile(QStringLiteral("temp/") + copies[0]), QString::fromLatin1(expected).toUtf8());

    // The label endpoint: PCX of any image format in a job of the requested size.
    const QByteArray webp = labelImage(300, 200, 5, "WEBP");
    const auto label = post("/print/multiple/label-to-printer-code",
                            ojson{{"images", {b64(webp)}}, {"metadata", {{"pageSizeMm", {{"width", 50.5}, {"height", nullptr}}}}}});
    ASSERT_EQ(label.status, 200) << label.body.toStdString();
    const QByteArray labelPcx = clustertest::run(m_api.convertImageToPcx(webp));
    const QByteArray labelJob = clustertest::run(m_api.wrapPcxIntoPpla(labelPcx, std::nullopt, 50.5));
    const QList<QByteArray> all = jobsAfter(2);
    ASSERT_EQ(all.size(), 2);
    // The label job is the second one, after the PNG job above.
    EXPECT_EQ(all[1], labelJob);
    EXPECT_TRUE(appLog().contains("label-print: pageSizeMm w=50.5 h=null"));
}

TEST_F(BatchRoutesTest, FollowerAnswersButPrintsNothing)
{
    setDefault();
    ManualClusterClock clock;
    // The manual clock drives the cluster timers, so the election and the worker ticks happen only
    // when the test advances it.
    startServer(&clock);
    becomeFollower(clock);
    const QByteArray png = labelImage(300, 200, 1, "PNG");

    const auto label = post("/print/multiple/label-to-printer-code", ojson{{"images", {b64(png), b64(png)}}});
    ASSERT_EQ(label.status, 200) << label.body.toStdString();
    const ojson answer = ojson::parse(label.body.toStdString());
    // On a follower the label route still answers "queued" for every page.
    EXPECT_EQ(answer["status"], "queued");
    EXPECT_EQ(answer["pagesReceived"], 2);

    const auto multi = post("/print/multiple/png-to-zpl", ojson{{"images", {b64(png), b64(png)}}});
    ASSERT_EQ(multi.status, 200);
    const ojson multiAnswer = ojson::parse(multi.body.toStdString());
    EXPECT_EQ(multiAnswer["success"], false);
    // The PNG route reports each image as a failed print on a follower.
    EXPECT_EQ(multiAnswer["details"], ojson({"Imagem 1: Falha na impressão", "Imagem 2: Falha na impressão"}));

    // Advancing 3 s gives the worker time to tick, so any job a follower could print would have
    // reached the simulator by now.
    clock.advance(3s); // worker ticks
    EXPECT_TRUE(jobsAfter(0).isEmpty());
    EXPECT_TRUE(appLog().contains("msg=\"Aceito pelo follower (aguardando líder)\""));
}

TEST_F(BatchRoutesTest, BatchesOverThePageBoundAreRefusedBeforeAnythingIsConverted)
{
    // Limits batches to 3 pages for this test, and the refusal message quotes this number.
    ASSERT_TRUE(SettingsStore::instance().setInt(QStringLiteral("api_max_batch_pages"), 3));
    setDefault();
    startServer();
    const std::string png = b64(labelImage(200, 100, 1, "PNG"));
    const ojson four{{"images", {png, png, png, png}}};
    // A huge batch of tiny entries, also gzip-compressed (it shrinks to almost nothing).
    QByteArray huge = "{\"images\":[";
    // Half a million "AA==" entries make a body of about 3.5 MB (7 bytes per entry), and gzip
    // shrinks it to a small fraction of that.
    for (int i = 0; i < 500000; ++i)
        huge += i ? ",\"AA==\"" : "\"AA==\"";
    huge += "]}";
    QByteArray gzipped;
    {
        QProcess gzip;
        // Compresses with the external gzip tool, which must be on the PATH.
        gzip.start(QStringLiteral("gzip"), {QStringLiteral("-c")});
        ASSERT_TRUE(gzip.waitForStarted());
        gzip.write(huge);
        gzip.closeWriteChannel();
        ASSERT_TRUE(gzip.waitForFinished());
        gzipped = gzip.readAllStandardOutput();
    }
    // The compressed body must be at least 20 times smaller, so the gzip case really sends a small
    // body that holds many pages.
    ASSERT_LT(gzipped.size(), huge.size() / 20);

    for (const QByteArray& route : {QByteArray("/print/multiple/label-to-printer-code"), QByteArray("/print/multiple/png-to-zpl")}) {
        const struct {
            const char* name;
            QByteArray body;
            bool gzip;
        } cases[] = {{"four pages", QByteArray::fromStdString(four.dump()), false},
                     {"500 k entries", huge, false},
                     {"500 k entries gzip", gzipped, true}};
        for (const auto& c : cases) {
            // The gzip body is sent as text/plain with Content-Encoding gzip. The route must still
            // decompress it, count the entries and refuse the batch.
            QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", c.gzip ? "text/plain" : "application/json"}};
            if (c.gzip)
                headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
            const auto r = testutil::httpRequestPumping(kHost, m_port, "POST", route, headers, c.body, 60000);
            EXPECT_EQ(r.status, 400) << route.constData() << " " << c.name;
            const ojson body = ojson::parse(r.body.toStdString());
            EXPECT_EQ(body["error"], "Imagens demais no lote") << c.name;
            EXPECT_EQ(body["message"], "O lote tem mais de 3 imagens; envie no máximo 3 imagens por requisição") << c.name;
        }
    }
    // Three pages are within the bound.
    const auto three = post("/print/multiple/label-to-printer-code", ojson{{"images", {png, png, png}}});
    EXPECT_EQ(three.status, 200) << three.body.toStdString();
    // Only the batch within the bound is printed, one job per page.
    EXPECT_EQ(jobsAfter(3).size(), 3) << "only the batch within the bound printed";
}

TEST_F(BatchRoutesTest, AFullPrintQueueRefusesNewBatchesWith503)
{
    // The print queue holds at most 2 jobs, so a 3-page batch cannot fit.
    ASSERT_TRUE(SettingsStore::instance().setInt(QStringLiteral("print_queue_max_jobs"), 2));
    setDefault();
    startServer();
    const std::string png = b64(labelImage(200, 100, 1, "PNG"));
    for (const QByteArray& route : {QByteArray("/print/multiple/label-to-printer-code"), QByteArray("/print/multiple/png-to-zpl")}) {
        const auto r = post(route, ojson{{"images", {png, png, png}}});
        EXPECT_EQ(r.status, 503) << route.constData() << r.body.toStdString();
        // Both routes refuse with 503 and suggest retrying after 1 second.
        EXPECT_EQ(r.header("Retry-After"), "1");
        const ojson body = ojson::parse(r.body.toStdString());
        EXPECT_EQ(body["error"], "Fila de impressão cheia");
    }
    // The refused batch is not queued in part: the leader's queue for the simulator stays empty.
    EXPECT_EQ(m_server->clusterNode().coordinator(m_sim.address())->queue().queuedCount(), 0) << "nothing of a refused batch is queued";
    // Two pages fit within the queue limit, so they are accepted and printed.
    const auto two = post("/print/multiple/label-to-printer-code", ojson{{"images", {png, png}}});
    EXPECT_EQ(two.status, 200);
    EXPECT_EQ(jobsAfter(2).size(), 2);
}
