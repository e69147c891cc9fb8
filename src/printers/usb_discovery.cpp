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
#include <QUrl>
#include <QUrlQuery>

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

// "Zebra Technologies ZTC ZD220-203dpi ZPL": maker and product as one comparable text (a
// product that already starts with the maker is taken alone).
QString makeAndModel(const QString& make, const QString& model)
{
    const QString m = make.simplified();
    const QString p = model.simplified();
    return (p.startsWith(m, Qt::CaseInsensitive) ? p : (m + QLatin1Char(' ') + p).trimmed()).toCaseFolded();
}

} // namespace

QString PrinterService::usbModelFromDescriptors(const QVariantMap& device)
{
    const auto text = [&device](const char* key) {
        const QVariant v = device.value(QString::fromLatin1(key));
        return v.typeId() == QMetaType::QString ? v.toString().simplified() : QString();
    };
    // What the device calls itself: its manufacturer and product strings.
    const QString manufacturer = text("manufacturer");
    const QString product = text("product");
    const QString described = product.startsWith(manufacturer, Qt::CaseInsensitive) ? product : (manufacturer + QLatin1Char(' ') + product).trimmed();
    if (!described.isEmpty())
        return described;
#ifdef Q_OS_WIN
    // The name the screens have always shown there for a device without descriptors.
    return QStringLiteral("Windows USB");
#else
    return QStringLiteral("Impressora USB");
#endif
}

// A CUPS device URI of the USB backend, usb://Make/Model?serial=…, names the printer by
// the maker and model it reports and its serial number. It matches a printer whose device
// describes itself the same way (its descriptor strings, else the plug-in's device name)
// and, when both are known, has the same serial number.
bool PrinterService::usbQueueUriMatches(const QString& uri, const PrinterDevice& printer)
{
    // Parsed by hand: the maker in the host part has spaces, which no URL parser takes.
    if (!uri.startsWith(QLatin1String("usb://"), Qt::CaseInsensitive) || !printer.deviceDetails)
        return false;
    const QString rest = uri.mid(6);
    const qsizetype queryAt = rest.indexOf(QLatin1Char('?'));
    const QString path = queryAt >= 0 ? rest.left(queryAt) : rest;
    const QUrlQuery query(queryAt >= 0 ? rest.mid(queryAt + 1) : QString());
    const qsizetype slash = path.indexOf(QLatin1Char('/'));
    const auto decoded = [](const QString& part) { return QUrl::fromPercentEncoding(part.toUtf8()); };
    const QString make = decoded(slash >= 0 ? path.left(slash) : path);
    const QString model = slash >= 0 ? decoded(path.mid(slash + 1)) : QString();
    const QVariantMap& d = *printer.deviceDetails;
    const auto text = [&d](const char* key) {
        const QVariant v = d.value(QString::fromLatin1(key));
        return v.typeId() == QMetaType::QString ? v.toString() : QString();
    };
    const QString queueSerial = decoded(query.queryItemValue(QStringLiteral("serial"), QUrl::PrettyDecoded)).trimmed();
    const QString serial = text("serialNumber").trimmed();
    if (!queueSerial.isEmpty() && !serial.isEmpty() && queueSerial.compare(serial, Qt::CaseInsensitive) != 0)
        return false;
    const QString queueName = makeAndModel(make, model);
    if (queueName.isEmpty())
        return false;
    const QString manufacturer = text("manufacturer");
    const QString product = text("product");
    if (!manufacturer.isEmpty() || !product.isEmpty())
        return makeAndModel(manufacturer, product) == queueName;
    return makeAndModel(QString(), text("deviceName")) == queueName;
}

namespace {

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
        bool describesItself = false;
        if (printer.deviceDetails)
            for (const char* key : {"deviceName", "manufacturer", "product", "serialNumber"})
                describesItself = describesItself || !printer.deviceDetails->value(QString::fromLatin1(key)).toString().trimmed().isEmpty();
        QList<QVariantMap> candidates;
        for (const platform::SpoolerQueue& queue : queues) {
            if (!queue.portName.toUpper().contains(QLatin1String("USB")))
                continue;
            const QVariantMap candidate{{QStringLiteral("name"), queue.name},
                                        {QStringLiteral("driverName"), queue.driverName},
                                        {QStringLiteral("portName"), queue.portName}};
            if (queue.portName.startsWith(QLatin1String("usb://"), Qt::CaseInsensitive)) {
                // A device URI names the printer itself: for a printer that describes itself
                // too, it is this printer's queue or another's, never a guess.
                if (usbQueueUriMatches(queue.portName, printer))
                    return candidate;
                if (describesItself)
                    continue;
            }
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
    bool enumerated = false;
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
            const QString serial = device.value(QStringLiteral("serialNumber")).typeId() == QMetaType::QString
                ? device.value(QStringLiteral("serialNumber")).toString().simplified()
                : QString();
            const QString manufacturer = device.value(QStringLiteral("manufacturer")).toString().simplified();
            const QString product = device.value(QStringLiteral("product")).toString().simplified();
            const QString describedModel = usbModelFromDescriptors(device);

            const QString name = QStringLiteral("Impressora USB (") + deviceName + QLatin1Char(')');
            const QString address = QStringLiteral("usb://") + QString::number(vendorId) + QLatin1Char(':') + QString::number(productId);
            const std::optional<PrinterBrandInfo> entry = catalog.findBrandInfo(name, std::nullopt);
            QVariantMap details{{QStringLiteral("vendorId"), vendorId},
                                {QStringLiteral("productId"), productId},
                                {QStringLiteral("deviceClass"), deviceClass},
                                {QStringLiteral("deviceName"), deviceName}};
            if (!serial.isEmpty())
                details.insert(QStringLiteral("serialNumber"), serial);
            // In memory only: what the print queues are matched by.
            if (!manufacturer.isEmpty())
                details.insert(QStringLiteral("manufacturer"), manufacturer);
            if (!product.isEmpty())
                details.insert(QStringLiteral("product"), product);

            PrinterDevice record;
            const auto& def = m_defaultPrinter;
            const auto defIds = def && def->type == PrinterType::usb && def->deviceDetails
                ? std::pair(variantInt(def->deviceDetails->value(QStringLiteral("vendorId"))),
                            variantInt(def->deviceDetails->value(QStringLiteral("productId"))))
                : std::pair(std::optional<int>(), std::optional<int>());
            const QVariant defSerial = defIds.first ? def->deviceDetails->value(QStringLiteral("serialNumber")) : QVariant();
            // Same ids and, where both know it, the same serial number: the same printer.
            const bool sameSerial = defSerial.typeId() != QMetaType::QString || defSerial.toString().isEmpty() || serial.isEmpty()
                || defSerial.toString() == serial;
            if (defIds.first && defIds.second && *defIds.first == vendorId && *defIds.second == productId && sameSerial) {
                // The default printer's own record, so the operator's name and model stay.
                record.name = def->name;
                record.isThermal = def->isThermal;
                record.model = def->model.isEmpty() ? describedModel : def->model;
                record.brand = def->brand ? def->brand : (entry ? std::optional<QString>(entry->marca) : std::nullopt);
                record.imageUrl = def->imageUrl ? def->imageUrl : (entry ? entry->imagem : std::nullopt);
                record.language = def->language ? def->language : (entry ? entry->linguagem : std::nullopt);
            } else {
                record.name = name;
                record.model = describedModel;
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

        enumerated = true;
        // Where the printer can be written to directly, and its print queue: both looked up
        // once per search.
        if (!printers.isEmpty()) {
            const auto queues = co_await _spoolerQueues();
            for (PrinterDevice& printer : printers) {
                QVariantMap details = *printer.deviceDetails;
                // The node of this very device (its serial number tells identical ones apart).
                const auto path = resolveUsbDevicePath(printer);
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
    // The plug-in's device list failing is one thing; joining what it listed with the
    // device nodes and print queues is another.
    logAndRecord(enumerated ? QStringLiteral("Erro ao enumerar impressoras USB") : QStringLiteral("Erro ao enumerar USB via device_manager (Windows)"),
                 failure);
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
        // Like every other change of the default: the cluster and the announced printer key
        // follow it.
        if (!previousDefault || previousDefault->toJson(true) != record.toJson(true))
            emit defaultPrinterChanged();
        co_return true;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    } catch (...) {
    }
    AppLogger::e(QStringLiteral("Erro ao definir impressora USB"), failure, kCategory);
    co_return false;
}
