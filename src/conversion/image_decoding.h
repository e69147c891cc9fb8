#pragma once

#include "label/rgba_image.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <cstdint>
#include <optional>

// The one place where label image files become pixels, for the HTTP conversions and the
// command line alike. Plain 8-bit PNGs (nearly every label) go through the quick decoder
// straight to RGBA; everything else through Qt's image readers with bounds: the header is
// read first and a picture larger than kMaxImagePixels is refused before any pixel memory
// is taken, so a small file that claims enormous dimensions cannot exhaust memory.
// Everything here is safe on any thread.
namespace imagedecoding {

// 64 megapixels: far above any label (a 100 x 150 mm label at 300 dpi is 2.6 megapixels).
inline constexpr std::int64_t kMaxImagePixels = 64LL * 1024 * 1024;
// Pixel memory one decode may take (64 megapixels at 4 bytes each).
inline constexpr int kAllocationLimitMb = 256;

// Why a decode gave nothing.
struct DecodeError {
    enum class Kind {
        unrecognised, // no reader knows the data (or not of the format asked for)
        damaged,      // the format is known but the data cannot be read
        tooLarge,     // more than kMaxImagePixels; `size` holds the claimed dimensions
    };
    Kind kind = Kind::unrecognised;
    QByteArray format; // the format the reader took the data for, when known
    QString detail;    // the reader's own words, when it gave any
    QSize size;
};

// Decodes `data` with the named format only ("png", "bmp"), or with format detection from
// the content when `format` is empty. A null image when the data is not of that format, is
// damaged or truncated, or is larger than the limits; `error` (optional) then says which.
QImage decode(const QByteArray& data, const QByteArray& format = {}, DecodeError* error = nullptr);

// Label pixels from an image file.
struct DecodedRgba {
    RgbaImage pixels;
    QByteArray format; // "png", "bmp", ... : what the data turned out to be
};

// An image file to straight (not premultiplied) RGBA: the quick PNG decoder first, then Qt's
// readers for each format of `formats` in turn (empty: detected from the content). Colour
// values of transparent pixels are kept where the file keeps them. std::nullopt when
// nothing reads the data; `error` (optional) then says why, from the last reader tried.
std::optional<DecodedRgba> decodeRgba(const QByteArray& data, const QList<QByteArray>& formats = {},
                                      DecodeError* error = nullptr);

// The quick decoder alone: std::nullopt for anything but the plain PNG layouts it takes.
std::optional<RgbaImage> quickPng(const QByteArray& data);

// The image's pixels as straight RGBA, in one pass for the layouts readers give
// (RGB32/ARGB32 words, RGBA bytes). Empty for a null image.
RgbaImage toRgba(const QImage& image);

// The image drawn over opaque white with ordinary source-over blending, so transparent
// areas become white; every alpha of the result is 255. An image without an alpha channel
// (24-bit BMP, opaque PNG, ...) is already that and skips the painter.
RgbaImage rgbaOverWhite(const QImage& image);

// An image file drawn over white as rgbaOverWhite does, plain PNGs through the quick decoder.
// Formats, result and error as for decodeRgba.
std::optional<RgbaImage> decodeOverWhite(const QByteArray& data, const QList<QByteArray>& formats = {},
                                         DecodeError* error = nullptr);

// Always through the painter, as an image (Format_RGBX8888: every pixel R, G, B, 255).
QImage overWhite(const QImage& image);

} // namespace imagedecoding
