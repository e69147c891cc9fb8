// The six conversion routes over real HTTP on 127.0.0.1: every upload envelope, label
// images coming back dot for dot, PDF pages against an independent renderer (poppler's
// pdftoppm), the stored print offsets, the PCX files kept on disk, and hostile input.

#include "conversion_test_support.h"

#include "conversion/api_service.h"
#include "http/body_decoding.h"
#include "http/http_api_server.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "support/http_client.h"
#include "support/json_keys.h"

#include <QEventLoop>
#include <QFile>
#include <QFutureWatcher>
#include <QPainter>
#include <QtConcurrent>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace convtest;
using Headers = QList<QPair<QByteArray, QByteArray>>;
using Json = nlohmann::ordered_json;

namespace {

HttpApiServer* g_server = nullptr;
QList<QString> g_previews;

QCoro::Task<bool> startServer(HttpApiServer* server, std::string* failure)
{
    try {
        // A high port; the server moves up when it is taken.
        co_await server->start(47310);
    } catch (const std::exception& e) {
        *failure = e.what();
        co_return false;
    }
    co_return true;
}

// One request from another thread while this thread's event loop serves it.
testutil::HttpResult request(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                             const Headers& headers = {}, int timeoutMs = 120000)
{
    const quint16 port = static_cast<quint16>(g_server->port());
    QFuture<testutil::HttpResult> future = QtConcurrent::run([=] {
        return testutil::httpRequest(QStringLiteral("127.0.0.1"), port, method, path, headers, body, timeoutMs);
    });
    QFutureWatcher<testutil::HttpResult> watcher;
    QEventLoop loop;
    QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
    watcher.setFuture(future);
    if (!future.isFinished())
        loop.exec();
    return future.result();
}

testutil::HttpResult post(const QByteArray& path, const QByteArray& body, const QByteArray& contentType)
{
    return request("POST", path, body, {{"Content-Type", contentType}});
}

enum class Envelope { multipart, raw, dataUrl };

testutil::HttpResult postFile(const QByteArray& path, const QByteArray& file, Envelope envelope,
                              const QByteArray& field = "bmp_file", const QByteArray& mime = "image/png")
{
    switch (envelope) {
    case Envelope::multipart: {
        const QByteArray boundary = "----brevindo-test-7d1f";
        const QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nlabel\r\n--"
                                + boundary + "\r\nContent-Disposition: form-data; name=\"" + field
                                + "\"; filename=\"upload\"\r\nContent-Type: " + mime + "\r\n\r\n" + file + "\r\n--"
                                + boundary + "--\r\n";
        return post(path, body, "multipart/form-data; boundary=" + boundary);
    }
    case Envelope::raw:
        return post(path, file, "application/octet-stream");
    case Envelope::dataUrl:
        return post(path, "data:" + mime + ";base64," + file.toBase64(), "text/plain");
    }
    return {};
}

Json jsonOf(const testutil::HttpResult& result)
{
    return Json::parse(result.body.toStdString(), nullptr, false);
}

// Printer-language text of an answer back to its bytes (each character one byte).
QByteArray answerBytes(const testutil::HttpResult& result)
{
    return QString::fromUtf8(result.body).toLatin1();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void expectError(const testutil::HttpResult& result, int status, const std::string& error,
                 const std::string& messagePrefix = {})
{
    EXPECT_EQ(result.status, status) << result.body.toStdString();
    EXPECT_EQ(result.header("Content-Type"), "application/json");
    const Json body = jsonOf(result);
    ASSERT_TRUE(body.is_object()) << result.body.toStdString();
    ASSERT_EQ(body.begin().key(), "error");
    EXPECT_EQ(body.value("error", ""), error);
    EXPECT_EQ(body.value("message", "").rfind(messagePrefix, 0), 0u) << body.value("message", "");
}

// A PDF page whose size at 203 dpi is 798 x 400 dots (so the ZPL label takes it without
// resampling), drawn with black shapes of every kind of edge.
QByteArray shapesPdf()
{
    return writePdf(QSizeF(283, 142), 1, [](QPainter& painter, int) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.fillRect(QRectF(10, 10, 60, 30), Qt::black);
        painter.fillRect(QRectF(80.5, 12.25, 3.3, 100), Qt::black);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        painter.drawEllipse(QRectF(120, 20, 70, 50));
        painter.setPen(QPen(Qt::black, 4));
        painter.setBrush(Qt::NoBrush);
        painter.drawLine(QPointF(200, 10), QPointF(270, 130));
        painter.drawRect(QRectF(20, 80, 80, 45));
    });
}

class ConvertApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_server = new HttpApiServer;
        g_server->setImagePreviewCallback([](const QString& preview) { g_previews.append(preview); });
        std::string failure;
        if (!QCoro::waitFor(startServer(g_server, &failure)))
            FAIL() << "server did not start: " << failure;
    }
    static void TearDownTestSuite()
    {
        delete g_server;
        g_server = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(g_server && g_server->isListening());
        SettingsStore::instance().clear();
        PrinterService::instance().reloadFromStore();
    }
};

} // namespace

TEST_F(ConvertApiTest, EveryEnvelopeOfPngAndBmpGivesTheSameZpl)
{
    const QImage picture = labelPattern(320, 160);
    const QByteArray png = encodeImage(picture, "png");
    const QByteArray bmp = encodeImage(picture, "bmp");
    const QByteArray webp = encodeImage(picture, "webp", 100);

    QByteArray first;
    for (const auto& [data, mime] : {std::pair{png, QByteArray("image/png")}, std::pair{bmp, QByteArray("image/bmp")}})
        for (Envelope envelope : {Envelope::multipart, Envelope::raw, Envelope::dataUrl}) {
            const testutil::HttpResult result = postFile("/convert/bmp-to-zpl", data, envelope, "bmp_file", mime);
            ASSERT_EQ(result.status, 200) << result.body.toStdString();
            EXPECT_EQ(result.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(result.header("Content-Disposition"), "attachment; filename=\"converted.zpl\"");
            ASSERT_TRUE(result.body.startsWith("^XA^LH0,0^PW799^LL400^FO0,0^GFA,"));
            if (first.isEmpty())
                first = result.body;
            EXPECT_EQ(result.body, first) << mime.toStdString() << " envelope " << static_cast<int>(envelope);
        }

    // This route decodes PNG and BMP only; WEBP goes through the detecting conversion that
    // the label-to-printer-code route uses, from the same envelopes, to the same label.
    expectError(postFile("/convert/bmp-to-zpl", webp, Envelope::raw), 500, "Erro na conversão BMP para ZPL",
                "Não foi possível decodificar a imagem. Formatos suportados: PNG, BMP.");
    ApiService api;
    for (Envelope envelope : {Envelope::multipart, Envelope::raw, Envelope::dataUrl}) {
        HttpRequest request;
        request.method = QStringLiteral("POST");
        if (envelope == Envelope::multipart) {
            request.headers.set(QStringLiteral("content-type"), QStringLiteral("multipart/form-data; boundary=xyz"));
            request.body = "--xyz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.webp\"\r\n\r\n" + webp
                           + "\r\n--xyz--\r\n";
        } else if (envelope == Envelope::raw) {
            request.body = webp;
        } else {
            request.body = "data:image/webp;base64," + webp.toBase64();
        }
        const QByteArray extracted = bodydecoding::extractBmpData(request);
        EXPECT_EQ(extracted, webp);
        const auto zpl = outcome(api.convertImageToPrinterProtocol(extracted, QStringLiteral("zpl")));
        ASSERT_TRUE(std::holds_alternative<QByteArray>(zpl));
        EXPECT_EQ(std::get<QByteArray>(zpl), first);
    }
}

TEST_F(ConvertApiTest, LabelImageComesBackDotForDotFromZplAndPpla)
{
    // Exactly the default label (799 x 400 dots), so nothing is resampled.
    const QImage picture = labelPattern(799, 400);
    const Bitmap expected = thresholdImage(picture);
    ASSERT_GT(expected.blackCount(), 1000);
    const QByteArray png = encodeImage(picture, "png");

    const testutil::HttpResult zplAnswer = postFile("/convert/bmp-to-zpl", png, Envelope::multipart);
    ASSERT_EQ(zplAnswer.status, 200);
    const auto label = decodeZplLabel(zplAnswer.body);
    ASSERT_TRUE(label);
    ASSERT_EQ(label->bitmap.width, 800);
    ASSERT_EQ(label->bitmap.height, 400);
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 800; ++x)
            ASSERT_EQ(label->bitmap.at(x, y), x < 799 && expected.at(x, y)) << "ZPL dot " << x << "," << y;

    const testutil::HttpResult pplaAnswer = postFile("/convert/bmp-to-ppla", png, Envelope::raw);
    ASSERT_EQ(pplaAnswer.status, 200);
    EXPECT_EQ(pplaAnswer.header("Content-Disposition"), "attachment; filename=\"converted.ppla\"");
    // Bytes of 0x80 and above travel as two-byte UTF-8 characters (0xFF -> C3 BF).
    EXPECT_TRUE(pplaAnswer.body.contains("\xC3\xBF"));
    const PplaParts job = splitPplaJob(answerBytes(pplaAnswer));
    ASSERT_TRUE(job.wellFormed);
    const auto ours = decodePcx(job.pcx);
    const auto pillow = decodePcxBitsWithPillow(job.pcx);
    ASSERT_TRUE(ours && pillow);
    ASSERT_EQ(pillow->width, 799);
    ASSERT_EQ(pillow->height, 400);
    EXPECT_FALSE(pcxSetBitIsBlack(job.pcx));
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 799; ++x) {
            ASSERT_EQ(!pillow->at(x, y), expected.at(x, y)) << "PCX dot (Pillow) " << x << "," << y;
            ASSERT_EQ(ours->at(x, y), expected.at(x, y)) << "PCX dot " << x << "," << y;
        }
}

TEST_F(ConvertApiTest, PdfPageMatchesPopplersRendering)
{
    const QByteArray pdf = shapesPdf();
    const auto pgm = pdftoppmGrey(pdf, 1, 203);
    ASSERT_TRUE(pgm) << "pdftoppm (poppler-utils) is needed";
    const auto reference = readPgm(*pgm);
    ASSERT_TRUE(reference);
    ASSERT_GT(reference->blackCount(), 10000);

    const testutil::HttpResult pcxAnswer = postFile("/convert/pdf-to-pcx", pdf, Envelope::multipart, "pdf_file",
                                                    "application/pdf");
    ASSERT_EQ(pcxAnswer.status, 200) << pcxAnswer.body.toStdString();
    EXPECT_EQ(pcxAnswer.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(pcxAnswer.header("Content-Disposition"), "attachment; filename=\"page1.pcx\"");
    const auto pcx = decodePcx(pcxAnswer.body);
    const auto pillow = decodePcxBitsWithPillow(pcxAnswer.body);
    ASSERT_TRUE(pcx && pillow);
    EXPECT_EQ(pcx->width, 798);
    EXPECT_EQ(pcx->height, 400);
    EXPECT_TRUE(pcxSetBitIsBlack(pcxAnswer.body));
    EXPECT_EQ(pillow->black, pcx->black); // Pillow's bits, set = black by this file's palette

    // Two renderers agree except on the anti-aliased border of a shape: a differing dot
    // must have a dot of its own colour right next to it in poppler's page.
    int differing = 0;
    EXPECT_EQ(compareWithEdgeTolerance(*pcx, *reference, &differing), QString());
    std::cout << "[ info ] PCX vs pdftoppm: " << differing << " of " << pcx->width * pcx->height
              << " dots differ, all on shape edges\n";

    const testutil::HttpResult zplAnswer = postFile("/convert/pdf-to-zpl", pdf, Envelope::raw);
    ASSERT_EQ(zplAnswer.status, 200);
    const Json body = jsonOf(zplAnswer);
    ASSERT_TRUE(body.is_object());
    EXPECT_EQ(testutil::keysOf(body), (std::vector<std::string>{"success", "zpl_data", "bmp_image", "message"}));
    EXPECT_EQ(body["message"], "Conversão PDF para ZPL realizada com sucesso");
    const auto label = decodeZplLabel(QByteArray::fromStdString(body["zpl_data"].get<std::string>()));
    ASSERT_TRUE(label);
    EXPECT_EQ(compareWithEdgeTolerance(label->bitmap, *reference, &differing), QString());
    // Both routes make the same black-or-white decision for every dot of the page.
    for (int y = 0; y < 400; ++y)
        for (int x = 0; x < 798; ++x)
            ASSERT_EQ(label->bitmap.at(x, y), pcx->at(x, y)) << x << "," << y;

    // The preview is that page as a 1-bit PNG, handed to the preview callback as well.
    const std::string preview = body["bmp_image"].get<std::string>();
    ASSERT_EQ(preview.rfind("data:image/png;base64,", 0), 0u);
    ASSERT_FALSE(g_previews.isEmpty());
    EXPECT_EQ(g_previews.last().toStdString(), preview);
    const QImage page = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(preview.substr(22))), "PNG");
    EXPECT_EQ(page.depth(), 1);
    EXPECT_EQ(thresholdImage(page).black, pcx->black);
}

TEST_F(ConvertApiTest, StoredOffsetsMoveTheFieldOriginAndThePplaRecord)
{
    const QByteArray png = encodeImage(labelPattern(100, 50), "png");
    auto fieldOrigin = [&] {
        const QByteArray zpl = postFile("/convert/bmp-to-zpl", png, Envelope::raw).body;
        const qsizetype at = zpl.indexOf("^FO");
        return zpl.mid(at, zpl.indexOf("^GFA") - at);
    };
    auto record = [&] { return splitPplaJob(answerBytes(postFile("/convert/bmp-to-ppla", png, Envelope::raw))).recordLine; };

    EXPECT_EQ(fieldOrigin(), "^FO0,0");
    EXPECT_EQ(record(), "1Y11000000008gfx0");

    // Without a default printer the keys carry no address.
    SettingsStore::instance().setString(QStringLiteral("printer_label_exposed_left_mm"), QStringLiteral("1,5"));
    SettingsStore::instance().setString(QStringLiteral("printer_label_exposed_right_mm"), QStringLiteral("-2"));
    EXPECT_EQ(fieldOrigin(), "^FO12,-16");
    EXPECT_EQ(record(), "1Y11000000128gfx0");

    // With one, its own keys; the change applies to the next label.
    PrinterDevice printer;
    printer.name = QStringLiteral("Expedição");
    printer.address = QStringLiteral("10.0.0.9");
    printer.model = QStringLiteral("ZT230");
    printer.language = QStringLiteral("ZPL");
    ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(printer));
    EXPECT_EQ(fieldOrigin(), "^FO0,0");
    SettingsStore::instance().setString(QStringLiteral("printer_10.0.0.9_label_exposed_left_mm"), QStringLiteral("3"));
    SettingsStore::instance().setString(QStringLiteral("printer_10.0.0.9_label_exposed_right_mm"), QStringLiteral("2,0"));
    EXPECT_EQ(fieldOrigin(), "^FO24,16");
    EXPECT_EQ(record(), "1Y11001600248gfx0");

    // Changed through another connection to the file, as the settings command does: the
    // next label already has it.
    SettingsStore other(SettingsStore::instance().path());
    ASSERT_TRUE(other.setString(QStringLiteral("printer_10.0.0.9_label_exposed_left_mm"), QStringLiteral("0")));
    EXPECT_EQ(fieldOrigin(), "^FO0,16");
    ASSERT_TRUE(other.remove(QStringLiteral("printer_10.0.0.9_label_exposed_right_mm")));
    EXPECT_EQ(fieldOrigin(), "^FO0,0");
}

TEST_F(ConvertApiTest, PdfToPcxParametersAnswersAndSavedFiles)
{
    const QByteArray pdf = writePdf(QSizeF(144, 72), 1, [](QPainter& painter, int) {
        painter.fillRect(QRectF(0, 0, 72, 72), QColor(100, 100, 100));
    });

    // Unparseable values fall back to 203 dpi and threshold 128; TRUE switches JSON on.
    testutil::HttpResult result =
        post("/convert/pdf-to-pcx?dpi=abc&threshold=x&includePng=TRUE", pdf, "application/pdf");
    ASSERT_EQ(result.status, 200) << result.body.toStdString();
    ASSERT_TRUE(result.body.startsWith(R"({"success":true,"dpi":203.0,"threshold":128,"invert":false,"pcxBase64":")"))
        << result.body.left(120).toStdString();
    Json body = jsonOf(result);
    EXPECT_EQ(testutil::keysOf(body), (std::vector<std::string>{"success", "dpi", "threshold", "invert", "pcxBase64", "pngBase64", "saved"}));
    const QByteArray pcx = QByteArray::fromBase64(QByteArray::fromStdString(body["pcxBase64"].get<std::string>()));
    const QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(body["pngBase64"].get<std::string>()));
    const QString pcxPath = QString::fromStdString(body["saved"]["pcx"].get<std::string>());
    const QString pngPath = QString::fromStdString(body["saved"]["png"].get<std::string>());
    EXPECT_TRUE(pcxPath.endsWith(QStringLiteral("output_pcx/page1.pcx")));
    EXPECT_EQ(fileBytes(pcxPath), pcx);
    EXPECT_EQ(fileBytes(pngPath), png);
    EXPECT_EQ(decodePcx(pcx)->blackCount(), 203 * 203);

    // "yes" is not a yes: the raw PCX. The next request replaces the saved files.
    result = post("/convert/pdf-to-pcx?dpi=300&threshold=90&includePng=yes", pdf, "application/pdf");
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(result.header("Content-Type"), "application/octet-stream");
    const auto bitmap = decodePcx(result.body);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->width, 600);
    EXPECT_EQ(bitmap->blackCount(), 0); // grey 100 is not below 90
    EXPECT_EQ(fileBytes(pcxPath), result.body);

    result = post("/convert/pdf-to-pcx?debug=1&dpi=150.5", pdf, "application/pdf");
    body = jsonOf(result);
    EXPECT_EQ(body["dpi"], 150.5);
    EXPECT_TRUE(result.body.contains(R"("dpi":150.5,"threshold":128,)"));
}

TEST_F(ConvertApiTest, AllPagesInOrderWithTheirFiles)
{
    const QByteArray pdf = writePdf(QSizeF(144, 72), 3, [](QPainter& painter, int page) {
        painter.fillRect(QRectF(10 + 30 * page, 0, 10, 72), Qt::black);
    });
    const testutil::HttpResult result = postFile("/convert/pdf-to-pcx/multiple?threshold=200", pdf, Envelope::dataUrl,
                                                 "pdf_file", "application/pdf");
    ASSERT_EQ(result.status, 200) << result.body.toStdString();
    const Json body = jsonOf(result);
    EXPECT_EQ(testutil::keysOf(body), (std::vector<std::string>{"count", "files", "dpi", "threshold", "invert"}));
    EXPECT_TRUE(result.body.endsWith(R"(],"dpi":203.0,"threshold":200,"invert":false})"));
    ASSERT_EQ(body["count"], 3);
    ASSERT_EQ(body["files"].size(), 3u);
    for (int n = 1; n <= 3; ++n) {
        const Json& entry = body["files"][n - 1];
        std::vector<std::string> entryKeys;
        for (auto it = entry.begin(); it != entry.end(); ++it)
            entryKeys.push_back(it.key());
        EXPECT_EQ(entryKeys, (std::vector<std::string>{"index", "filename", "base64", "pngBase64", "saved"}));
        EXPECT_EQ(entry["index"], n);
        EXPECT_EQ(entry["filename"], "page" + std::to_string(n) + ".pcx");
        const QByteArray pcx = QByteArray::fromBase64(QByteArray::fromStdString(entry["base64"].get<std::string>()));
        EXPECT_EQ(fileBytes(QString::fromStdString(entry["saved"]["pcx"].get<std::string>())), pcx);
        EXPECT_FALSE(fileBytes(QString::fromStdString(entry["saved"]["png"].get<std::string>())).isEmpty());
        const auto bitmap = decodePcx(pcx);
        ASSERT_TRUE(bitmap);
        int column = -1;
        for (int x = 0; x < bitmap->width && column < 0; ++x)
            if (bitmap->at(x, 100))
                column = x;
        EXPECT_NEAR(column, (10 + 30 * (n - 1)) * 203.0 / 72, 1.0) << "page " << n;
    }
}

TEST_F(ConvertApiTest, SeventyPageA4DocumentConvertsPageByPage)
{
    // 70 A4 pages at 203 dpi are 1678 x 2374 dots each, 279 megapixels in all: rendered one
    // page at a time, that is fine; only the files kept for the answer are bounded.
    const QByteArray pdf = writePdf(QSizeF(595, 842), 70, [](QPainter& painter, int page) {
        painter.fillRect(QRectF(40 + 7 * page, 40, 5, 760), Qt::black);
    });
    // Seventy renders take minutes under the sanitizers on a busy machine.
    const testutil::HttpResult result =
        request("POST", "/convert/pdf-to-pcx/multiple", pdf, {{"Content-Type", "application/pdf"}}, 900000);
    ASSERT_EQ(result.status, 200) << result.body.left(300).toStdString();
    const Json body = jsonOf(result);
    ASSERT_EQ(body["count"], 70);
    for (int n : {1, 70}) {
        const auto bitmap = decodePcx(
            QByteArray::fromBase64(QByteArray::fromStdString(body["files"][n - 1]["base64"].get<std::string>())));
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->height, 2374);
        int column = -1;
        for (int x = 0; x < bitmap->width && column < 0; ++x)
            if (bitmap->at(x, 1000))
                column = x;
        EXPECT_NEAR(column, (40 + 7 * (n - 1)) * 203.0 / 72, 1.0) << "page " << n;
    }
}

TEST_F(ConvertApiTest, APlainA4PageAnswersWellUnderAMegabyte)
{
    // Rendered at 203 dpi an A4 page is 1678 x 2374 dots: 12 MB as a 24-bit bitmap, far
    // more in Base64. The answer carries its ZPL and a 1-bit preview instead.
    const QByteArray pdf = writePdf(QSizeF(595, 842), 1, [](QPainter& painter, int) {
        painter.fillRect(QRectF(40, 40, 300, 120), Qt::black);
        painter.drawText(QPointF(60, 400), QStringLiteral("Pedido 4711"));
    });
    const testutil::HttpResult result = postFile("/convert/pdf-to-zpl", pdf, Envelope::raw);
    ASSERT_EQ(result.status, 200);
    EXPECT_LT(result.body.size(), 1024 * 1024);
    const std::string preview = jsonOf(result)["bmp_image"].get<std::string>();
    const QImage page = QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(preview.substr(22))), "PNG");
    EXPECT_EQ(page.size(), QSize(1678, 2374));
}

TEST_F(ConvertApiTest, Base64BmpRoute)
{
    const QImage picture = labelPattern(160, 80);
    const QByteArray bmp = encodeImage(picture, "bmp");
    const QByteArray expectedZpl = postFile("/convert/bmp-to-zpl", bmp, Envelope::raw).body;
    ASSERT_TRUE(expectedZpl.startsWith("^XA"));

    for (const QByteArray& value : {bmp.toBase64(), "data:image/bmp;base64," + bmp.toBase64()}) {
        const testutil::HttpResult result = post("/convert/base64-bmp-to-zpl", R"({"bmp_base64":")" + value + "\"}",
                                                 "application/json");
        ASSERT_EQ(result.status, 200) << result.body.toStdString();
        const Json body = jsonOf(result);
        ASSERT_EQ(body.begin().key(), "success");
        EXPECT_EQ(body["success"], true);
        EXPECT_EQ(body["zpl_data"].get<std::string>(), expectedZpl.toStdString());
        EXPECT_EQ(body["message"], "Conversão BMP para ZPL realizada com sucesso");
    }

    struct Case {
        QByteArray body;
        int status;
        const char* error;
        const char* messagePrefix;
    };
    const Case cases[] = {
        {"{}", 400, "Campo obrigatório ausente", "O campo \"bmp_base64\" é obrigatório"},
        {R"({"bmp_base64":null})", 400, "Campo obrigatório ausente", ""},
        {"not json", 400, "JSON inválido", "O corpo da requisição deve ser um JSON válido com o campo \"bmp_base64\""},
        {"[1,2]", 400, "JSON inválido", ""},
        {R"({"bmp_base64":"@@@"})", 400, "Base64 inválido", "Os dados base64 fornecidos são inválidos: "},
        {R"({"bmp_base64":""})", 400, "Dados BMP vazios", "Os dados BMP decodificados estão vazios"},
        {R"({"bmp_base64":")" + encodeImage(picture, "png").toBase64() + "\"}", 400, "Formato BMP inválido",
         "Os dados fornecidos não parecem ser um arquivo BMP válido"},
        // "BM" and nothing else: looks like a BMP, does not decode
        {R"({"bmp_base64":"Qk0="})", 500, "Erro na conversão BMP para ZPL", "Não foi possível decodificar a imagem."},
    };
    for (const Case& c : cases)
        expectError(post("/convert/base64-bmp-to-zpl", c.body, "application/json"), c.status, c.error,
                    c.messagePrefix);
}

TEST_F(ConvertApiTest, HostileInputIsAnsweredAndTheServerKeepsServing)
{
    const QByteArray png = encodeImage(labelPattern(300, 150), "png");
    QByteArray hugeBmp = encodeImage(labelPattern(8, 8), "bmp");
    for (int i = 0; i < 4; ++i) {
        hugeBmp[18 + i] = static_cast<char>((10000 >> (8 * i)) & 0xFF);
        hugeBmp[22 + i] = static_cast<char>((10000 >> (8 * i)) & 0xFF);
    }
    const QByteArray notPdf = "%PDX-1.4 this is not a PDF at all";
    const QByteArray thousands = minimalPdf(QList<QSizeF>(3000, QSizeF(144, 72)));
    const QByteArray hugePage = minimalPdf({QSizeF(14400, 14400)});
    const std::string noImage = "Não foi possível decodificar a imagem. Formatos suportados: PNG, BMP.";

    // Nothing sent.
    for (const char* path : {"/convert/bmp-to-zpl", "/convert/bmp-to-ppla"})
        expectError(post(path, {}, "application/octet-stream"), 400, "Nenhum arquivo BMP fornecido",
                    "Envie um arquivo BMP via multipart/form-data (campo: bmp_file) ou como dados binários");
    for (const char* path : {"/convert/pdf-to-zpl", "/convert/pdf-to-pcx", "/convert/pdf-to-pcx/multiple"})
        expectError(post(path, {}, "application/pdf"), 400, "Nenhum arquivo PDF fornecido",
                    "Envie um arquivo PDF via multipart/form-data (campo: pdf_file) ou como dados binários");
    expectError(post("/convert/bmp-to-zpl", png, "multipart/form-data"), 400, "Nenhum arquivo BMP fornecido");

    // Damaged images.
    expectError(postFile("/convert/bmp-to-zpl", png.left(png.size() / 2), Envelope::raw), 500,
                "Erro na conversão BMP para ZPL", noImage);
    expectError(postFile("/convert/bmp-to-ppla", png.left(png.size() / 2), Envelope::multipart), 500,
                "Erro na conversão BMP para PPLA", noImage);
    expectError(postFile("/convert/bmp-to-zpl", hugeBmp, Envelope::raw), 500, "Erro na conversão BMP para ZPL",
                "Imagem muito grande: 10000 x 10000 pixels, 95,4 megapixels (limite: 64 megapixels)");
    expectError(post("/convert/bmp-to-zpl", "data:image/png;base64,@@@", "text/plain"), 500,
                "Erro na conversão BMP para ZPL");

    // Data that is not a PDF (or a PDF cut short) is the client's mistake on every PDF route.
    for (const QByteArray& data : {notPdf, shapesPdf().left(300)})
        for (const char* path : {"/convert/pdf-to-zpl", "/convert/pdf-to-pcx", "/convert/pdf-to-pcx/multiple"})
            expectError(postFile(path, data, Envelope::raw), 400, "PDF inválido", "O arquivo enviado não é um PDF válido");

    // Thousands of pages: the first page is converted, all pages are refused.
    testutil::HttpResult result = postFile("/convert/pdf-to-pcx", thousands, Envelope::raw);
    ASSERT_EQ(result.status, 200);
    EXPECT_EQ(decodePcx(result.body)->width, 406);
    expectError(postFile("/convert/pdf-to-pcx/multiple", thousands, Envelope::raw), 500,
                "Erro na conversão PDF para PCX (múltiplas páginas)", "O PDF tem 3000 páginas");

    // A 5 m page would be 1.6 gigapixels at 203 dpi: refused, and a blank label for ZPL.
    expectError(postFile("/convert/pdf-to-pcx", hugePage, Envelope::raw), 500, "Erro na conversão PDF para PCX",
                "A página 1 do PDF é grande demais para rasterizar a 203.0 dpi");
    expectError(post("/convert/pdf-to-pcx?dpi=1e9", shapesPdf(), "application/pdf"), 500,
                "Erro na conversão PDF para PCX", "A página 1 do PDF é grande demais");
    result = postFile("/convert/pdf-to-zpl", hugePage, Envelope::raw);
    ASSERT_EQ(result.status, 200);
    const std::string preview = jsonOf(result)["bmp_image"].get<std::string>();
    const QImage previewImage =
        QImage::fromData(QByteArray::fromBase64(QByteArray::fromStdString(preview.substr(22))), "PNG");
    EXPECT_EQ(previewImage.size(), QSize(200, 200));

    // Still serving.
    EXPECT_EQ(request("GET", "/health").status, 200);
    EXPECT_EQ(postFile("/convert/bmp-to-zpl", png, Envelope::raw).status, 200);
}
