#pragma once

#include <QString>
#include <QStringList>

// How USB vendor and product ids appear in Windows device paths and hardware ids
// ("USB\VID_0A5F&PID_0164&REV_0100"). Plain text rules, shared by the Windows device
// lookup and its tests on every platform.
namespace platform::usbids {

// The id as at least four lower-case hexadecimal digits (2655 -> "0a5f"); longer when the
// value needs more digits.
QString hexId(int id);
// "vid_" + hexId(vendor) + "&pid_" + hexId(product): what a device path of that printer contains.
QString devicePathNeedle(int vendorId, int productId);
// True when the device path, in any letter case, carries both ids together.
bool devicePathMatches(const QString& devicePath, int vendorId, int productId);
// True when one hardware-id entry, in any letter case, carries "vid_<hex>" and "pid_<hex>".
bool hardwareIdMatches(const QString& hardwareId, int vendorId, int productId);
// The ids a device path carries, upper-cased: the four hexadecimal digits after "VID_"
// and after "PID_" (each empty when absent).
QString vidOfPath(const QString& devicePath);
QString pidOfPath(const QString& devicePath);
// The serial number a device-interface path carries: the instance segment after the ids
// ("\\?\usb#vid_0a5f&pid_0164#d4j123456#{…}" -> "d4j123456"). Empty for a device without
// one, whose instance segment Windows makes up with '&' in it ("6&2c1b0a3&0&1").
QString serialOfPath(const QString& devicePath);
// A REG_MULTI_SZ list: strings separated by one NUL, ended by an empty string. Reading
// stops at the first empty string or after `maxUnits` code units, whichever comes first.
QStringList readMultiString(const char16_t* units, qsizetype maxUnits);

} // namespace platform::usbids
