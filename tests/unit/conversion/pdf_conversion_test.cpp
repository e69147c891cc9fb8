// The conversion service on PDFs: first page to a black-and-white BMP (and ZPL), first
// page and all pages to PCX + PNG, in page order, and what happens with documents that
// have no pages, are not PDFs, or are too big to render.

#include "conversion_test_support.h"

#include "conversion/api_service.h"
#include "conversion/raster_pipeline.h"
#include "logging/error_logger.h"
#include "settings/settings_store.h"

#include <QBuffer>
#include <QFile>
#include <QPainter>

#include <gtest/gtest.h>

using namespace convtest;

namespace {

constexpr QSizeF kTwoByOneInch(144, 72); // 406 x 203 dots at 203 dpi

template <typename T>
T value(std::variant<T, std::string> result)
{
    if (auto* error = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << "conversion failed: " << *error;
        return T{};
    }
    return std::get<T>(std::move(result));
}

template <typename T>
std::string error(std::variant<T, std::string> result)
{
    if (auto* text = std::get_if<std::string>(&result))
        return *text;
    ADD_FAILURE() << "conversion succeeded where it should fail";
    return {};
}

// Page p (from 0) carries a black bar 10 pt wide at x = 10 + 30 p, full height.
QByteArray barsPdf(int pages)
{
    return writePdf(kTwoByOneInch, pages, [](QPainter& painter, int page) {
        painter.fillRect(QRectF(10 + 30 * page, 0, 10, 72), Qt::black);
    });
}

// Index (in dots at 203 dpi) of the first black column of the bitmap's middle row.
int firstBlackColumn(const Bitmap& bitmap)
{
    for (int x = 0; x < bitmap.width; ++x)
        if (bitmap.at(x, bitmap.height / 2))
            return x;
    return -1;
}

bool isWhiteBmp(const QByteArray& bmp, int width, int height)
{
    const QImage image = QImage::fromData(bmp, "BMP");
    return image.width() == width && image.height() == height && thresholdImage(image).blackCount() == 0;
}

QString errorLogText()
{
    ErrorLogger::flush();
    QFile file(ErrorLogger::currentFilePath());
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class PdfConversionTest : public ::testing::Test {
protected:
    void SetUp() override { SettingsStore::instance().clear(); }
    ApiService api;
};

} // namespace

TEST_F(PdfConversionTest, PagesComeOutInOrderAndTheFirstPageRouteStopsAtOne)
{
    const QByteArray pdf = barsPdf(3);
    const QList<PdfPageResult> pages = value(outcome(api.convertPdfToPcxAllPagesWithPng(pdf, 128, 203.0)));
    ASSERT_EQ(pages.size(), 3);
    int previous = -1;
    for (int p = 0; p < 3; ++p) {
        const auto bitmap = decodePcx(pages[p].pcx);
        ASSERT_TRUE(bitmap);
        EXPECT_EQ(bitmap->width, 406);
        EXPECT_EQ(bitmap->height, 203);
        EXPECT_TRUE(pcxSetBitIsBlack(pages[p].pcx)); // not inverted
        const int column = firstBlackColumn(*bitmap);
        EXPECT_NEAR(column, (10 + 30 * p) * 203.0 / 72, 1.0) << "page " << p + 1;
        EXPECT_GT(column, previous);
        previous = column;
        // The PNG is the same page.
        const QImage png = QImage::fromData(pages[p].png, "PNG");
        ASSERT_FALSE(png.isNull());
        EXPECT_EQ(thresholdImage(png).black, bitmap->black);
    }

    const PdfPageResult first = value(outcome(api.convertPdfToPcxFirstPageWithPng(pdf, 128, 203.0)));
    EXPECT_EQ(first.pcx, pages[0].pcx);
    EXPECT_EQ(first.png, pages[0].png);
}

TEST_F(PdfConversionTest, ResolutionAndThresholdOfThePcxRoutes)
{
    const QByteArray pdf = writePdf(kTwoByOneInch, 1, [](QPainter& painter, int) {
        painter.fillRect(QRectF(0, 0, 72, 72), QColor(100, 100, 100));
    });
    const auto at300 = decodePcx(value(outcome(api.convertPdfToPcxFirstPageWithPng(pdf, 128, 300.0))).pcx);
    ASSERT_TRUE(at300);
    EXPECT_EQ(at300->width, 600);
    EXPECT_EQ(at300->height, 300);
    EXPECT_EQ(at300->blackCount(), 300 * 300); // grey 100 is dark at 128

    const auto light = decodePcx(value(outcome(api.convertPdfToPcxFirstPageWithPng(pdf, 100, 203.0))).pcx);
    ASSERT_TRUE(light);
    EXPECT_EQ(light->blackCount(), 0); // nothing is darker than 100 here
    const auto none = decodePcx(value(outcome(api.convertPdfToPcxFirstPageWithPng(pdf, 0, 203.0))).pcx);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->blackCount(), 0);
    const auto all = decodePcx(value(outcome(api.convertPdfToPcxFirstPageWithPng(pdf, 256, 203.0))).pcx);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->blackCount(), 406 * 203);
}

TEST_F(PdfConversionTest, BmpRouteIsBlackAndWhiteAtTheGreyBoundary)
{
    const QByteArray pdf = writePdf(kTwoByOneInch, 2, [](QPainter& painter, int) {
        painter.fillRect(QRectF(0, 0, 72, 72), QColor(127, 127, 127));
        painter.fillRect(QRectF(72, 0, 72, 72), QColor(128, 128, 128));
    });
    const QByteArray bmp = value(outcome(api.convertPdfToBmpMonochrome(pdf)));
    ASSERT_TRUE(bmp.startsWith("BM"));
    const QImage image = QImage::fromData(bmp, "BMP");
    ASSERT_EQ(image.size(), QSize(406, 203));
    int others = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (p != qRgb(0, 0, 0) && p != qRgb(255, 255, 255))
                ++others;
        }
    EXPECT_EQ(others, 0);
    EXPECT_EQ(image.pixel(100, 100), qRgb(0, 0, 0));
    EXPECT_EQ(image.pixel(300, 100), qRgb(255, 255, 255));

    // The ZPL of a PDF is that page as a 100 x 50 mm label.
    const QByteArray zpl = value(outcome(api.convertPdfToPrinterProtocol(pdf)));
    EXPECT_EQ(zpl, value(outcome(api.convertBmpToPrinterProtocol(bmp, QStringLiteral("zpl")))));
    EXPECT_TRUE(zpl.startsWith("^XA^LH0,0^PW799^LL400^FO0,0^GFA,"));
}

TEST_F(PdfConversionTest, DocumentsWithoutUsablePages)
{
    struct Case {
        const char* name;
        QByteArray data;
        const char* pcxError; // prefix of the PCX routes' error
        bool notAPdf;         // refused by every route, the BMP route included
    };
    const Case cases[] = {
        {"no pages", minimalPdf({}), "No pages found in PDF or failed to process", false},
        {"not a PDF", QByteArray("GIF89a, certainly not a PDF"), "Falha ao abrir o PDF", true},
        {"truncated PDF", barsPdf(2).left(200), "Falha ao abrir o PDF", true},
        {"page of 1.4 m", minimalPdf({QSizeF(4000, 4000), QSizeF(144, 72)}), "A página 1 do PDF é grande demais", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A PDF without a usable page still gives a blank 200 x 200 image, with the reason in
        // the error log; data that is not a PDF fails, so that nothing gets printed for it.
        auto bmp = outcome(api.convertPdfToBmpMonochrome(c.data));
        auto zpl = outcome(api.convertPdfToPrinterProtocol(c.data));
        if (c.notAPdf) {
            EXPECT_EQ(error(std::move(bmp)).rfind("Falha ao abrir o PDF", 0), 0u);
            EXPECT_EQ(error(std::move(zpl)).rfind("Falha ao abrir o PDF", 0), 0u);
        } else {
            EXPECT_TRUE(isWhiteBmp(value(std::move(bmp)), 200, 200));
            const auto label = decodeZplLabel(value(std::move(zpl)));
            ASSERT_TRUE(label);
            EXPECT_EQ(label->bitmap.blackCount(), 0);
        }
        const std::string first = error(outcome(api.convertPdfToPcxFirstPageWithPng(c.data, 128, 203.0)));
        EXPECT_EQ(first.rfind(c.pcxError, 0), 0u) << first;
        const std::string all = error(outcome(api.convertPdfToPcxAllPagesWithPng(c.data, 128, 203.0)));
        EXPECT_EQ(all.rfind(c.pcxError, 0), 0u) << all;
    }
    EXPECT_TRUE(errorLogText().contains(QStringLiteral("Error converting PDF to BMP")));
}

TEST_F(PdfConversionTest, SizeLimits)
{
    // 3000 pages: too many for the all-pages conversion, refused before rendering; the
    // first page alone is fine.
    const QByteArray many = minimalPdf(QList<QSizeF>(3000, kTwoByOneInch));
    const std::string refused = error(outcome(api.convertPdfToPcxAllPagesWithPng(many, 128, 203.0)));
    EXPECT_EQ(refused, "O PDF tem 3000 páginas; a conversão de todas as páginas aceita no máximo 1000");
    EXPECT_EQ(decodePcx(value(outcome(api.convertPdfToPcxFirstPageWithPng(many, 128, 203.0))).pcx)->width, 406);

    // The output kept for the answer is bounded, not the pixels rendered: with room for two
    // pages' files, the third page is refused.
    const QByteArray three = barsPdf(3);
    const QList<PdfPageResult> pages = value(outcome(api.convertPdfToPcxAllPagesWithPng(three, 128, 203.0)));
    ASSERT_EQ(pages.size(), 3);
    api.setMaxPdfOutputBytes(pages[0].pcx.size() + pages[0].png.size() + pages[1].pcx.size() + pages[1].png.size());
    const std::string bounded = error(outcome(api.convertPdfToPcxAllPagesWithPng(three, 128, 203.0)));
    EXPECT_EQ(bounded.rfind("A conversão do PDF passou do limite de", 0), 0u) << bounded;
    EXPECT_NE(bounded.find("(na página 3)"), std::string::npos) << bounded;
    api.setMaxPdfOutputBytes(ApiService::kMaxPdfOutputBytes);

    // A reasonable page at an absurd or unusable resolution.
    const QByteArray page = barsPdf(1);
    for (double dpi : {100000.0, 0.0, -5.0}) {
        const std::string text = error(outcome(api.convertPdfToPcxFirstPageWithPng(page, 128, dpi)));
        EXPECT_FALSE(text.empty()) << dpi;
    }
}

// A rendered page becomes a 24-bit BMP without Qt's writer; it must be the very file Qt
// writes for the thresholded page, row padding and resolution included.
TEST(MonochromeBmp, SameBytesAsQtsWriterForEveryRowPadding)
{
    for (const QImage::Format format : {QImage::Format_RGBX8888, QImage::Format_RGB888, QImage::Format_ARGB32}) {
        for (int width = 1; width <= 5; ++width) {
            QImage page(width, 3, format);
            page.setDotsPerMeterX(7992 + width);
            page.setDotsPerMeterY(2835);
            for (int y = 0; y < page.height(); ++y)
                for (int x = 0; x < width; ++x) {
                    const int v = 120 + 4 * x + 3 * y; // around the grey boundary
                    page.setPixelColor(x, y, QColor(v, 255 - v, (v * 7) % 256));
                }
            QImage thresholded = page.convertToFormat(QImage::Format_RGB888);
            for (int y = 0; y < thresholded.height(); ++y)
                for (int x = 0; x < width; ++x) {
                    const QColor c = thresholded.pixelColor(x, y);
                    const int level = (299 * c.red() + 587 * c.green() + 114 * c.blue()) / 1000;
                    thresholded.setPixelColor(x, y, level > 127 ? Qt::white : Qt::black);
                }
            QByteArray expected;
            QBuffer buffer(&expected);
            buffer.open(QIODevice::WriteOnly);
            ASSERT_TRUE(thresholded.save(&buffer, "BMP"));
            EXPECT_EQ(rasterpipeline::monochromeBmp(page).toHex().toStdString(), expected.toHex().toStdString())
                << "format " << format << ", width " << width;
        }
    }
}
