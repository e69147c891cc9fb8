// USB device lookup and the platform pieces the transport and the connection test use.
#include "printers/printer_service.h"

#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "platform/usb_printer_io.h"
#include "printers/variant_int.h"

#include <QRegularExpression>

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

std::pair<std::optional<int>, std::optional<int>> PrinterService::usbIdsOf(const PrinterDevice& printer)
{
    std::optional<int> vendorId;
    std::optional<int> productId;
    if (printer.deviceDetails) {
        vendorId = variantInt(printer.deviceDetails->value(QStringLiteral("vendorId")));
        productId = variantInt(printer.deviceDetails->value(QStringLiteral("productId")));
    }
    if (!vendorId || !productId) {
        static const QRegularExpression usbAddress(QStringLiteral("^usb://(\\d+):(\\d+)$"));
        const auto match = usbAddress.match(printer.address.trimmed());
        bool okV = false;
        bool okP = false;
        const int v = match.hasMatch() ? match.captured(1).toInt(&okV) : 0;
        const int p = match.hasMatch() ? match.captured(2).toInt(&okP) : 0;
        if (okV && okP) {
            vendorId = v;
            productId = p;
        }
    }
    return {vendorId, productId};
}

std::optional<QString> PrinterService::resolveUsbDevicePath(const PrinterDevice& printer)
{
    const QString category = QStringLiteral("printer_service");
    QString stored;
    QString serial;
    if (printer.deviceDetails) {
        const QVariant path = printer.deviceDetails->value(QStringLiteral("devicePath"));
        if (path.typeId() == QMetaType::QString)
            stored = path.toString().trimmed();
        const QVariant number = printer.deviceDetails->value(QStringLiteral("serialNumber"));
        if (number.typeId() == QMetaType::QString)
            serial = number.toString().trimmed();
    }
    const auto [vendorId, productId] = usbIdsOf(printer);
    if (!vendorId || !productId) {
        // Nothing to check the node against: the record's path is all there is.
        if (stored.isEmpty())
            return std::nullopt;
        return stored;
    }

    // Device nodes are numbered in plug order: the node is looked up by the printer's
    // identity at every use, never taken from the record.
    QList<platform::UsbPrintInterface> candidates;
    try {
        candidates = usbPrinterIo().printInterfacesForIds(*vendorId, *productId);
    } catch (const std::exception& e) {
        ErrorLogger::logError(category, exceptionText(e), QStringLiteral("Erro ao resolver devicePath por VID/PID"));
        return std::nullopt;
    } catch (...) {
        ErrorLogger::logError(category, std::nullopt, QStringLiteral("Erro ao resolver devicePath por VID/PID"));
        return std::nullopt;
    }
    const QString ids = QStringLiteral("VID/PID=(") + QString::number(*vendorId) + QStringLiteral(", ") + QString::number(*productId) + QLatin1Char(')');
    std::optional<QString> chosen;
    if (!serial.isEmpty()) {
        for (const platform::UsbPrintInterface& candidate : candidates)
            if (candidate.serial.compare(serial, Qt::CaseInsensitive) == 0 && !candidate.devicePath.isEmpty()) {
                chosen = candidate.devicePath;
                break;
            }
        if (!chosen && !candidates.isEmpty())
            AppLogger::w(QStringLiteral("USB: nenhuma impressora com ") + ids + QStringLiteral(" e número de série ") + serial
                             + QStringLiteral(" conectada; ") + QString::number(candidates.size())
                             + QStringLiteral(" outra(s) com os mesmos ids não recebem o trabalho"),
                         category);
    } else if (!candidates.isEmpty() && !candidates.first().devicePath.isEmpty()) {
        chosen = candidates.first().devicePath;
        if (candidates.size() > 1)
            AppLogger::w(QStringLiteral("USB: ") + QString::number(candidates.size()) + QStringLiteral(" impressoras com ") + ids
                             + QStringLiteral(" conectadas e o registro não tem número de série; usando a primeira: ") + *chosen,
                         category);
    }
    if (!stored.isEmpty() && chosen && *chosen != stored)
        AppLogger::i(QStringLiteral("USB: a impressora ") + ids + QStringLiteral(" está agora em ") + *chosen + QStringLiteral(" (registro: ")
                         + stored + QLatin1Char(')'),
                     category);
    else if (!stored.isEmpty() && !chosen)
        AppLogger::w(QStringLiteral("USB: ") + stored + QStringLiteral(" não pertence à impressora ") + ids
                         + QStringLiteral("; nada é escrito nele"),
                     category);
    return chosen;
}
