#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>

class QPainter;

// The label the benchmarks convert, drawn the way label software draws one: a frame, text in
// several sizes, a Code 128-like barcode and a QR-like block, anti-aliased.
namespace benchlabel {

// Draws the label into `size` (device units) with `painter`; for images and PDF pages alike.
void draw(QPainter& painter, const QSizeF& size);

// The label as an RGBA image (transparent outside its rounded white card), `width` wide
// and 400/799 as high: 799 x 400 is 100 x 50 mm at 203 dpi.
QImage image(int width);
QByteArray png(int width);

// A one-page 100 x 50 mm PDF of the label, text and barcode as vectors.
QByteArray pdf();

} // namespace benchlabel
