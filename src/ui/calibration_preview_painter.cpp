#include "ui/calibration_preview_painter.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

const QColor kGrey500(0x9E, 0x9E, 0x9E);
// The offset being edited glows in the screens' blue.
const QColor kAccent(0x3B, 0x82, 0xF6);

double finiteOr(double v, double fallback)
{
    return std::isfinite(v) ? v : fallback;
}

QColor withAlpha(QColor c, double alpha)
{
    c.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
    return c;
}

} // namespace

CalibrationPreviewPainter::CalibrationPreviewPainter(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    connect(this, &CalibrationPreviewPainter::changed, this, [this] { update(); });
}

template <typename T>
void CalibrationPreviewPainter::assign(T& field, const T& value)
{
    if (field == value)
        return;
    field = value;
    emit changed();
}

void CalibrationPreviewPainter::setSelectedOffsetType(const QString& v) { assign(m_selected, v); }
void CalibrationPreviewPainter::setHorizontalMm(double v) { assign(m_horizontal, v); }
void CalibrationPreviewPainter::setVerticalMm(double v) { assign(m_vertical, v); }
void CalibrationPreviewPainter::setHover(bool v) { assign(m_hover, v); }
void CalibrationPreviewPainter::setPulse(double v) { assign(m_pulse, v); }
void CalibrationPreviewPainter::setPpla(bool v) { assign(m_ppla, v); }
void CalibrationPreviewPainter::setLabelWidthMm(double v) { assign(m_width, v); }
void CalibrationPreviewPainter::setLabelHeightMm(double v) { assign(m_height, v); }

CalibrationPreviewPainter::Layout CalibrationPreviewPainter::layoutMm() const
{
    Layout l;
    l.left = std::clamp(finiteOr(m_horizontal, 0), 0.0, kMaxDrawnOffsetMm);
    const double vertical = std::clamp(finiteOr(m_vertical, 0), 0.0, kMaxDrawnOffsetMm);
    l.top = m_ppla ? 0.0 : vertical;
    l.bottom = m_ppla ? vertical : 0.0;
    l.width = std::max(1.0, finiteOr(m_width, 100));
    l.height = std::max(1.0, finiteOr(m_height, 50));
    return l;
}

double CalibrationPreviewPainter::aspectRatio() const
{
    const Layout l = layoutMm();
    return (l.left + l.width) / (l.top + l.height + l.bottom);
}

void CalibrationPreviewPainter::paint(QPainter* p)
{
    const Layout l = layoutMm();
    const double sx = width() / (l.left + l.width);
    const double sy = height() / (l.top + l.height + l.bottom);
    if (!(sx > 0) || !(sy > 0))
        return;
    p->setRenderHint(QPainter::Antialiasing, true);

    // Offset strips, the one being edited pulsing over its grey.
    const QRectF leftStrip(0, 0, l.left * sx, height());
    const QRectF verticalStrip = m_ppla ? QRectF(0, (l.top + l.height) * sy, width(), l.bottom * sy)
                                        : QRectF(0, 0, width(), l.top * sy);
    p->fillRect(leftStrip, kGrey500);
    p->fillRect(verticalStrip, kGrey500);
    const QRectF& selected = m_selected == QLatin1String("vertical") ? verticalStrip : leftStrip;
    p->fillRect(selected, withAlpha(kAccent, 0.25 + 0.45 * std::clamp(m_pulse, 0.0, 1.0)));

    // The label.
    const QRectF label(l.left * sx, l.top * sy, l.width * sx, l.height * sy);
    const QPen outline(Qt::black, 2);
    p->setPen(outline);
    p->setBrush(Qt::white);
    p->drawRect(label);
    const double inset = 1.5;
    if (l.height > 2 * inset) {
        p->drawLine(QPointF(label.left(), (l.top + inset) * sy), QPointF(label.right(), (l.top + inset) * sy));
        p->drawLine(QPointF(label.left(), (l.top + l.height - inset) * sy),
                    QPointF(label.right(), (l.top + l.height - inset) * sy));
    }
    const double frame = 3.0;
    if (l.width > 2 * frame && l.height > 2 * frame) {
        const double radius = sx + sy;
        p->drawRoundedRect(QRectF((l.left + frame) * sx, (l.top + frame) * sy, (l.width - 2 * frame) * sx,
                                  (l.height - 2 * frame) * sy),
                           radius, radius);
    }

    if (m_hover) {
        p->setPen(QPen(withAlpha(Qt::black, 0.08), 1));
        for (double mm = 5; mm < l.width; mm += 5)
            p->drawLine(QPointF((l.left + mm) * sx, label.top()), QPointF((l.left + mm) * sx, label.bottom()));
        for (double mm = 5; mm < l.height; mm += 5)
            p->drawLine(QPointF(label.left(), (l.top + mm) * sy), QPointF(label.right(), (l.top + mm) * sy));
        // Corner marks of the whole drawing.
        const double mark = 12;
        const double w = width();
        const double h = height();
        p->setPen(QPen(withAlpha(Qt::black, 0.35), 2));
        p->drawLine(QPointF(1, 1), QPointF(1 + mark, 1));
        p->drawLine(QPointF(1, 1), QPointF(1, 1 + mark));
        p->drawLine(QPointF(w - 1, 1), QPointF(w - 1 - mark, 1));
        p->drawLine(QPointF(w - 1, 1), QPointF(w - 1, 1 + mark));
        p->drawLine(QPointF(1, h - 1), QPointF(1 + mark, h - 1));
        p->drawLine(QPointF(1, h - 1), QPointF(1, h - 1 - mark));
        p->drawLine(QPointF(w - 1, h - 1), QPointF(w - 1 - mark, h - 1));
        p->drawLine(QPointF(w - 1, h - 1), QPointF(w - 1, h - 1 - mark));
    }
}
