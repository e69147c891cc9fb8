#include "label_drawing.h"

#include <QBuffer>
#include <QFont>
#include <QPageSize>
#include <QPainter>
#include <QPainterPath>
#include <QPdfWriter>

#include <random>

namespace benchlabel {

namespace {

// Module widths of a barcode that looks like Code 128: start, data, stop.
std::vector<int> barcodeModules()
{
    std::mt19937 rng(128);
    std::uniform_int_distribution<int> width(1, 4);
    std::vector<int> modules{2, 1, 1, 2, 3, 2};
    for (int i = 0; i < 6 * 14; ++i)
        modules.push_back(width(rng));
    for (int w : {2, 3, 3, 1, 1, 1, 2})
        modules.push_back(w);
    return modules;
}

void drawQrLike(QPainter& p, const QRectF& area)
{
    constexpr int n = 25;
    const double m = area.width() / n;
    std::mt19937 rng(25);
    std::bernoulli_distribution dark(0.5);
    auto finder = [&](int cx, int cy) {
        p.fillRect(QRectF(area.x() + cx * m, area.y() + cy * m, 7 * m, 7 * m), Qt::black);
        p.fillRect(QRectF(area.x() + (cx + 1) * m, area.y() + (cy + 1) * m, 5 * m, 5 * m), Qt::white);
        p.fillRect(QRectF(area.x() + (cx + 2) * m, area.y() + (cy + 2) * m, 3 * m, 3 * m), Qt::black);
    };
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const bool inFinder = (x < 8 && y < 8) || (x >= n - 8 && y < 8) || (x < 8 && y >= n - 8);
            if (!inFinder && dark(rng))
                p.fillRect(QRectF(area.x() + x * m, area.y() + y * m, m, m), Qt::black);
        }
    finder(0, 0);
    finder(n - 7, 0);
    finder(0, n - 7);
}

} // namespace

void draw(QPainter& p, const QSizeF& size)
{
    const double s = size.width() / 799.0;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(QPointF(0, 0), size), 16 * s, 16 * s);
    p.fillPath(card, Qt::white);
    p.setPen(QPen(Qt::black, 4 * s));
    p.drawRoundedRect(QRectF(6 * s, 6 * s, size.width() - 12 * s, size.height() - 12 * s), 12 * s, 12 * s);
    p.drawLine(QPointF(6 * s, 92 * s), QPointF(size.width() - 6 * s, 92 * s));

    QFont font(QStringLiteral("DejaVu Sans"));
    auto text = [&](double px, bool bold, const QPointF& at, const QString& t) {
        font.setPixelSize(std::max(1, static_cast<int>(px * s)));
        font.setBold(bold);
        p.setFont(font);
        p.drawText(at * s, t);
    };
    p.setPen(Qt::black);
    text(40, true, QPointF(24, 62), QStringLiteral("EXPEDIÇÃO 0427"));
    text(22, false, QPointF(480, 56), QStringLiteral("Pedido 2026-118734"));
    text(18, false, QPointF(24, 124), QStringLiteral("Destinatário: Joana Albuquerque"));
    text(16, false, QPointF(24, 150), QStringLiteral("Rua das Palmeiras, 1534 - ap. 72"));
    text(16, false, QPointF(24, 174), QStringLiteral("01310-200  São Paulo - SP"));
    text(12, false, QPointF(24, 196), QStringLiteral("Peso 1,250 kg  Volumes 1/1  Transportadora 04"));

    // Barcode with its human-readable line.
    const std::vector<int> modules = barcodeModules();
    double x = 24 * s;
    const double unit = 1.9 * s;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (i % 2 == 0)
            p.fillRect(QRectF(x, 214 * s, modules[i] * unit, 120 * s), Qt::black);
        x += modules[i] * unit;
    }
    text(14, false, QPointF(120, 356), QStringLiteral("7 891234 567895 0427"));

    drawQrLike(p, QRectF(590 * s, 120 * s, 175 * s, 175 * s));
    text(11, false, QPointF(600, 318), QStringLiteral("rastreio.exemplo/0427"));
    p.restore();
}

QImage image(int width)
{
    // 799 x 400 and 1598 x 800: 100 x 50 mm at 203 and 406 dpi.
    QImage img(width, (width * 400 + 399) / 799, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    draw(p, QSizeF(img.size()));
    p.end();
    return img;
}

QByteArray png(int width)
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image(width).save(&buffer, "PNG");
    return out;
}

QByteArray pdf()
{
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    QPdfWriter writer(&buffer);
    writer.setPageSize(QPageSize(QSizeF(100, 50), QPageSize::Millimeter));
    writer.setPageMargins(QMarginsF(0, 0, 0, 0));
    writer.setResolution(203);
    QPainter p(&writer);
    draw(p, QSizeF(writer.width(), writer.height()));
    p.end();
    return out;
}

} // namespace benchlabel
