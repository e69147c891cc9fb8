// The Linux device layer against real files: a plain file stands in for /dev/usb/lpN.
#include "platform/usb_printer_io.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    EXPECT_TRUE(io->writeAll(handle, job, written, std::chrono::seconds(5)));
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

namespace {

// A FIFO standing in for a printer: the test holds the reading end and decides whether and
// how fast the "printer" takes data. Its buffer is one page, so a job of a few kilobytes
// already has to wait for the reader.
class FifoPrinter {
public:
    FifoPrinter()
    {
        path = dir.filePath(QStringLiteral("lp0"));
        if (::mkfifo(path.toLocal8Bit().constData(), 0600) != 0)
            return;
        reader = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK);
        if (reader >= 0)
            ::fcntl(reader, F_SETPIPE_SZ, 4096);
    }
    ~FifoPrinter()
    {
        if (reader >= 0)
            ::close(reader);
    }
    QTemporaryDir dir;
    QString path;
    int reader = -1;
};

} // namespace

TEST(LinuxUsbPrinterIo, PrinterThatStopsTakingDataFailsTheWriteAfterTheStallBound)
{
    FifoPrinter printer;
    ASSERT_GE(printer.reader, 0);
    auto io = platform::createUsbPrinterIo();
    const auto handle = io->openForWrite(printer.path);
    ASSERT_NE(handle, platform::UsbPrinterIo::invalidHandle);
    const QByteArray job(64 * 1024, 'Z');
    qint64 written = -1;
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(io->writeAll(handle, job, written, std::chrono::milliseconds(300)));
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_EQ(io->lastError(), ETIMEDOUT);
    EXPECT_GT(written, 0);   // the buffer took what it could
    EXPECT_LT(written, job.size());
    EXPECT_TRUE(io->close(handle));
}

TEST(LinuxUsbPrinterIo, SlowPrinterGetsTheWholeJobBecauseEveryPieceRestartsTheBound)
{
    FifoPrinter printer;
    ASSERT_GE(printer.reader, 0);
    auto io = platform::createUsbPrinterIo();
    const auto handle = io->openForWrite(printer.path);
    ASSERT_NE(handle, platform::UsbPrinterIo::invalidHandle);
    QByteArray job(48 * 1024, '\0');
    for (qsizetype i = 0; i < job.size(); ++i)
        job[i] = static_cast<char>(i * 7);

    // Takes a page every 40 ms: the whole job needs far longer than the bound, but the
    // printer never goes 300 ms without taking data.
    QByteArray received;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(printer.reader, buffer, sizeof buffer);
            if (n > 0)
                received.append(buffer, n);
            else if (n == 0)
                break; // drained and the writer has closed
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    });
    qint64 written = 0;
    const bool ok = io->writeAll(handle, job, written, std::chrono::milliseconds(300));
    const int error = io->lastError();
    EXPECT_TRUE(io->close(handle));
    reader.join();
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(written, job.size());
    EXPECT_EQ(received, job);
}

TEST(LinuxUsbPrinterIo, OpeningNeverWaitsForTheDevice)
{
    // A FIFO nobody reads would block a plain open() for ever; here it fails at once.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("lp0"));
    ASSERT_EQ(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
    auto io = platform::createUsbPrinterIo();
    EXPECT_EQ(io->openForWrite(path), platform::UsbPrinterIo::invalidHandle);
    EXPECT_EQ(io->lastError(), ENXIO);
}
