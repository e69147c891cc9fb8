// USB device lookup and the platform pieces the transport and the connection test use.
#include "printers/printer_service.h"

#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "platform/usb_printer_io.h"

#include <exception>
#include <stdexcept>

void PrinterService::setUsbPrinterIo(std::shared_ptr<platform::UsbPrinterIo> io)
{
    m_usbIo = std::move(io);
}

platform::UsbPrinterIo& PrinterService::usbPrinterIo()
{
    return *sharedUsbPrinterIo();
}

std::shared_ptr<platform::UsbPrinterIo> PrinterService::sharedUsbPrinterIo()
{
    if (!m_usbIo)
        m_usbIo = platform::createUsbPrinterIo();
    return m_usbIo;
}

void PrinterService::setConnectedUsbDevicesQuery(ConnectedUsbDevicesQuery query)
{
    m_connectedUsbDevices = std::move(query);
}

void PrinterService::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

QDateTime PrinterService::now() const
{
    return m_clock ? m_clock() : QDateTime::currentDateTimeUtc();
}

std::optional<QString> PrinterService::resolveDevicePathByIds(int vendorId, int productId)
{
    try {
        const QString path = usbPrinterIo().devicePathForIds(vendorId, productId).value_or(QString());
        if (path.isEmpty())
            return std::nullopt;
        return path;
    } catch (const std::exception& e) {
        ErrorLogger::logError(QStringLiteral("printer_service"), exceptionText(e),
                              QStringLiteral("Erro ao resolver devicePath por VID/PID"));
    } catch (...) {
        ErrorLogger::logError(QStringLiteral("printer_service"), std::nullopt, QStringLiteral("Erro ao resolver devicePath por VID/PID"));
    }
    return std::nullopt;
}
