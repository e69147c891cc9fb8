#pragma once

#include "label/rgba_image.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>
#include <string>

// Converting an image file to ZPL by hand at a chosen pixel size: the image-to-ZPL screen
// and `brevindo convert --resize` share these steps, so both give the same text for the
// same file and size. Safe on any thread.
namespace imagetozpl {

// Largest picture the resize may make (the encoder's own limit for a fitted raster).
std::int64_t maxPixels();

// The size an image of `source` pixels is resized to: `width` x `height`, or with no height
// `width` x round(width * source height / source width) (the proportions kept).
QSize targetSize(QSize source, int width, std::optional<int> height);

// Nearest-neighbour resize to targetSize(). Throws ConversionError for a size below 1 or
// above maxPixels() (with the size in the message).
RgbaImage resize(const RgbaImage& image, int width, std::optional<int> height);

// The decoder a file name asks for, by the text after its last "." (letter case ignored):
// png, jpg / jpeg, bmp, gif. Throws ConversionError "Formato de imagem não suportado: <ext>"
// for any other.
QByteArray formatForFileName(const QString& fileName);

// Decodes an image file with the given format. Throws ConversionError "Não foi possível
// decodificar a imagem" when it does not decode, or a message with the size and the limit
// for a picture too large to decode.
RgbaImage decode(const QByteArray& data, const QByteArray& format);

// The ZPL label of an already resized image: 203 dpi, 100 x 50 mm label, no offsets, and
// `method` "ASCII" or "Z64" (the encoder's own defaults).
std::string encode(const RgbaImage& resized, const std::string& method);

// What the printer makes of the resized image: white where round(0.299 R + 0.587 G +
// 0.114 B) > 127, black elsewhere (alpha not consulted, as the encoder does not).
QImage preview(const RgbaImage& resized);

} // namespace imagetozpl
