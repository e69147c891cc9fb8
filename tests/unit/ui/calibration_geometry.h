#pragma once

// What a printed calibration label must show, checked on any 1-bit rendering of it (the
// PNG thresholded, or the dots a printer received): size, border, both rulers with their
// ticks and numbers, and the centre square with the label size. Positions come from the
// label's own description in millimetres, computed here independently of the drawing code.
#include <QString>
#include <QStringList>

#include <functional>

namespace calibtest {

struct Dots {
    int width = 0;
    int height = 0;
    std::function<bool(int x, int y)> dark; // true: a black dot
};

// Every fault found, in words; empty when the rendering matches a W x H mm label.
QStringList geometryFaults(const Dots& dots, int widthMm, int heightMm);

// mm / 25.4 * 203, unrounded.
double px(double mm);

} // namespace calibtest
