#include "label/rgba_image.h"

#include <stdexcept>

RgbaImage::RgbaImage(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
    : width(w), height(h)
{
    if (w < 0 || h < 0)
        throw std::invalid_argument("Tamanho de imagem inválido");
    pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = r;
        pixels[i + 1] = g;
        pixels[i + 2] = b;
        pixels[i + 3] = a;
    }
}

bool RgbaImage::isValid() const
{
    return width >= 1 && height >= 1
        && pixels.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}
