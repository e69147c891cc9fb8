/*
 * Flattens a PrinterIcon into a QVariantMap whose keys are the property names the QML icon view
 * reads, so one call hands the view every field it draws, banner settings included.
 */
#include "ui/printer_icon_map.h"

QVariantMap printerIconMap(const PrinterIcon& icon)
{
    QVariantMap m;
    // The key "kind" is written only for the three listed enumerators; any other value leaves the
    // key out of the map.
    switch (icon.kind) {
    case PrinterIcon::Kind::generic: m.insert(QStringLiteral("kind"), QStringLiteral("generic")); break;
    case PrinterIcon::Kind::brand: m.insert(QStringLiteral("kind"), QStringLiteral("brand")); break;
    case PrinterIcon::Kind::image: m.insert(QStringLiteral("kind"), QStringLiteral("image")); break;
    }
    m.insert(QStringLiteral("size"), icon.size);
    m.insert(QStringLiteral("iconName"), icon.iconName);
    m.insert(QStringLiteral("color"), icon.color);
    m.insert(QStringLiteral("opacity"), icon.opacity);
    // A missing image URL is stored as an empty string, so "imageUrl" is present in every map.
    m.insert(QStringLiteral("imageUrl"), icon.imageUrl.value_or(QString()));
    m.insert(QStringLiteral("imageCornerRadius"), icon.imageCornerRadius);
    m.insert(QStringLiteral("nonThermalBanner"), icon.nonThermalBanner);
    m.insert(QStringLiteral("bannerText"), icon.bannerText);
    m.insert(QStringLiteral("bannerFontSize"), icon.bannerFontSize);
    m.insert(QStringLiteral("bannerHeight"), icon.bannerHeight);
    m.insert(QStringLiteral("bannerBottomOffset"), icon.bannerBottomOffset);
    m.insert(QStringLiteral("bannerColor"), icon.bannerColor);
    m.insert(QStringLiteral("bannerOpacity"), icon.bannerOpacity);
    m.insert(QStringLiteral("bannerCornerRadius"), icon.bannerCornerRadius);
    return m;
}
