#pragma once

#include <QString>

#include <optional>

// The icon a printer gets, as data for the screens to draw: which Material Design
// symbol, which colour and opacity, whether a catalog picture should be shown first, and
// whether the "NÃO TÉRMICA" banner goes over it.
struct PrinterIcon {
    enum class Kind {
        generic, // the print symbol in grey (no catalog entry, or a non-thermal printer)
        brand,   // the brand's symbol and colour
        image,   // the catalog picture at imageUrl; the symbol fields are its fallback
    };

    Kind kind = Kind::generic;
    int size = 0;

    // Material Design icon name (font ligature) and colour, for the symbol or fallback.
    QString iconName;
    QString colorName; // Material colour name: "black", "blue", ..., "grey", "grey600"
    QString color;     // the same colour as "#RRGGBB"
    double opacity = 1.0;

    // Kind::image: the picture to load, shown size x size with corners rounded by
    // imageCornerRadius; while it loads a circular progress indicator (stroke 2) runs,
    // and when it fails the symbol fields above are drawn instead.
    std::optional<QString> imageUrl;
    double imageCornerRadius = 4.0;

    // Non-thermal printers: a red band across the full width near the bottom.
    bool nonThermalBanner = false;
    QString bannerText;            // "NÃO TÉRMICA" (white, bold)
    double bannerFontSize = 0;     // 12 % of size
    double bannerHeight = 0;       // 20 % of size
    double bannerBottomOffset = 0; // its bottom edge this far above the icon's bottom (15 % of size)
    QString bannerColor;           // red "#F44336"
    double bannerOpacity = 0;      // 0.8
    double bannerCornerRadius = 0; // 2
};
