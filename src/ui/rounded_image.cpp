#include "ui/rounded_image.h"

#include <QPainter>
#include <QPainterPath>

RoundedImage::RoundedImage(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    connect(this, &QQuickItem::widthChanged, this, &RoundedImage::imageChanged);
    connect(this, &QQuickItem::heightChanged, this, &RoundedImage::imageChanged);
}

void RoundedImage::setImage(const QImage& image)
{
    m_image = image;
    emit imageChanged();
    update();
}

void RoundedImage::setRadius(double radius)
{
    if (radius == m_radius)
        return;
    m_radius = radius;
    emit radiusChanged();
    update();
}

void RoundedImage::setSmoothScaling(bool smooth)
{
    if (smooth == m_smooth)
        return;
    m_smooth = smooth;
    emit imageChanged();
    update();
}

QRectF RoundedImage::paintedRect() const
{
    if (m_image.isNull() || width() <= 0 || height() <= 0)
        return {};
    const double scale = std::min(width() / m_image.width(), height() / m_image.height());
    const QSizeF size(m_image.width() * scale, m_image.height() * scale);
    return QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
}

void RoundedImage::paint(QPainter* p)
{
    const QRectF target = paintedRect();
    if (target.isEmpty())
        return;
    p->setRenderHint(QPainter::Antialiasing, true);
    p->setRenderHint(QPainter::SmoothPixmapTransform, m_smooth);
    QPainterPath clip;
    clip.addRoundedRect(target, m_radius, m_radius);
    p->setClipPath(clip);
    p->drawImage(target, m_image);
}
