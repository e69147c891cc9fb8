#include "platform/usb_ids.h"

#include <gtest/gtest.h>

using namespace platform::usbids;

TEST(UsbIds, NeedleIsLowerCaseHexPaddedToFourDigits)
{
    EXPECT_EQ(devicePathNeedle(2655, 356), QStringLiteral("vid_0a5f&pid_0164"));
    EXPECT_EQ(hexId(0), QStringLiteral("0000"));
    EXPECT_EQ(hexId(0x1A2B3), QStringLiteral("1a2b3")); // longer when the value needs it
}

TEST(UsbIds, DevicePathAndHardwareIdMatchingIgnoresCase)
{
    const QString path = QStringLiteral(R"(\\?\USB#VID_0A5F&PID_0164#ZBR123#{28d78fad-5a12-11d1-ae5b-0000f803a8c2})");
    EXPECT_TRUE(devicePathMatches(path, 2655, 356));
    EXPECT_FALSE(devicePathMatches(path, 2655, 357));
    // Ids apart in the path are not a match: the path must carry the pair.
    EXPECT_FALSE(devicePathMatches(QStringLiteral(R"(\\?\usb#vid_0a5f&mi_00&pid_0164)"), 2655, 356));

    EXPECT_TRUE(hardwareIdMatches(QStringLiteral(R"(USB\VID_0A5F&PID_0164&REV_0100)"), 2655, 356));
    EXPECT_FALSE(hardwareIdMatches(QStringLiteral(R"(USB\VID_0A5F&PID_0165&REV_0100)"), 2655, 356));
}

TEST(UsbIds, MultiStringStopsAtTheEmptyStringAndAtTheBufferEnd)
{
    const char16_t list[] = u"USB\\VID_0A5F&PID_0164&REV_0100\0USB\\VID_0A5F&PID_0164\0\0ignored\0";
    EXPECT_EQ(readMultiString(list, static_cast<qsizetype>(std::size(list))),
              (QStringList{QStringLiteral("USB\\VID_0A5F&PID_0164&REV_0100"), QStringLiteral("USB\\VID_0A5F&PID_0164")}));
    // A list without its final terminator is cut at the buffer's end, not read past it.
    const char16_t unterminated[] = {u'A', u'B', 0, u'C', u'D'};
    EXPECT_EQ(readMultiString(unterminated, 5), (QStringList{QStringLiteral("AB"), QStringLiteral("CD")}));
    EXPECT_TRUE(readMultiString(nullptr, 10).isEmpty());
}

TEST(UsbIds, IdsReadFromAnInterfacePath)
{
    const struct {
        const char* path;
        const char* vid;
        const char* pid;
    } cases[] = {
        {R"(\\?\usb#vid_0a5f&pid_0164#d4j1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2})", "0A5F", "0164"},
        {R"(\\?\USB#VID_04B8&PID_0E28#X)", "04B8", "0E28"},
        // Only four hexadecimal digits count; a path without ids gives empty texts.
        {R"(\\?\usb#vid_0a5&pid_zz01#x)", "", ""},
        {R"(\\?\usbprint#zdesigner#7&1)", "", ""},
        {"/dev/usb/lp0", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vidOfPath(QString::fromLatin1(c.path)), QString::fromLatin1(c.vid)) << c.path;
        EXPECT_EQ(pidOfPath(QString::fromLatin1(c.path)), QString::fromLatin1(c.pid)) << c.path;
    }
}

TEST(UsbIds, SerialNumberOfADeviceInterfacePath)
{
    EXPECT_EQ(serialOfPath(QStringLiteral("\\\\?\\usb#vid_0a5f&pid_0164#d4j123456#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}")),
              QStringLiteral("d4j123456"));
    // Windows makes one up for a device without a serial number: none.
    EXPECT_EQ(serialOfPath(QStringLiteral("\\\\?\\usb#vid_0a5f&pid_0164#6&2c1b0a3&0&1#{28d78fad-5a12-11d1-ae5b-0000f803a8c2}")), QString());
    EXPECT_EQ(serialOfPath(QStringLiteral("/dev/usb/lp0")), QString());
}
