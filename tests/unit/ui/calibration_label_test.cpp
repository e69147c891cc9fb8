// The calibration label's picture, checked by its dots, and the printer jobs made of it.
#include "unit/ui/calibration_geometry.h"

#include "conversion_test_support.h"
#include "ui/calibration_label.h"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>

namespace {

calibtest::Dots dotsOf(const QImage& image)
{
    // The printer's decision: dark below grey 128.
    auto grey = std::make_shared<QImage>(image.convertToFormat(QImage::Format_Grayscale8));
    return {grey->width(), grey->height(), [grey](int x, int y) {
                return x >= 0 && y >= 0 && x < grey->width() && y < grey->height() && grey->constScanLine(y)[x] < 128;
            }};
}

calibtest::Dots dotsOf(const convtest::Bitmap& bitmap)
{
    return {bitmap.width, bitmap.height, [bitmap](int x, int y) {
                return x >= 0 && y >= 0 && x < bitmap.width && y < bitmap.height && bitmap.at(x, y);
            }};
}

} // namespace

// Sizes, the centre square and the whole drawing for several label sizes.
TEST(CalibrationLabel, PictureMatchesTheLabelGeometry)
{
    struct Case {
        int w, h;
        int pixelsW, pixelsH;
        double squareMm;
    };
    const Case cases[] = {
        {100, 50, 799, 400, 5},   // 10 % of 50 is exactly 5
        {200, 200, 1598, 1598, 10},
        {60, 40, 480, 320, 5},    // 10 % below 5 -> 5
        {150, 80, 1199, 639, 8},  // 10 % of 80
        {120, 130, 959, 1039, 10},// 12 -> at most 10
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        EXPECT_DOUBLE_EQ(calibration::centreSquareMm(c.w, c.h), c.squareMm);
        const QByteArray png = calibration::generateCalibrationImageBytes(c.w, c.h);
        ASSERT_TRUE(png.startsWith("\x89PNG"));
        QImage image;
        ASSERT_TRUE(image.loadFromData(png, "PNG"));
        EXPECT_EQ(image.width(), c.pixelsW);
        EXPECT_EQ(image.height(), c.pixelsH);
        EXPECT_EQ(std::lround(image.dotsPerMeterX() * 0.0254), 203) << "the file says 203 dpi";
        const QStringList faults = calibtest::geometryFaults(dotsOf(image), c.w, c.h);
        EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
    }
}

// The checker itself finds a picture that is not the calibration label: a blank label,
// and one drawn for another size.
TEST(CalibrationLabel, GeometryCheckRejectsOtherPictures)
{
    QImage blank(799, 400, QImage::Format_RGB32);
    blank.fill(Qt::white);
    EXPECT_FALSE(calibtest::geometryFaults(dotsOf(blank), 100, 50).isEmpty());
    const QImage other = calibration::calibrationImage(100, 60);
    EXPECT_FALSE(calibtest::geometryFaults(dotsOf(other), 100, 50).isEmpty());
}

TEST(CalibrationLabel, SidesOutsideOneTo200AreRefused)
{
    for (auto [w, h] : {std::pair{0, 50}, std::pair{100, 0}, std::pair{201, 50}, std::pair{100, 201}})
        EXPECT_THROW(calibration::calibrationImage(w, h), std::invalid_argument) << w << "x" << h;
    const QImage tiny = calibration::calibrationImage(1, 1);
    EXPECT_EQ(tiny.size(), QSize(8, 8));
}

// The ZPL job: the picture at the offsets (^FO in dots), the label size (plus the offsets) in ^PW / ^LL, and
// the graphic, decoded dot for dot, is the label.
TEST(CalibrationLabel, ZplJobCarriesTheLabelAtTheOffsets)
{
    const QByteArray zpl = calibration::calibrationJob(100, 50, 2.5, 1.0, calibration::Language::zpl);
    ASSERT_TRUE(zpl.startsWith("^XA"));
    const std::optional<convtest::ZplLabel> label = convtest::decodeZplLabel(zpl);
    ASSERT_TRUE(label);
    EXPECT_EQ(label->fieldX, 20); // round(2.5 / 25.4 * 203)
    EXPECT_EQ(label->fieldY, 8);
    // The print area grows by the offsets.
    EXPECT_EQ(label->printWidth, 799 + 20);
    EXPECT_EQ(label->labelLength, 400 + 8);
    const QStringList faults = calibtest::geometryFaults(dotsOf(label->bitmap), 100, 50);
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
}

// The PPLA job: label-sized header, the offsets as row and column, and the PCX image equal
// to the picture thresholded at 128, dot for dot.
TEST(CalibrationLabel, PplaJobCarriesTheLabelAtTheOffsets)
{
    const QByteArray job = calibration::calibrationJob(100, 50, 3.0, 0.0, calibration::Language::ppla);
    const convtest::PplaParts parts = convtest::splitPplaJob(job);
    ASSERT_TRUE(parts.wellFormed);
    EXPECT_EQ(parts.heightCommand, "M0400");
    EXPECT_EQ(parts.widthCommand, "f799");
    EXPECT_EQ(parts.recordLine, "1Y11000000248gfx0");
    EXPECT_TRUE(job.endsWith("\x02xCGgfx0\r\n\x02Q\r\n"));
    const std::optional<convtest::Bitmap> pcx = convtest::decodePcx(parts.pcx);
    ASSERT_TRUE(pcx);
    const QImage picture = calibration::calibrationImage(100, 50);
    const convtest::Bitmap expected = convtest::thresholdImage(picture, 128);
    ASSERT_EQ(pcx->width, expected.width);
    ASSERT_EQ(pcx->height, expected.height);
    EXPECT_EQ(pcx->black, expected.black);
    const QStringList faults = calibtest::geometryFaults(dotsOf(*pcx), 100, 50);
    EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();

    // A 200 x 30 label at 12 mm and 7.5 mm.
    const convtest::PplaParts wide = convtest::splitPplaJob(calibration::calibrationJob(200, 30, 12, 7.5, calibration::Language::ppla));
    EXPECT_EQ(wide.heightCommand, "M0240");
    EXPECT_EQ(wide.widthCommand, "f1598");
    EXPECT_EQ(wide.recordLine, "1Y11006000968gfx0");
}
