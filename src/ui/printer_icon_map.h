#pragma once

#include "catalog/printer_icon.h"

#include <QVariantMap>

// A printer icon as the views draw it (PrinterIconView.qml): kind ("generic", "brand",
// "image"), size, iconName, color, opacity, imageUrl, and the "NÃO TÉRMICA" band.
QVariantMap printerIconMap(const PrinterIcon& icon);
