#pragma once

#include "label/rgba_image.h"

#include <QByteArray>
#include <QImage>

#include <cstdint>

// The synchronous raster steps behind the conversions, free of logging and settings so the
// command line can use them as well. Safe on any thread.
namespace rasterpipeline {

// The black-or-white decision of the PPLA and PDF-to-BMP paths: grey = 0.299 R + 0.587 G +
// 0.114 B truncated (exactly, so a pure grey keeps its level), white when above 127.
// Alpha is ignored.
bool isWhiteAfterGrey(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Every pixel set to opaque black or white by isWhiteAfterGrey (in place).
void toBlackAndWhite(RgbaImage& image);

// A rendered PDF page as the BMP file of the black-and-white page (24-bit colour layout of
// the image codec; every pixel black or white).
QByteArray monochromeBmp(const QImage& page);

// PNG file of an image with the codec's default settings.
QByteArray pngBytes(const QImage& image);
// BMP file of an image.
QByteArray bmpBytes(const QImage& image);

// PCX file (invert = false: dark dots are 1 bits) of an opaque page at `threshold`.
QByteArray pagePcx(const QImage& page, int threshold);

// A blank page: `width` x `height` white pixels as a BMP file.
QByteArray whiteBmp(int width, int height);

inline QByteArray toByteArray(const std::vector<std::uint8_t>& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

inline std::vector<std::uint8_t> toVector(const QByteArray& bytes)
{
    return std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                     reinterpret_cast<const std::uint8_t*>(bytes.constData()) + bytes.size());
}

} // namespace rasterpipeline
