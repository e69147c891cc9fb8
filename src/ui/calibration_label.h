#pragma once

#include <QByteArray>
#include <QImage>

#include <optional>

// The calibration label: a picture of the label at 203 dpi with its border, a ruler in
// whole millimetres along each middle line (longer ticks every 5 and 10 mm, numbered) and a
// centre square that names the label size, and the printer job that prints it at the
// operator's offsets. Everything here runs on any thread.
namespace calibration {

// Label sides accepted, in whole millimetres.
inline constexpr int kMinSideMm = 1;
inline constexpr int kMaxSideMm = 200;

// Millimetres to dots at 203 dpi, unrounded (mm / 25.4 * 203).
double dots(double mm);

// Side of the centre square in mm: 10 % of the smaller side, kept within 5 .. 10.
double centreSquareMm(int widthMm, int heightMm);

// The label drawn at 203 dpi: round(W / 25.4 * 203) x round(H / 25.4 * 203) pixels, opaque.
// Throws std::invalid_argument for a side outside 1 .. 200 mm.
QImage calibrationImage(int widthMm, int heightMm);
// The same as a PNG file.
QByteArray generateCalibrationImageBytes(int widthMm, int heightMm);

// Which printer language the job is written in.
enum class Language { zpl, ppla };

// The printer job of the calibration label: the PNG decoded again and drawn over white,
// then a ZPL label (method ASCII, 203 dpi, label W x H mm, the offsets as the field
// origin) or the label-sized PPLA job with the offsets as row and column. Offsets in mm;
// throws std::runtime_error (with the text the screen shows) when a step fails.
QByteArray calibrationJob(int widthMm, int heightMm, double horizontalMm, double verticalMm, Language language);

} // namespace calibration
