/*
 * Text rules for the USB ids that Windows puts in device paths and hardware ids: the lower-case
 * "vid_xxxx&pid_xxxx" needle, case-blind matching against it, reading the ids and the serial back
 * out of a path, and splitting a NUL-separated multi-string. Each function is pure, and the two
 * regular expressions are compiled once on first use.
 */
#include "platform/usb_ids.h"

#include <QRegularExpression>

namespace platform::usbids {

QString hexId(int id)
{
    return QStringLiteral("%1").arg(static_cast<uint>(id), 4, 16, QLatin1Char('0')).toLower();
}

QString devicePathNeedle(int vendorId, int productId)
{
    return QStringLiteral("vid_") + hexId(vendorId) + QStringLiteral("&pid_") + hexId(productId);
}

bool devicePathMatches(const QString& devicePath, int vendorId, int productId)
{
    return devicePath.toLower().contains(devicePathNeedle(vendorId, productId));
}

bool hardwareIdMatches(const QString& hardwareId, int vendorId, int productId)
{
    const QString lower = hardwareId.toLower();
    // The two ids are looked for separately, so they need not be next to each other in the entry.
    return lower.contains(QStringLiteral("vid_") + hexId(vendorId)) && lower.contains(QStringLiteral("pid_") + hexId(productId));
}

QString vidOfPath(const QString& devicePath)
{
    static const QRegularExpression vid(QStringLiteral("VID_([0-9A-F]{4})"));
    // Upper-casing the path lets the upper-case pattern match in any letter case; a path without a
    // match gives an empty capture.
    return vid.match(devicePath.toUpper()).captured(1);
}

QString pidOfPath(const QString& devicePath)
{
    static const QRegularExpression pid(QStringLiteral("PID_([0-9A-F]{4})"));
    return pid.match(devicePath.toUpper()).captured(1);
}

QString serialOfPath(const QString& devicePath)
{
    const QStringList parts = devicePath.split(QLatin1Char('#'));
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        if (!parts[i].toUpper().contains(QLatin1String("VID_")))
            continue;
        const QString instance = parts[i + 1];
        // A leading '{' means the class GUID comes straight after the ids, so there is no instance
        // segment.
        if (instance.isEmpty() || instance.contains(QLatin1Char('&')) || instance.startsWith(QLatin1Char('{')))
            return {};
        return instance;
    }
    return {};
}

QStringList readMultiString(const char16_t* units, qsizetype maxUnits)
{
    QStringList out;
    if (!units)
        return out;
    qsizetype i = 0;
    while (i < maxUnits) {
        const qsizetype start = i;
        while (i < maxUnits && units[i] != 0)
            ++i;
        if (i == start)
            break; // the empty string that ends the list
        // A string that maxUnits cuts off before its NUL is still appended: "ab\0c" with maxUnits
        // 4 gives "ab" and "c".
        out.append(QString::fromUtf16(units + start, i - start));
        ++i; // past the NUL
    }
    return out;
}

} // namespace platform::usbids
