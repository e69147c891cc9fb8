#pragma once

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

// The preview of the calibration label on the printer settings screen: the label (outline,
// a line 1.5 mm inside its top and bottom edges, a rounded frame 3 mm inside) beside grey
// strips for the offsets, the horizontal one at the left and the vertical one above the
// label (ZPL) or below it (PPLA), each drawn at most 10 mm wide. The offset being edited
// pulses; with the pointer over it a 5 mm grid and corner marks show. The item is drawn
// stretched to its size: give it the height width / aspectRatio.
class CalibrationPreviewPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString selectedOffsetType READ selectedOffsetType WRITE setSelectedOffsetType NOTIFY changed)
    Q_PROPERTY(double horizontalMm READ horizontalMm WRITE setHorizontalMm NOTIFY changed)
    Q_PROPERTY(double verticalMm READ verticalMm WRITE setVerticalMm NOTIFY changed)
    Q_PROPERTY(bool hover READ hover WRITE setHover NOTIFY changed)
    Q_PROPERTY(double pulse READ pulse WRITE setPulse NOTIFY changed)
    Q_PROPERTY(bool ppla READ ppla WRITE setPpla NOTIFY changed)
    Q_PROPERTY(double labelWidthMm READ labelWidthMm WRITE setLabelWidthMm NOTIFY changed)
    Q_PROPERTY(double labelHeightMm READ labelHeightMm WRITE setLabelHeightMm NOTIFY changed)
    // (offset + width) / (top + height + bottom), in the drawn millimetres.
    Q_PROPERTY(double aspectRatio READ aspectRatio NOTIFY changed)
public:
    // Widest offset strip drawn, in mm; larger offsets still print as typed.
    static constexpr double kMaxDrawnOffsetMm = 10.0;

    explicit CalibrationPreviewPainter(QQuickItem* parent = nullptr);
    void paint(QPainter* painter) override;

    QString selectedOffsetType() const { return m_selected; }
    double horizontalMm() const { return m_horizontal; }
    double verticalMm() const { return m_vertical; }
    bool hover() const { return m_hover; }
    double pulse() const { return m_pulse; }
    bool ppla() const { return m_ppla; }
    double labelWidthMm() const { return m_width; }
    double labelHeightMm() const { return m_height; }
    double aspectRatio() const;

    void setSelectedOffsetType(const QString& v);
    void setHorizontalMm(double v);
    void setVerticalMm(double v);
    void setHover(bool v);
    void setPulse(double v);
    void setPpla(bool v);
    void setLabelWidthMm(double v);
    void setLabelHeightMm(double v);

    // The drawn geometry in mm: the left strip, the strip above and below the label, and the
    // label's own size (at least 1 mm).
    struct Layout {
        double left = 0, top = 0, bottom = 0, width = 1, height = 1;
    };
    Layout layoutMm() const;

signals:
    void changed();

private:
    template <typename T>
    void assign(T& field, const T& value);

    QString m_selected = QStringLiteral("horizontal");
    double m_horizontal = 0;
    double m_vertical = 0;
    bool m_hover = false;
    double m_pulse = 0;
    bool m_ppla = false;
    double m_width = 100;
    double m_height = 50;
};
