// The conversion service on images: protocol choice, decoding and its bounds, the print
// offsets read from the settings for every label, PPLA jobs and PCX files.

#include "conversion_test_support.h"

#include "conversion/api_service.h"
#include "conversion/conversion_budget.h"
#include "logging/error_logger.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"

#include <QFile>

#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include <zlib.h>

using namespace convtest;

namespace {

class ApiServiceTest : public ::testing::Test {
protected:
    // The settings store and the printer service are process-wide, so both are reset before each
    // test, clearing offsets and any default printer.
    void SetUp() override
    {
        SettingsStore::instance().clear();
        PrinterService::instance().reloadFromStore();
    }

    // The address is what matters here, since the offset keys of a default printer are built from
    // it. ASSERT_TRUE in a void helper returns only from the helper, so the caller goes on after a
    // failure.
    static void setDefaultPrinter(const QString& address)
    {
        PrinterDevice printer;
        printer.name = QStringLiteral("Etiquetadora do balcão");
        printer.address = address;
        printer.type = PrinterType::network;
        printer.model = QStringLiteral("ZD220");
        printer.language = QStringLiteral("ZPL");
        ASSERT_TRUE(PrinterService::instance().setDefaultPrinter(printer));
    }

    // Unwraps a successful conversion; on an error it records a failure with the message and
    // returns a default T so the test can continue.
    template <typename T>
    static T value(std::variant<T, std::string> result)
    {
        if (auto* error = std::get_if<std::string>(&result)) {
            ADD_FAILURE() << "conversion failed: " << *error;
            return T{};
        }
        return std::get<T>(std::move(result));
    }

    // The mirror of value(): returns the error text, or records a failure and returns an empty
    // string when the conversion succeeded.
    template <typename T>
    static std::string error(std::variant<T, std::string> result)
    {
        if (auto* text = std::get_if<std::string>(&result))
            return *text;
        ADD_FAILURE() << "conversion succeeded where it should fail";
        return {};
    }

    // gtest builds a new fixture for each test, so each test gets a fresh ApiService.
    ApiService api;
};

// A 2 x 1 row with the two grey levels given, for testing where the black/white threshold falls.
QImage twoGreys(int first, int second)
{
    QImage image(2, 1, QImage::Format_ARGB32);
    image.setPixel(0, 0, qRgb(first, first, first));
    image.setPixel(1, 0, qRgb(second, second, second));
    return image;
}

// Returns the whole error log, or an empty string when the file cannot be opened; flushing first
// includes the latest entries.
QString errorLogText()
{
    ErrorLogger::flush();
    QFile file(ErrorLogger::currentFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

TEST_F(ApiServiceTest, ProtocolNameIgnoresLetterCaseAndUnknownOnesAreRefused)
{
    const QByteArray png = encodeImage(labelPattern(120, 60), "png");
    // The lowercase result is the reference; the other spellings must give byte-identical output.
    const QByteArray zpl = value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("zpl"))));
    ASSERT_TRUE(zpl.startsWith("^XA"));
    EXPECT_EQ(value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("ZPL")))), zpl);
    EXPECT_EQ(value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("Zpl")))), zpl);

    const QByteArray ppla = value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("ppla"))));
    EXPECT_TRUE(splitPplaJob(ppla).wellFormed);
    EXPECT_EQ(value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("PPLA")))), ppla);

    // An unknown name is echoed in the message exactly as given, keeping its case, as with epl and
    // EPL2.
    EXPECT_EQ(error(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("epl")))),
              "Protocolo de impressora não suportado: epl");
    EXPECT_EQ(error(outcome(api.convertImageToPrinterProtocol(png, QStringLiteral("EPL2")))),
              "Protocolo de impressora não suportado: EPL2");
}

TEST_F(ApiServiceTest, FormatsAcceptedByEachEntryPoint)
{
    const QImage picture = labelPattern(200, 100);
    const QByteArray png = encodeImage(picture, "png");
    const QByteArray bmp = encodeImage(picture, "bmp");
    const QByteArray webp = encodeImage(picture, "webp", 100); // quality 100: lossless

    // PNG output is the reference. The BMP entry takes PNG and BMP but refuses WebP, while the
    // detecting entry takes all three with identical output, which needs the WebP to decode to the
    // same pixels.
    const QByteArray expected = value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("zpl"))));
    EXPECT_EQ(value(outcome(api.convertBmpToPrinterProtocol(bmp, QStringLiteral("zpl")))), expected);
    EXPECT_EQ(error(outcome(api.convertBmpToPrinterProtocol(webp, QStringLiteral("zpl")))),
              "Não foi possível decodificar a imagem. Formatos suportados: PNG, BMP.");

    for (const QByteArray& data : {png, bmp, webp})
        EXPECT_EQ(value(outcome(api.convertImageToPrinterProtocol(data, QStringLiteral("zpl")))), expected);
    // The two entries list different formats in their decode error.
    EXPECT_EQ(error(outcome(api.convertImageToPrinterProtocol(QByteArray("not an image"), QStringLiteral("zpl")))),
              "Não foi possível decodificar a imagem. Formatos suportados: PNG, BMP, WEBP.");
}

TEST_F(ApiServiceTest, LabelSizeOnlyThroughTheDetectingEntryAndOnlyForZpl)
{
    const QByteArray png = encodeImage(labelPattern(120, 60), "png");
    const QByteArray fixed = value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("zpl"))));
    // Without a size, the ZPL header always uses a print width of 799 and a label length of 400
    // dots.
    EXPECT_TRUE(fixed.startsWith("^XA^LH0,0^PW799^LL400^FO0,0^GFA,")) << fixed.left(40).toStdString();

    // With 40 and 60 mm, the header holds ^PW480 (60 x 8) and ^LL320 (40 x 8), at 8 dots for each
    // millimetre.
    const QByteArray sized = value(outcome(api.convertImageToPrinterProtocol(png, QStringLiteral("zpl"), 40.0, 60.0)));
    EXPECT_TRUE(sized.startsWith("^XA^LH0,0^PW480^LL320^FO0,0^GFA,")) << sized.left(40).toStdString();

    // For PPLA, the size arguments change nothing: the output equals the fixed-size conversion.
    EXPECT_EQ(value(outcome(api.convertImageToPrinterProtocol(png, QStringLiteral("ppla"), 40.0, 60.0))),
              value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("ppla")))));
}

TEST_F(ApiServiceTest, StoredOffsetsMoveEveryNextLabel)
{
    const QByteArray png = encodeImage(labelPattern(100, 50), "png");
    const QString address = QStringLiteral("192.168.10.20:9100");
    // withPrinter picks the key prefix; left and right are the stored strings, where nullopt
    // leaves a key unset; fieldOrigin and pplaRecord are the expected ZPL origin and PPLA record
    // line.
    struct Case {
        bool withPrinter;
        std::optional<QString> left, right;
        const char* fieldOrigin;
        const char* pplaRecord;
    };
    // Worked values at 8 dots per mm: 1,5 gives 12 and -2 gives -16 in ZPL, while PPLA keeps the
    // row at 0. abc reads as 0 and a padded 0.5 as 4. For 2000, the PPLA record caps the column at
    // 9999.
    const Case cases[] = {
        {false, std::nullopt, std::nullopt, "^FO0,0^", "1Y11000000008gfx0"},
        // decimal comma; 1.5 mm right, 2 mm up (a row cannot go above 0)
        {false, QStringLiteral("1,5"), QStringLiteral("-2"), "^FO12,-16^", "1Y11000000128gfx0"},
        {true, QStringLiteral("3"), QStringLiteral("2"), "^FO24,16^", "1Y11001600248gfx0"},
        {true, QStringLiteral("abc"), QStringLiteral(" 0.5 "), "^FO0,4^", "1Y11000400008gfx0"},
        {true, QStringLiteral("2000"), QStringLiteral("-1"), "^FO15984,-8^", "1Y11000099998gfx0"},
        // not finite: no offset for ZPL; PPLA falls back to the origin for both
        {true, QStringLiteral("inf"), QStringLiteral("1"), "^FO0,8^", "1Y11000000008gfx0"},
    };
    for (const Case& c : cases) {
        // Cleared for every case so that no key from an earlier case can be read.
        SettingsStore::instance().clear();
        if (c.withPrinter)
            setDefaultPrinter(address);
        // With a default printer, the keys start with printer_ followed by its address; without
        // one, they start with printer alone.
        const QString prefix = c.withPrinter ? QStringLiteral("printer_") + address : QStringLiteral("printer");
        // The keys of the other form must not be read.
        const QString decoy = c.withPrinter ? QStringLiteral("printer") : QStringLiteral("printer_") + address;
        // Read by mistake, the decoy value 7 would show up as ^FO56,56 and fail the case.
        SettingsStore::instance().setString(decoy + QStringLiteral("_label_exposed_left_mm"), QStringLiteral("7"));
        SettingsStore::instance().setString(decoy + QStringLiteral("_label_exposed_right_mm"), QStringLiteral("7"));
        if (c.left)
            SettingsStore::instance().setString(prefix + QStringLiteral("_label_exposed_left_mm"), *c.left);
        if (c.right)
            SettingsStore::instance().setString(prefix + QStringLiteral("_label_exposed_right_mm"), *c.right);

        const QByteArray zpl = value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("zpl"))));
        EXPECT_TRUE(zpl.contains(c.fieldOrigin)) << c.fieldOrigin << " in " << zpl.left(40).toStdString();
        const PplaParts ppla = splitPplaJob(value(outcome(api.convertBmpToPrinterProtocol(png, QStringLiteral("ppla")))));
        EXPECT_TRUE(ppla.wellFormed);
        EXPECT_EQ(ppla.recordLine.toStdString(), c.pplaRecord) << c.fieldOrigin;
        // The PPLA size commands do not depend on the offsets and are the same in every case.
        EXPECT_EQ(ppla.heightCommand, "M0500");
        EXPECT_EQ(ppla.widthCommand, "f326");
    }
    // Falling back to the origin for PPLA leaves this entry in the error log.
    EXPECT_TRUE(errorLogText().contains(QStringLiteral("Erro ao obter coordenadas PPLA de prefs")));
}

TEST_F(ApiServiceTest, PplaJobCarriesTheImageInBlackAndWhite)
{
    // grey 127 prints, 128 does not; a transparent pixel counts by its colour
    QImage picture = twoGreys(127, 128);
    // copy() widens the image to three pixels, and the third is then set to fully transparent
    // black.
    picture = picture.copy(0, 0, 3, 1);
    picture.setPixel(2, 0, qRgba(0, 0, 0, 0));
    const PplaParts job = splitPplaJob(value(outcome(
        api.convertBmpToPrinterProtocol(encodeImage(picture, "png"), QStringLiteral("ppla")))));
    ASSERT_TRUE(job.wellFormed);
    const auto pcx = decodePcx(job.pcx);
    ASSERT_TRUE(pcx);
    ASSERT_EQ(pcx->width, 3);
    // 127 prints and 128 does not; the transparent third pixel prints because its colour is black.
    EXPECT_TRUE(pcx->at(0, 0));
    EXPECT_FALSE(pcx->at(1, 0));
    EXPECT_TRUE(pcx->at(2, 0));
    EXPECT_FALSE(pcxSetBitIsBlack(job.pcx)); // inverted: a set bit is white
}

TEST_F(ApiServiceTest, ImagesToPcxDrawOverWhite)
{
    QImage clear(30, 10, QImage::Format_ARGB32);
    clear.fill(qRgba(0, 0, 0, 0));
    // Unlike the PPLA job above, the PCX conversion draws over white, so a fully transparent black
    // image has no black pixel.
    const auto white = decodePcx(value(outcome(api.convertImageToPcx(encodeImage(clear, "png")))));
    ASSERT_TRUE(white);
    EXPECT_EQ(white->width, 30);
    EXPECT_EQ(white->blackCount(), 0);

    const QImage picture = labelPattern(90, 40);
    const QByteArray fromWebp = value(outcome(api.convertImageToPcx(encodeImage(picture, "webp", 100))));
    const auto bitmap = decodePcx(fromWebp);
    ASSERT_TRUE(bitmap);
    // The lossless WebP must match the thresholded original pixel for pixel, and the PNG entry
    // must give the same bytes.
    EXPECT_EQ(bitmap->black, thresholdImage(picture).black);
    EXPECT_EQ(value(outcome(api.convertPngToPcx(encodeImage(picture, "png")))), fromWebp);

    // convertPngToPcx takes PNG only and reports in English, while the general entry lists three
    // formats.
    EXPECT_EQ(error(outcome(api.convertPngToPcx(encodeImage(picture, "bmp")))), "Failed to decode PNG");
    EXPECT_EQ(error(outcome(api.convertImageToPcx(QByteArray("GIF89a?")))),
              "Não foi possível decodificar a imagem para PCX. Formatos suportados: PNG, BMP, WEBP.");
}

TEST_F(ApiServiceTest, PcxWrappedIntoALabelSizedPplaJob)
{
    const QByteArray pcx = value(outcome(api.convertImageToPcx(encodeImage(labelPattern(40, 20), "png"))));
    PplaParts job = splitPplaJob(value(outcome(api.wrapPcxIntoPpla(pcx))));
    ASSERT_TRUE(job.wellFormed);
    // With no size, the wrap uses the same label as the fixed ZPL header: 400 and 799 dots.
    EXPECT_EQ(job.heightCommand, "M0400");
    EXPECT_EQ(job.widthCommand, "f799");
    EXPECT_EQ(job.pcx, pcx);
    EXPECT_EQ(job.recordLine, "1Y11000000008gfx0");

    // 3 mm = 24 dots, which appears as 0024 in the record; the sizes 30 and 60 mm give M0240 and
    // f480 at 8 dots per mm.
    SettingsStore::instance().setString(QStringLiteral("printer_label_exposed_left_mm"), QStringLiteral("3"));
    job = splitPplaJob(value(outcome(api.wrapPcxIntoPpla(pcx, 30.0, 60.0))));
    EXPECT_EQ(job.heightCommand, "M0240");
    EXPECT_EQ(job.widthCommand, "f480");
    EXPECT_EQ(job.recordLine, "1Y11000000248gfx0");
}

TEST_F(ApiServiceTest, DamagedAndOversizedImagesAreRefusedWithoutDecoding)
{
    const QByteArray png = encodeImage(labelPattern(300, 200), "png");
    const std::string message = "Não foi possível decodificar a imagem. Formatos suportados: PNG, BMP.";
    // Half a PNG and an empty array both fail with the plain decode message.
    EXPECT_EQ(error(outcome(api.convertBmpToPrinterProtocol(png.left(png.size() / 2), QStringLiteral("zpl")))), message);
    EXPECT_EQ(error(outcome(api.convertBmpToPrinterProtocol(QByteArray(), QStringLiteral("zpl")))), message);

    // Headers that claim far more pixels than the few bytes behind them. The codec itself
    // refuses a header beyond its own sanity bound (100000 x 100000); one within it but above
    // the label limit is said to be too large, with the size and the limit, on every entry.
    auto bmpClaiming = [](qint32 width, qint32 height) {
        // Overwrites the little-endian width at byte 18 and height at byte 22 of the BMP header,
        // keeping the 8 x 8 pixel data, so the header claims a size the bytes cannot hold.
        QByteArray bmp = encodeImage(labelPattern(8, 8), "bmp");
        for (int i = 0; i < 4; ++i) {
            bmp[18 + i] = static_cast<char>((width >> (8 * i)) & 0xFF);
            bmp[22 + i] = static_cast<char>((height >> (8 * i)) & 0xFF);
        }
        return bmp;
    };
    EXPECT_EQ(error(outcome(api.convertBmpToPrinterProtocol(bmpClaiming(100000, 100000), QStringLiteral("zpl")))), message);
    const QByteArray bmp = bmpClaiming(10000, 10000);
    // 10000 x 10000 = 100,000,000 pixels; divided by 1,048,576, that gives 95,4 megapixels,
    // written with a decimal comma.
    const std::string tooLarge = "Imagem muito grande: 10000 x 10000 pixels, 95,4 megapixels (limite: 64 megapixels)";
    EXPECT_EQ(error(outcome(api.convertBmpToPrinterProtocol(bmp, QStringLiteral("zpl")))), tooLarge);
    EXPECT_EQ(error(outcome(api.convertImageToPrinterProtocol(bmp, QStringLiteral("zpl")))), tooLarge);
    EXPECT_EQ(error(outcome(api.convertImageToPcx(bmp))), tooLarge);

    // A PNG whose header (with a valid checksum) claims 9000 x 9000 pixels.
    QByteArray bigPng = encodeImage(labelPattern(8, 8), "png");
    auto put32be = [&bigPng](int at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            bigPng[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
    };
    // In a PNG, the IHDR width and height are big-endian at bytes 16 and 20. The CRC at byte 29
    // covers the 17 bytes of chunk type and data starting at 12, so it is recomputed. 9000 x 9000
    // / 1,048,576 gives 77,2.
    put32be(16, 9000);
    put32be(20, 9000);
    put32be(29, static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef*>(bigPng.constData() + 12), 17)));
    EXPECT_EQ(error(outcome(api.convertBmpToPrinterProtocol(bigPng, QStringLiteral("ppla")))),
              "Imagem muito grande: 9000 x 9000 pixels, 77,2 megapixels (limite: 64 megapixels)");
    // rfind with position 0 checks only that the message starts with this text.
    EXPECT_EQ(error(outcome(api.convertPngToPcx(bigPng))).rfind("Imagem muito grande: 9000 x 9000 pixels", 0), 0u);
}

TEST_F(ApiServiceTest, MemoryIsReservedForTheLabelAnImageIsFittedToAndLabelsBeyondTheLargestAreRefused)
{
    const QByteArray bmp = encodeImage(labelPattern(10, 10), "bmp");
    ConversionBudget& budget = ConversionBudget::instance();
    const std::int64_t savedLimit = budget.limitBytes();
    const std::chrono::milliseconds savedWait = budget.maxWait();
    constexpr std::int64_t kMiB = 1024 * 1024;
    // The process-wide budget is shrunk to 48 MiB with a 200 ms wait, and the saved values are
    // restored after the block.
    budget.configure(48 * kMiB, std::chrono::milliseconds(200));
    {
        // 12 MiB left: enough for the picture on a 100 x 50 mm label, not on a 250 x 250 mm
        // one (about 31 MB of fitted pixels), however small the picture.
        const ConversionBudget::Reservation held = QCoro::waitFor(budget.reserve(36 * kMiB));
        EXPECT_FALSE(value(outcome(api.convertImageToPrinterProtocol(bmp, QStringLiteral("zpl")))).isEmpty());
        // The 250 x 250 mm label cannot fit in the 12 MiB left and is refused with the
        // memory-limit message.
        EXPECT_EQ(error(outcome(api.convertImageToPrinterProtocol(bmp, QStringLiteral("zpl"), 250.0, 250.0))),
                  "O agente está no limite de memória para conversões; tente novamente em alguns segundos");
        // The refused conversion holds nothing, so only the 36 MiB of the held reservation stays
        // reserved.
        EXPECT_EQ(budget.reservedBytes(), 36 * kMiB);
    }
    budget.configure(savedLimit, savedWait);

    // labelSizeProblem accepts sizes above 0 up to 300 mm. The width is checked first: with 1000 x
    // 1000 and with -10 and no height, the width message is the one given, with the number in its
    // shortest form.
    struct Case {
        std::optional<double> widthMm, heightMm;
        const char* problem; // nullptr: usable
    } cases[] = {
        {std::nullopt, std::nullopt, nullptr},
        {300.0, 300.0, nullptr},
        {300.5, 50.0, "A largura da etiqueta deve ser maior que 0 e no máximo 300 mm (recebido: 300.5)"},
        {100.0, 1000.0, "A altura da etiqueta deve ser maior que 0 e no máximo 300 mm (recebido: 1000)"},
        {0.0, 50.0, "A largura da etiqueta deve ser maior que 0 e no máximo 300 mm (recebido: 0)"},
        {-10.0, std::nullopt, "A largura da etiqueta deve ser maior que 0 e no máximo 300 mm (recebido: -10)"},
    };
    for (const Case& c : cases) {
        const std::optional<QString> problem = ApiService::labelSizeProblem(c.widthMm, c.heightMm);
        EXPECT_EQ(problem.value_or(QString()).toStdString(), c.problem ? c.problem : "");
    }
    // The conversion itself refuses such a label before it reserves or decodes anything.
    EXPECT_EQ(error(outcome(api.convertImageToPrinterProtocol(bmp, QStringLiteral("zpl"), 1000.0, 1000.0))),
              "A largura da etiqueta deve ser maior que 0 e no máximo 300 mm (recebido: 1000)");
}

TEST_F(ApiServiceTest, ACancelledRequestStopsItsConversionsAtTheNextStage)
{
    const QByteArray png = encodeImage(labelPattern(120, 60), "png");
    const auto cancelled = std::make_shared<std::atomic_bool>(false);
    // The token is shared, so storing true in it later stops this service's next conversions.
    api.setCancelToken(cancelled);
    EXPECT_FALSE(value(outcome(api.convertImageToPrinterProtocol(png, QStringLiteral("zpl")))).isEmpty());
    cancelled->store(true);
    const std::string stopped = "Conversão cancelada: a requisição já foi respondida";
    EXPECT_EQ(error(outcome(api.convertImageToPrinterProtocol(png, QStringLiteral("zpl")))), stopped);
    EXPECT_EQ(error(outcome(api.convertImageToPcx(png))), stopped);

    // A page that waits for memory when its request gives up does not convert once it gets it.
    cancelled->store(false);
    ConversionBudget& budget = ConversionBudget::instance();
    // Reserving the whole limit makes the next conversion wait in the budget's queue, as
    // waitingCount shows.
    std::optional<ConversionBudget::Reservation> all = QCoro::waitFor(budget.reserve(budget.limitBytes()));
    auto waiting = captured(api.convertImageToPrinterProtocol(png, QStringLiteral("zpl")));
    EXPECT_EQ(budget.waitingCount(), 1);
    cancelled->store(true);
    // Cancelled first, then released: the waiting conversion gets its memory, sees the token and
    // returns the cancel message, leaving nothing reserved.
    all.reset();
    const auto result = QCoro::waitFor(std::move(waiting));
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), stopped);
    EXPECT_EQ(budget.reservedBytes(), 0);
}
