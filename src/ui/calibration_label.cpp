#include "ui/calibration_label.h"

#include "conversion/image_decoding.h"
#include "label/label_math.h"
#include "label/pcx_encoder.h"
#include "label/ppla_job.h"
#include "label/zpl_gfa.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPen>

#include <algorithm>
#include <stdexcept>

namespace calibration {

namespace {

constexpr double kDpi = 203.0;
constexpr double kBorderMm = 0.25;
constexpr double kTickWidthMm = 0.2;
constexpr double kLabelGapMm = 4.2;
// Keeps the ruler this far away from the centre square.
constexpr double kSquareClearanceMm = 1.0;
constexpr const char* kFontFamily = "Inter";

double tickReachMm(int i)
{
    if (i % 10 == 0)
        return 2.5;
    if (i % 5 == 0)
        return 1.8;
    return 1.0;
}

// A font whose em is `px` pixels on the 203 dpi image (QFont takes points; the image
// answers 203 for its dpi, so points = px * 72 / 203 land on `px` exactly).
QFont fontOfPixels(double px, bool bold)
{
    QFont font(QString::fromLatin1(kFontFamily));
    font.setPointSizeF(px * 72.0 / kDpi);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// Text whose layout box has its top-left corner at (left, top).
void drawTextBox(QPainter& p, const QFont& font, const QString& text, double left, double top)
{
    p.setFont(font);
    const QFontMetricsF metrics(font, p.device());
    p.drawText(QPointF(left, top + metrics.ascent()), text);
}

double textWidth(const QPainter& p, const QFont& font, const QString& text)
{
    return QFontMetricsF(font, p.device()).horizontalAdvance(text);
}

double textHeight(const QPainter& p, const QFont& font)
{
    return QFontMetricsF(font, p.device()).height();
}

void checkSide(int mm)
{
    if (mm < kMinSideMm || mm > kMaxSideMm)
        throw std::invalid_argument("label side must be 1 to 200 mm");
}

} // namespace

double dots(double mm)
{
    return mm / 25.4 * kDpi;
}

double centreSquareMm(int widthMm, int heightMm)
{
    const double tenth = 0.1 * std::min(widthMm, heightMm);
    return std::clamp(tenth, 5.0, 10.0);
}

QImage calibrationImage(int widthMm, int heightMm)
{
    checkSide(widthMm);
    checkSide(heightMm);
    const double W = widthMm;
    const double H = heightMm;
    const int width = static_cast<int>(roundHalfAwayFromZero(dots(W)));
    const int height = static_cast<int>(roundHalfAwayFromZero(dots(H)));
    QImage image(width, height, QImage::Format_RGB32);
    // 203 dpi in the file too, so the font sizes below are in the image's own dots.
    const int dotsPerMeter = static_cast<int>(roundHalfAwayFromZero(kDpi / 0.0254));
    image.setDotsPerMeterX(dotsPerMeter);
    image.setDotsPerMeterY(dotsPerMeter);
    image.fill(Qt::white);

    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);

    // Border: the whole line inside the picture, so every printed edge shows.
    const double border = dots(kBorderMm);
    QPen borderPen(Qt::black, border, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    p.setPen(borderPen);
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(border / 2, border / 2, width - border, height - border));

    const double square = centreSquareMm(widthMm, heightMm);
    const double midX = W / 2;
    const double midY = H / 2;
    const QFont tensFont = fontOfPixels(dots(3.4), true);
    const QFont fivesFont = fontOfPixels(dots(2.4), false);
    const QPen tickPen(Qt::black, dots(kTickWidthMm), Qt::SolidLine, Qt::FlatCap);

    // Ruler along the horizontal middle line: vertical ticks, numbers below.
    for (int i = 0; i <= widthMm; ++i) {
        if (i >= midX - square / 2 - kSquareClearanceMm && i <= midX + square / 2 + kSquareClearanceMm)
            continue;
        const double x = dots(i);
        const double reach = dots(tickReachMm(i));
        p.setPen(tickPen);
        p.drawLine(QPointF(x, dots(midY) - reach), QPointF(x, dots(midY) + reach));
        if (i > 0 && i < widthMm && i % 5 == 0) {
            const QFont& font = i % 10 == 0 ? tensFont : fivesFont;
            const QString text = QString::number(i);
            p.setPen(Qt::black);
            drawTextBox(p, font, text, x - textWidth(p, font, text) / 2, dots(midY + kLabelGapMm));
        }
    }
    // Ruler along the vertical middle line: horizontal ticks, numbers to the right.
    for (int i = 0; i <= heightMm; ++i) {
        if (i >= midY - square / 2 - kSquareClearanceMm && i <= midY + square / 2 + kSquareClearanceMm)
            continue;
        const double y = dots(i);
        const double reach = dots(tickReachMm(i));
        p.setPen(tickPen);
        p.drawLine(QPointF(dots(midX) - reach, y), QPointF(dots(midX) + reach, y));
        if (i > 0 && i < heightMm && i % 5 == 0) {
            const QFont& font = i % 10 == 0 ? tensFont : fivesFont;
            p.setPen(Qt::black);
            drawTextBox(p, font, QString::number(i), dots(midX + kLabelGapMm), y - textHeight(p, font) / 2);
        }
    }

    // The centre square with the label size.
    p.setPen(QPen(Qt::black, border, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(dots(midX - square / 2), dots(midY - square / 2), dots(square), dots(square)));
    const double typeSize = dots(0.22 * square);
    const QFont sizeFont = fontOfPixels(typeSize, true);
    const QString across = QStringLiteral("↔ ") + QString::number(widthMm);
    const QString down = QStringLiteral("↕ ") + QString::number(heightMm);
    p.setPen(Qt::black);
    drawTextBox(p, sizeFont, across, dots(midX) - textWidth(p, sizeFont, across) / 2, dots(midY) - 1.1 * typeSize);
    drawTextBox(p, sizeFont, down, dots(midX) - textWidth(p, sizeFont, down) / 2, dots(midY) + 0.1 * typeSize);
    p.end();
    return image;
}

QByteArray generateCalibrationImageBytes(int widthMm, int heightMm)
{
    const QImage image = calibrationImage(widthMm, heightMm);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        throw std::runtime_error("falha ao codificar a imagem de calibração (PNG)");
    return png;
}

QByteArray calibrationJob(int widthMm, int heightMm, double horizontalMm, double verticalMm, Language language)
{
    const QByteArray png = generateCalibrationImageBytes(widthMm, heightMm);
    const std::optional<RgbaImage> canvas = imagedecoding::decodeOverWhite(png, {QByteArrayLiteral("png")});
    if (!canvas)
        throw std::runtime_error("Não foi possível decodificar a imagem de calibração (PNG).");
    if (language == Language::ppla) {
        const std::vector<std::uint8_t> pcx = PcxEncoder::encodePcx1Bpp(*canvas, true, 128);
        const std::optional<PplaCoords> coords = PplaJob::coordsFromMm(horizontalMm, verticalMm);
        if (!coords)
            throw std::runtime_error("deslocamento inválido");
        const std::vector<std::uint8_t> job = PplaJob::build(pcx, PplaJob::labelSizedHeader(heightMm, widthMm), *coords);
        return QByteArray(reinterpret_cast<const char*>(job.data()), static_cast<qsizetype>(job.size()));
    }
    ZplEncodeOptions options;
    options.method = "ASCII";
    options.dpi = kDpi;
    options.labelWidthMm = widthMm;
    options.labelHeightMm = heightMm;
    options.horizontalOffsetMm = horizontalMm;
    options.verticalOffsetMm = verticalMm;
    options.nonPrintableWidthMm = 0.0;
    return QByteArray::fromStdString(ZplGfa::encode(*canvas, options));
}

} // namespace calibration
