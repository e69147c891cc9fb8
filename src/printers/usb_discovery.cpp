// USB discovery: the plug-in's device list joined with the device paths for direct writing
// and the spooler's print queues, and saving a chosen device as the default printer.
#include "printers/printer_service.h"

#include "async/off_loop.h"
#include "catalog/printer_brand_service.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "platform/print_spooler.h"
#include "platform/usb_printer_io.h"
#include "printers/variant_int.h"

#include <QRegularExpression>

#include <qcoro/qcorofuture.h>

#include <exception>
#include <stdexcept>

namespace {

const QString kCategory = QStringLiteral("printer_service");
constexpr int kPrinterClass = 7;

void logAndRecord(const QString& message, const std::optional<QString>& error)
{
    AppLogger::e(message, error, kCategory);
    ErrorLogger::logError(kCategory, error, message);
}

struct QueuesOrError {
    QList<platform::SpoolerQueue> queues;
    std::optional<QString> error;
};

} // namespace

void PrinterService::setPrintSpooler(std::shared_ptr<platform::PrintSpooler> spooler)
{
    m_spooler = std::move(spooler);
}

QString PrinterService::extractPortToken(const QString& text)
{
    static const QRegularExpression token(QStringLiteral("USB\\d+"));
    const QRegularExpressionMatch m = token.match(text.toUpper());
    return m.hasMatch() ? m.captured(0) : QString();
}

QCoro::Task<std::optional<QList<platform::SpoolerQueue>>> PrinterService::_spoolerQueues()
{
    if (!m_spooler)
        m_spooler = platform::createPrintSpooler();
    // The spooler may take a while to answer (a CUPS server on another machine); the
    // event loop keeps serving meanwhile.
    std::shared_ptr<platform::PrintSpooler> spooler = m_spooler;
    // The future is made in a statement of its own: the closure must not be a temporary
    // of the awaiting expression (g++ 12 destroys such temporaries twice).
    QFuture<QueuesOrError> future = offloop::runBlocking([spooler]() -> QueuesOrError {
        try {
            return {spooler->queues(), std::nullopt};
        } catch (const std::exception& e) {
            return {{}, exceptionText(e)};
        } catch (...) {
            return {{}, QStringLiteral("erro desconhecido")};
        }
    });
    const QueuesOrError result = co_await future;
    if (result.error) {
        AppLogger::e(QStringLiteral("EnumPrinters falhou durante resolução de spoolerInfo"), result.error, kCategory);
        co_return std::nullopt;
    }
    co_return result.queues;
}

std::optional<QVariantMap> PrinterService::_resolveUsbSpoolerInfo(const PrinterDevice& printer, const QList<platform::SpoolerQueue>& queues)
{
    AppLogger::i(QStringLiteral("_resolveWindowsUsbSpoolerInfo iniciado para ") + printer.name, kCategory);
    try {
        QString wanted = extractPortToken(printer.address);
        if (wanted.isEmpty() && printer.deviceDetails) {
            const QVariant port = printer.deviceDetails->value(QStringLiteral("portName"));
            if (port.typeId() == QMetaType::QString)
                wanted = extractPortToken(port.toString());
        }
        QList<QVariantMap> candidates;
        for (const platform::SpoolerQueue& queue : queues) {
            if (!queue.portName.toUpper().contains(QLatin1String("USB")))
                continue;
            const QVariantMap candidate{{QStringLiteral("name"), queue.name},
                                        {QStringLiteral("driverName"), queue.driverName},
                                        {QStringLiteral("portName"), queue.portName}};
            if (!wanted.isEmpty() && extractPortToken(queue.portName) == wanted)
                return candidate;
            candidates << candidate;
        }
        // Without a token to tell queues apart, only a single USB queue is unambiguous.
        if (wanted.isEmpty() && candidates.size() == 1)
            return candidates.first();
        return std::nullopt;
    } catch (const std::exception& e) {
        logAndRecord(QStringLiteral("Erro ao resolver spoolerInfo USB"), exceptionText(e));
    }
    return std::nullopt;
}

QCoro::Task<QVariant> PrinterService::connectedUsbDevices()
{
    if (!m_connectedUsbDevices)
        throw std::runtime_error("plug-in USB indisponível no canal device_manager");
    QVariant answer = co_await m_connectedUsbDevices();
    co_return answer;
}

QCoro::Task<QList<platform::UsbPrintInterface>> PrinterService::usbPrintInterfaces()
{
    std::shared_ptr<platform::UsbPrinterIo> io = sharedUsbPrinterIo();
    // udev (or SetupAPI) may take a moment on a busy machine; the loop keeps serving.
    QFuture<QList<platform::UsbPrintInterface>> future = offloop::runBlocking([io]() -> QList<platform::UsbPrintInterface> {
        try {
            return io->printInterfaces();
        } catch (...) {
            return {};
        }
    });
    co_return co_await future;
}

QCoro::Task<QList<PrinterDevice>> PrinterService::findUsbPrinters()
{
    AppLogger::i(QStringLiteral("findUsbPrinters iniciado"), kCategory);
    std::optional<QString> failure;
    try {
        if (!m_connectedUsbDevices)
            throw std::runtime_error("plug-in USB indisponível no canal device_manager");
        const QVariant answer = co_await m_connectedUsbDevices();
        const QVariantList devices = answer.isValid() ? answer.toList() : QVariantList();

        auto& catalog = brandService();
        catalog.ensureLoaded();
        QList<PrinterDevice> printers;
        for (const QVariant& element : devices) {
            if (element.typeId() != QMetaType::QVariantMap)
                continue;
            const QVariantMap device = element.toMap();
            const int vendorId = variantInt(device.value(QStringLiteral("vendorId"))).value_or(0);
            const int productId = variantInt(device.value(QStringLiteral("productId"))).value_or(0);
            const int deviceClass = variantInt(device.value(QStringLiteral("deviceClass"))).value_or(-1);
            const QVariant nameValue = device.value(QStringLiteral("deviceName"));
            const QString deviceName = nameValue.typeId() == QMetaType::QString ? nameValue.toString() : QStringLiteral("USB Device");
            if (deviceClass != kPrinterClass)
                continue;

            const QString name = QStringLiteral("Impressora USB (") + deviceName + QLatin1Char(')');
            const QString address = QStringLiteral("usb://") + QString::number(vendorId) + QLatin1Char(':') + QString::number(productId);
            const std::optional<PrinterBrandInfo> entry = catalog.findBrandInfo(name, std::nullopt);
            QVariantMap details{{QStringLiteral("vendorId"), vendorId},
                                {QStringLiteral("productId"), productId},
                                {QStringLiteral("deviceClass"), deviceClass},
                                {QStringLiteral("deviceName"), deviceName}};

            PrinterDevice record;
            const auto& def = m_defaultPrinter;
            const auto defIds = def && def->type == PrinterType::usb && def->deviceDetails
                ? std::pair(variantInt(def->deviceDetails->value(QStringLiteral("vendorId"))),
                            variantInt(def->deviceDetails->value(QStringLiteral("productId"))))
                : std::pair(std::optional<int>(), std::optional<int>());
            if (defIds.first && defIds.second && *defIds.first == vendorId && *defIds.second == productId) {
                // The default printer's own record, so the operator's name and model stay.
                record.name = def->name;
                record.isThermal = def->isThermal;
                record.model = def->model.isEmpty() ? QStringLiteral("Windows USB") : def->model;
                record.brand = def->brand ? def->brand : (entry ? std::optional<QString>(entry->marca) : std::nullopt);
                record.imageUrl = def->imageUrl ? def->imageUrl : (entry ? entry->imagem : std::nullopt);
                record.language = def->language ? def->language : (entry ? entry->linguagem : std::nullopt);
            } else {
                record.name = name;
                record.model = QStringLiteral("Windows USB");
                record.isThermal = entry ? entry->compatibility != PrinterCompatibility::not_ : true;
                if (entry) {
                    record.brand = entry->marca;
                    record.imageUrl = entry->imagem;
                    record.language = entry->linguagem;
                }
            }
            record.address = address;
            record.type = PrinterType::usb;
            record.deviceDetails = details;
            printers << record;
        }

        // Where the printer can be written to directly, and its print queue: both looked up
        // once per search.
        if (!printers.isEmpty()) {
            const auto queues = co_await _spoolerQueues();
            for (PrinterDevice& printer : printers) {
                QVariantMap details = *printer.deviceDetails;
                const auto path = resolveDevicePathByIds(details.value(QStringLiteral("vendorId")).toInt(),
                                                         details.value(QStringLiteral("productId")).toInt());
                if (path)
                    details.insert(QStringLiteral("devicePath"), *path);
                if (queues) {
                    if (const auto spooler = _resolveUsbSpoolerInfo(printer, *queues)) {
                        details.insert(QStringLiteral("spoolerName"), spooler->value(QStringLiteral("name")));
                        details.insert(QStringLiteral("driverName"), spooler->value(QStringLiteral("driverName")));
                        details.insert(QStringLiteral("portName"), spooler->value(QStringLiteral("portName")));
                    }
                }
                printer.deviceDetails = details;
            }
        }
        AppLogger::i(QStringLiteral("Windows USB (device_manager): ") + QString::number(printers.size())
                         + QStringLiteral(" dispositivos físicos encontrados"),
                     kCategory);
        co_return printers;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    } catch (...) {
    }
    logAndRecord(QStringLiteral("Erro ao enumerar USB via device_manager (Windows)"), failure);
    co_return QList<PrinterDevice>();
}

QCoro::Task<bool> PrinterService::setUsbDeviceAsPrinter(PrinterDevice printer)
{
    std::optional<QString> failure;
    try {
        const auto queues = co_await _spoolerQueues();
        const std::optional<QVariantMap> spooler = queues ? _resolveUsbSpoolerInfo(printer, *queues) : std::nullopt;
        PrinterDevice record = printer;
        if (spooler) {
            QVariantMap details = printer.deviceDetails.value_or(QVariantMap());
            const QString queue = spooler->value(QStringLiteral("name")).toString();
            const QString driver = spooler->value(QStringLiteral("driverName")).toString();
            const QString port = spooler->value(QStringLiteral("portName")).toString();
            if (!driver.isEmpty())
                details.insert(QStringLiteral("driverName"), driver);
            if (!port.isEmpty())
                details.insert(QStringLiteral("portName"), port);
            if (!queue.isEmpty())
                details.insert(QStringLiteral("spoolerName"), queue);
            record.deviceDetails = details;
            AppLogger::i(QStringLiteral("USB: spooler metadata anexada ao dispositivo ao salvar: queue=") + queue + QStringLiteral(" driver=")
                             + driver + QStringLiteral(" port=") + port,
                         kCategory);
        }
        const std::optional<PrinterDevice> previousDefault = m_defaultPrinter;
        m_defaultPrinter = record;
        // Saved inside one store transaction, so a printer another process saves meanwhile
        // is kept.
        if (!savePrinter(record)) {
            // Not stored: the default goes back to what it was; the list was left untouched.
            m_defaultPrinter = previousDefault;
            throw std::runtime_error("o armazenamento de configurações recusou a gravação");
        }
        AppLogger::i(QStringLiteral("Dispositivo definido como impressora padrão: ") + record.name, kCategory);
        co_return true;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    } catch (...) {
    }
    AppLogger::e(QStringLiteral("Erro ao definir impressora USB"), failure, kCategory);
    co_return false;
}
