/*
 * Checks a rendered calibration label, given as a grid of dark and light dots, against its
 * expected layout and collects one readable message per deviation. Millimetre positions become dot
 * positions through px. Single-dot probes check the border, the ruler ticks and the square
 * outline, and ink measures the bounding box of dark dots in a window to check numbers and size
 * lines. Checks run as border, horizontal ruler, vertical ruler, then centre square, and a failure
 * is recorded without stopping, except a picture smaller than the label. Each ruler's occupied
 * stretch is computed before both ruler loops so that each ruler can skip numbers lying where the
 * other ruler draws.
 */
#include "unit/ui/calibration_geometry.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace calibtest {

double px(double mm)
{
    // 203 dots per 25.4 mm inch, so px(5) is about 39.96 dots and px(25.4) is 203; the result is
    // fractional and callers floor or round it.
    return mm / 25.4 * 203.0;
}

namespace {

// Inclusive dot rectangle whose default sides are inverted, so a default Box is empty.
struct Box {
    int left = 0, top = 0, right = -1, bottom = -1; // inclusive
    bool empty() const { return right < left || bottom < top; }
    double centreX() const { return (left + right) / 2.0; }
    double centreY() const { return (top + bottom) / 2.0; }
    // Inclusive, so a box with top equal to bottom is one dot tall.
    int height() const { return bottom - top + 1; }
};

// Bounding box of the dark dots inside [x0, x1] x [y0, y1] (clipped to the picture).
Box ink(const Dots& d, double x0, double y0, double x1, double y1)
{
    // The window is widened outward by floor and ceil, then clipped so that d.dark is only asked
    // about dots inside the picture.
    const int ax = std::max(0, static_cast<int>(std::floor(x0)));
    const int ay = std::max(0, static_cast<int>(std::floor(y0)));
    const int bx = std::min(d.width - 1, static_cast<int>(std::ceil(x1)));
    const int by = std::min(d.height - 1, static_cast<int>(std::ceil(y1)));
    // Starts inverted, so the first dark dot sets all four sides and a window without dark dots
    // stays empty().
    Box box{bx + 1, by + 1, ax - 1, ay - 1};
    for (int y = ay; y <= by; ++y)
        for (int x = ax; x <= bx; ++x)
            if (d.dark(x, y)) {
                box.left = std::min(box.left, x);
                box.right = std::max(box.right, x);
                box.top = std::min(box.top, y);
                box.bottom = std::max(box.bottom, y);
            }
    return box;
}

double reach(int i)
{
    // Half-length of a tick in mm on each side of the ruler line, for example reach(20) is 2.5,
    // reach(15) is 1.8 and reach(7) is 1.0.
    return i % 10 == 0 ? 2.5 : i % 5 == 0 ? 1.8 : 1.0;
}

double squareMm(int w, int h)
{
    // The square's side is a tenth of the shorter label side held to 5..10 mm, so 60x40 gives 4,
    // raised to 5, and 150x100 gives 10.
    return std::clamp(0.1 * std::min(w, h), 5.0, 10.0);
}

} // namespace

// W and H are the label size in whole mm; an empty list means every check passed.
QStringList geometryFaults(const Dots& d, int W, int H)
{
    QStringList faults;
    auto fault = [&faults](const QString& text) { faults << text; };
    // For example, W of 50 gives 399.6, rounded to 400 dots.
    const int w = static_cast<int>(std::lround(px(W)));
    const int h = static_cast<int>(std::lround(px(H)));
    // The later probes read up to dot w-1 and h-1, so a smaller picture ends the checks here.
    if (d.width < w || d.height < h) {
        fault(QStringLiteral("picture %1x%2 smaller than the label %3x%4").arg(d.width).arg(d.height).arg(w).arg(h));
        return faults;
    }
    auto isDark = [&d](double x, double y) { return d.dark(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))); };

    // Border: about 2 dots (0.25 mm) on every edge, nothing right inside it.
    for (double f : {0.2, 0.8}) {
        // Each edge is probed at 20% and 80% along it: the outermost dot must be dark and the dot
        // 4 inward must be white.
        const int x = static_cast<int>(w * f);
        const int y = static_cast<int>(h * f);
        for (const auto& [px0, py0, inside] : {std::tuple{0, y, std::pair{4, y}}, std::tuple{w - 1, y, std::pair{w - 5, y}},
                                               std::tuple{x, 0, std::pair{x, 4}}, std::tuple{x, h - 1, std::pair{x, h - 5}}}) {
            if (!d.dark(px0, py0))
                fault(QStringLiteral("border missing at %1,%2").arg(px0).arg(py0));
            if (d.dark(inside.first, inside.second))
                fault(QStringLiteral("border thicker than 0.25 mm at %1,%2").arg(inside.first).arg(inside.second));
        }
        // Dots 1 and w-2 must also be dark, which requires the left and right borders to be at
        // least 2 dots wide.
        if (!d.dark(1, y) || !d.dark(w - 2, y))
            fault(QStringLiteral("border narrower than 2 dots at row %1").arg(y));
    }

    const double s = squareMm(W, H);
    const double midX = px(W / 2.0);
    const double midY = px(H / 2.0);
    const double gap = px(4.2);
    const double tens = px(3.4);
    // The stretches each ruler takes: its longest ticks, and its numbers' boxes.
    const std::pair<double, double> verticalTicks{midX - px(2.5) - 2, midX + px(2.5) + 2};
    // Room for up to three digits at 0.62 of the 3.4 mm type size each, starting gap to the right
    // of the line.
    const std::pair<double, double> verticalNumbers{midX + gap - 1, midX + gap + 3 * 0.62 * tens + 2};
    const std::pair<double, double> horizontalTicks{midY - px(2.5) - 2, midY + px(2.5) + 2};
    const std::pair<double, double> horizontalNumbers{midY + gap - 1, midY + gap + 1.3 * tens};

    // Ruler along the horizontal middle: ticks, their lengths, the skipped stretch round the
    // square, and the numbers under the multiples of 5.
    for (int i = 1; i < W; ++i) {
        const double x = px(i);
        // The skipped stretch is the square plus 1 mm on each side. For W=60 and s=5, skipped
        // covers i=27..33 and insideSquare covers 28..32, so only 27 and 33 must show no ink 3
        // dots off the line.
        const bool skipped = i >= W / 2.0 - s / 2 - 1 && i <= W / 2.0 + s / 2 + 1;
        const bool insideSquare = i >= W / 2.0 - s / 2 && i <= W / 2.0 + s / 2;
        if (skipped) {
            if (!insideSquare && (isDark(x, midY - 3) || isDark(x, midY + 3)))
                fault(QStringLiteral("tick at %1 mm should be left out next to the square").arg(i));
            continue;
        }
        const double e = px(reach(i));
        // The probes sit 2 dots short of each end and at the centre, allowing for rounding at the
        // tips.
        if (!isDark(x, midY - e + 2) || !isDark(x, midY + e - 2) || !isDark(x, midY))
            fault(QStringLiteral("horizontal ruler: tick at %1 mm missing or short").arg(i));
        if (isDark(x, midY - e - 3) || isDark(x, midY + e + 3))
            fault(QStringLiteral("horizontal ruler: tick at %1 mm too long").arg(i));
        // The ruler line must be white half a mm past each tick, so the ticks are separate marks.
        if (isDark(x + px(0.5), midY))
            fault(QStringLiteral("horizontal ruler: ink between ticks at %1.5 mm").arg(i));
        if (i % 5 != 0)
            continue;
        // Type is about 27.2 dots for tens and 19.2 for fives. For the crowding skip at 105, the
        // half width is 3*0.31*19.2+2, about 19.8, while the number 100 reaches to about 15.5 dots
        // short of x, so 105 is skipped. For 15, the half width is about 13.9 and the number 10
        // ends about 23.7 dots short, so 15 is checked.
        const double type = px(i % 10 == 0 ? 3.4 : 2.4);
        // Digits are about 0.6 of the type size wide.
        const double halfWidth = QString::number(i).size() * 0.31 * type + 2;
        // Where the other ruler's ticks and numbers are, a number shares its space by design.
        if (x + halfWidth > verticalTicks.first && x - halfWidth < verticalNumbers.second)
            continue;
        // Three-digit numbers 5 mm apart crowd each other: a 2.4 mm number between two
        // wide 3.4 mm ones is checked only where it has room of its own.
        if (i % 10 != 0 && x - px(5) + QString::number(i - 5).size() * 0.30 * tens > x - halfWidth)
            continue;
        // Nothing between the tick's end and the number's box.
        const Box band = ink(d, x - halfWidth, midY + e + 2, x + halfWidth, midY + gap - 1);
        // The band runs from 2 dots past the tick's end to 1 dot before the number's box.
        if (!band.empty())
            fault(QStringLiteral("horizontal ruler: ink above the number %1").arg(i));
        const Box number = ink(d, x - halfWidth, midY + gap, x + halfWidth, midY + gap + 1.3 * type);
        if (number.empty()) {
            fault(QStringLiteral("horizontal ruler: number %1 missing").arg(i));
            continue;
        }
        if (std::abs(number.centreX() - x) > 3)
            fault(QStringLiteral("horizontal ruler: number %1 not centred on its tick (%2 vs %3)").arg(i).arg(number.centreX()).arg(x));
        // Digit height is about 0.73 of the type size: 3.4 mm numbers are taller than 2.4 mm ones.
        const double expected = 0.73 * type;
        // The tolerance is 15% plus one dot: a 3.4 mm number expects about 19.8 dots and passes
        // from about 15.9 to 23.8.
        if (std::abs(number.height() - expected) > 0.15 * expected + 1)
            fault(QStringLiteral("horizontal ruler: number %1 is %2 dots tall, expected about %3").arg(i).arg(number.height()).arg(expected));
    }

    // Ruler along the vertical middle, numbers to the right of the ticks.
    for (int i = 1; i < H; ++i) {
        const double y = px(i);
        const bool skipped = i >= H / 2.0 - s / 2 - 1 && i <= H / 2.0 + s / 2 + 1;
        const bool insideSquare = i >= H / 2.0 - s / 2 && i <= H / 2.0 + s / 2;
        if (skipped) {
            if (!insideSquare && (isDark(midX - 3, y) || isDark(midX + 3, y)))
                fault(QStringLiteral("tick at %1 mm should be left out next to the square").arg(i));
            continue;
        }
        const double e = px(reach(i));
        if (!isDark(midX - e + 2, y) || !isDark(midX + e - 2, y) || !isDark(midX, y))
            fault(QStringLiteral("vertical ruler: tick at %1 mm missing or short").arg(i));
        if (isDark(midX - e - 3, y) || isDark(midX + e + 3, y))
            fault(QStringLiteral("vertical ruler: tick at %1 mm too long").arg(i));
        if (i % 5 != 0)
            continue;
        const double type = px(i % 10 == 0 ? 3.4 : 2.4);
        const double halfHeight = 0.75 * type;
        // Numbers overlapping the horizontal ruler's tick or number stretch are not checked.
        if (y + halfHeight > horizontalTicks.first && y - halfHeight < horizontalNumbers.second)
            continue;
        // The search starts just past the tick's end and reaches 2 type sizes beyond where the
        // number's box begins.
        const Box number = ink(d, midX + e + 2, y - halfHeight, midX + gap + 2 * type, y + halfHeight);
        if (number.empty()) {
            fault(QStringLiteral("vertical ruler: number %1 missing").arg(i));
            continue;
        }
        // The left edge must lie between 1 dot before the box start and a quarter of the type size
        // after it, so numbers are left-aligned there.
        if (number.left < midX + gap - 1 || number.left > midX + gap + 0.25 * type)
            fault(QStringLiteral("vertical ruler: number %1 starts at %2, its box at %3").arg(i).arg(number.left).arg(midX + gap));
        if (std::abs(number.centreY() - y) > 3)
            fault(QStringLiteral("vertical ruler: number %1 not centred on its tick (%2 vs %3)").arg(i).arg(number.centreY()).arg(y));
        const double expected = 0.73 * type;
        if (std::abs(number.height() - expected) > 0.15 * expected + 1)
            fault(QStringLiteral("vertical ruler: number %1 is %2 dots tall, expected about %3").arg(i).arg(number.height()).arg(expected));
    }

    // The centre square: outlined, white inside but for the two size lines.
    const double half = px(s / 2);
    const double left = midX - half, right = midX + half, top = midY - half, bottom = midY + half;
    // Each side of the outline is probed once, a quarter of a side away from its middle.
    for (const auto& [x, y] : {std::pair{left, midY - half / 2}, std::pair{right, midY + half / 2},
                               std::pair{midX - half / 2, top}, std::pair{midX + half / 2, bottom}})
        if (!isDark(x, y))
            fault(QStringLiteral("centre square outline missing at %1,%2").arg(x).arg(y));
    // The size-line type scales with the square, so s=10 gives 2.2 mm, about 17.6 dots.
    const double type = px(0.22 * s);
    // The interior is split at the middle with 3-dot margins, so the outline is kept out of both
    // measured boxes: across is the upper half and down the lower.
    const Box across = ink(d, left + 3, top + 3, right - 3, midY - 1);
    const Box down = ink(d, left + 3, midY + 1, right - 3, bottom - 3);
    if (across.empty() || down.empty()) {
        fault(QStringLiteral("centre square: a size line is missing"));
    } else {
        if (std::abs(across.centreX() - midX) > 3 || std::abs(down.centreX() - midX) > 3)
            fault(QStringLiteral("centre square: size lines not centred (%1, %2 vs %3)").arg(across.centreX()).arg(down.centreX()).arg(midX));
        // The first line may start no more than 1.1 type sizes above the middle.
        if (across.top < midY - 1.1 * type - 1)
            fault(QStringLiteral("centre square: first line starts above its box"));
        if (down.top < midY + 0.1 * type - 1 || down.bottom > midY + 1.4 * type)
            fault(QStringLiteral("centre square: second line outside its box"));
    }
    // Between the outline and the top of the first line's allowed box, the square must be white.
    const Box strayTop = ink(d, left + 3, top + 3, right - 3, midY - 1.1 * type - 2);
    if (!strayTop.empty())
        fault(QStringLiteral("centre square: ink above the size lines"));
    // Messages come in the order the checks ran.
    return faults;
}

} // namespace calibtest
