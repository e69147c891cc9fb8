// The Linux device layer against real files: a plain file stands in for /dev/usb/lpN.
#include "platform/usb_printer_io.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>

TEST(LinuxUsbPrinterIo, WritesTheWholeJobToAnExistingPathAndNeverCreatesOne)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lp0"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    auto io = platform::createUsbPrinterIo();
    QByteArray job(3 * 1024 * 1024, '\0');
    for (qsizetype i = 0; i < job.size(); ++i)
        job[i] = static_cast<char>(i * 31);

    const auto handle = io->openForWrite(path);
    ASSERT_NE(handle, platform::UsbPrinterIo::invalidHandle);
    qint64 written = 0;
    EXPECT_TRUE(io->writeAll(handle, job, written));
    EXPECT_EQ(written, job.size());
    EXPECT_TRUE(io->close(handle));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), job);

    const QString missing = dir.filePath(QStringLiteral("lp1"));
    EXPECT_EQ(io->openForWrite(missing), platform::UsbPrinterIo::invalidHandle);
    EXPECT_EQ(io->lastError(), ENOENT);
    EXPECT_FALSE(QFile::exists(missing));
}

TEST(LinuxUsbPrinterIo, DeviceLookupAnswersNothingForIdsThatAreNotAttached)
{
    auto io = platform::createUsbPrinterIo();
    // No USB printer with these ids exists on a build machine (0xfffe is reserved).
    EXPECT_EQ(io->devicePathForIds(0xfffe, 0xfffe), std::nullopt);
}
