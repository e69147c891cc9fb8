#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// A picture held in memory (a controller's QImage property) drawn whole inside the item,
// centred, proportions kept, with rounded corners. Black-and-white previews stay sharp:
// they are scaled without smoothing.
class RoundedImage : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(bool smooth READ smoothScaling WRITE setSmoothScaling NOTIFY imageChanged)
    // Where the picture lands inside the item, in item coordinates.
    Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY imageChanged)
public:
    explicit RoundedImage(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

    QImage image() const { return m_image; }
    void setImage(const QImage& image);
    double radius() const { return m_radius; }
    void setRadius(double radius);
    bool smoothScaling() const { return m_smooth; }
    void setSmoothScaling(bool smooth);
    QRectF paintedRect() const;

signals:
    void imageChanged();
    void radiusChanged();

private:
    QImage m_image;
    double m_radius = 8;
    bool m_smooth = true;
};
