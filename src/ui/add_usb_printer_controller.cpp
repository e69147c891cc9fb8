/*
 * Drives the add-USB-printer screen. On open it loads the catalog and enumerates the connected USB
 * devices through PrinterService. It sorts them into an all-devices list and a printer-class list,
 * and pairs each device with a USB print interface by hexadecimal vendor and product ids. On save
 * it writes the chosen device as the default printer. The lists, the interfaces, the start device
 * and the selection are shared between enumeration, the dialog and saving, so saving relies on the
 * latest enumeration. After each await, m_mounted decides whether results are stored or reported.
 */
#include "ui/add_usb_printer_controller.h"

#include "catalog/printer_brand_service.h"
#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "platform/usb_printer_io.h"
#include "printers/printer_service.h"
#include "printers/variant_int.h"
#include "ui/add_printer_catalog.h"

#include <algorithm>

namespace {

// Tag attached to every log and error entry of this screen, built once from the class constant.
const QString kCategory = QString::fromLatin1(AddUsbPrinterController::kCategory);
// deviceClass value that marks a device as a printer: such devices are named "Impressora USB (…)"
// and go into m_printerDevices.
constexpr int kPrinterClass = 7;

// Reads std::current_exception, so it only yields text when called inside a catch block.
QString errorNow()
{
    return exceptionText(std::current_exception());
}

int deviceClassOf(const PrinterDevice& d)
{
    // Gives -1 when the device has no details or no readable deviceClass, so such a device never
    // equals kPrinterClass.
    return d.deviceDetails ? variantInt(d.deviceDetails->value(QStringLiteral("deviceClass"))).value_or(-1) : -1;
}

bool isGenericUsbModel(const QString& model)
{
    // Placeholder model names that say nothing about the device; the comparison is made after
    // trimming and is case-sensitive.
    static const QStringList generic{QStringLiteral("Unknown"), QStringLiteral("USB"), QStringLiteral("USB Printer"),
                                     QStringLiteral("Android USB"), QStringLiteral("Windows USB"),
                                     QStringLiteral("Impressora USB")};
    return generic.contains(model.trimmed());
}

// A USB printer whose brand or model says what it is.
bool isKnownPrinter(const PrinterDevice& d)
{
    if (d.type != PrinterType::usb)
        return false;
    if (d.brand)
        return true;
    // For example, a model of "  USB " trims to "USB" and counts as generic, so the device is not
    // known; an empty model fails too.
    return !d.model.trimmed().isEmpty() && !isGenericUsbModel(d.model);
}

QString hex4(int id)
{
    // Four uppercase hex digits, zero-padded: 1155 gives "0483" and 1208 gives "04B8".
    return QStringLiteral("%1").arg(static_cast<uint>(id), 4, 16, QLatin1Char('0')).toUpper();
}

} // namespace

AddUsbPrinterController::AddUsbPrinterController(QObject* parent)
    : AddUsbPrinterController(PrinterService::instance(), parent)
{
}

AddUsbPrinterController::AddUsbPrinterController(PrinterService& service, QObject* parent)
    : AddPrinterController(service, addprinter::Connection::usb, kCategory, parent)
{
}

AddUsbPrinterController::~AddUsbPrinterController() = default;

void AddUsbPrinterController::setStartDevice(const QVariantMap& record)
{
    // A record without an address is ignored, and any earlier start device stays in place.
    if (record.value(QStringLiteral("address")).toString().isEmpty())
        return;
    setStartDevice(printerFromRecordMap(record));
}

void AddUsbPrinterController::setStartDevice(const PrinterDevice& device)
{
    m_startDevice = device;
    // The start device is also selected, so deviceText shows its name before enumeration finishes.
    m_selected = device;
    emit changed();
}

void AddUsbPrinterController::open()
{
    // A second call does nothing, so the catalog loads once per controller; refreshDevices reruns
    // only the enumeration.
    if (m_opened)
        return;
    m_opened = true;
    AppLogger::i(QStringLiteral("AddUsbPrinterPage initState"), kCategory);
    // Both tasks are detached and run concurrently; neither waits for the other.
    CrashGuard::detach(_initializePrinters(), QStringLiteral("AddUsbPrinterPage._initializePrinters"));
    CrashGuard::detach(_initializeUsbDevices(), QStringLiteral("AddUsbPrinterPage._initializeUsbDevices"));
}

QCoro::Task<void> AddUsbPrinterController::_initializePrinters()
{
    AppLogger::d(QStringLiteral("_initializePrinters iniciado"), kCategory);
    return loadCatalog(QStringLiteral("Erro ao carregar impressoras USB"));
}

QCoro::Task<void> AddUsbPrinterController::_initializeUsbDevices()
{
    AppLogger::d(QStringLiteral("_initializeUsbDevices iniciado"), kCategory);
    // Stays null unless the outer catch fires; isNull, not isEmpty, decides whether a failure is
    // reported.
    QString failure;
    try {
        // 1. The connected devices, as the plug-in reports them.
        QList<PrinterDevice> devices;
        // A failure here is logged and leaves devices empty, while the interface lookup and list
        // building still run.
        try {
            // Each await in a statement of its own: g++ 12 mishandles temporaries of an
            // awaiting expression inside a conditional or a range-for.
            QVariant answer;
            // Without a service, answer stays invalid and toList gives an empty list.
            if (m_service)
                answer = co_await m_service->connectedUsbDevices();
            const QVariantList elements = answer.toList();
            for (const QVariant& element : elements) {
                if (element.typeId() != QMetaType::QVariantMap)
                    continue;
                const QVariantMap m = element.toMap();
                const int vendorId = variantInt(m.value(QStringLiteral("vendorId"))).value_or(0);
                const int productId = variantInt(m.value(QStringLiteral("productId"))).value_or(0);
                const int deviceClass = variantInt(m.value(QStringLiteral("deviceClass"))).value_or(-1);
                const QVariant nameValue = m.value(QStringLiteral("deviceName"));
                const QString deviceName = nameValue.typeId() == QMetaType::QString ? nameValue.toString() : QStringLiteral("USB Device");
                PrinterDevice d;
                // For example, deviceClass 7 with deviceName "Label" gives "Impressora USB
                // (Label)"; any other class gives "Dispositivo USB (Label)".
                d.name = (deviceClass == kPrinterClass ? QStringLiteral("Impressora USB (") : QStringLiteral("Dispositivo USB (")) + deviceName
                    + QLatin1Char(')');
                d.address = QStringLiteral("usb://") + QString::number(vendorId) + QLatin1Char(':') + QString::number(productId);
                d.type = PrinterType::usb;
                d.model = PrinterService::usbModelFromDescriptors(m);
                // Every enumerated device is marked thermal here; the saved record recomputes the
                // flag from the catalog.
                d.isThermal = true;
                // Keeps the parsed ids and class with their defaults applied, so later steps read
                // them back from here.
                d.deviceDetails = QVariantMap{{QStringLiteral("vendorId"), vendorId},
                                              {QStringLiteral("productId"), productId},
                                              {QStringLiteral("deviceClass"), deviceClass},
                                              {QStringLiteral("deviceName"), deviceName}};
                // The serial is simplified and stored only when non-empty.
                if (const QString serial = m.value(QStringLiteral("serialNumber")).toString().simplified(); !serial.isEmpty())
                    d.deviceDetails->insert(QStringLiteral("serialNumber"), serial);
                devices.append(d);
            }
        } catch (...) {
            const QString e = errorNow();
            AppLogger::e(QStringLiteral("Falha ao enumerar USB via device_manager"), e, kCategory);
            ErrorLogger::logError(kCategory, e, QStringLiteral("Falha ao enumerar USB via device_manager"));
        }

        // 2. The interfaces of the USB printing class, and which device each belongs to.
        QList<QVariantMap> interfaces;
        if (m_service) {
            QList<platform::UsbPrintInterface> present;
            // This await lies outside the inner try, so a failure here goes to the outer catch and
            // discards this run's device list.
            present = co_await m_service->usbPrintInterfaces();
            for (const platform::UsbPrintInterface& i : std::as_const(present))
                if (!i.devicePath.isEmpty())
                    interfaces.append({{QStringLiteral("devicePath"), i.devicePath}, {QStringLiteral("vid"), i.vid}, {QStringLiteral("pid"), i.pid}});
        }
        // The screen closed while awaiting: nothing is stored and no signal is emitted.
        if (!m_mounted)
            co_return;
        // Stored before matching so that _matchUsbPrintDevicePathForSelected later sees this run's
        // interfaces.
        m_interfaces = interfaces;
        for (PrinterDevice& d : devices) {
            const auto vendorId = variantInt(d.deviceDetails->value(QStringLiteral("vendorId")));
            const auto productId = variantInt(d.deviceDetails->value(QStringLiteral("productId")));
            if (!vendorId || !productId)
                continue;
            // Ids become hex to compare with the interface values, which are uppercased; for
            // example, vendor 1208 becomes "04B8".
            const QString vid = hex4(*vendorId);
            const QString pid = hex4(*productId);
            for (const QVariantMap& i : std::as_const(m_interfaces)) {
                if (i.value(QStringLiteral("vid")).toString().toUpper() != vid || i.value(QStringLiteral("pid")).toString().toUpper() != pid)
                    continue;
                const QString path = i.value(QStringLiteral("devicePath")).toString();
                if (!path.isEmpty()) {
                    QVariantMap details = *d.deviceDetails;
                    details.insert(QStringLiteral("devicePath"), path);
                    d.deviceDetails = details;
                }
                // The first interface with matching ids ends the search, even when its path was
                // empty.
                break;
            }
        }

        // 3. The lists, with the device handed in kept even when it was not found.
        m_allDevices = devices;
        m_printerDevices.clear();
        for (const PrinterDevice& d : std::as_const(m_allDevices))
            if (deviceClassOf(d) == kPrinterClass)
                m_printerDevices.append(d);
        if (m_startDevice) {
            // The start device is reselected on every run, replacing an earlier chooseDevice
            // choice.
            m_selected = *m_startDevice;
            // Matched by address only.
            const bool listed = std::any_of(m_allDevices.begin(), m_allDevices.end(),
                                            [this](const PrinterDevice& d) { return d.address == m_startDevice->address; });
            if (!listed) {
                // Always added to the full list, but added to the printer list only when
                // isKnownPrinter accepts it, not by its deviceClass.
                m_allDevices.prepend(*m_startDevice);
                if (isKnownPrinter(*m_startDevice))
                    m_printerDevices.prepend(*m_startDevice);
            }
        }
        AppLogger::i(QStringLiteral("Dispositivos USB enumerados: ") + QString::number(m_allDevices.size()), kCategory);
    } catch (...) {
        failure = errorNow();
    }
    // If the screen closed, even a failure goes unreported.
    if (!m_mounted)
        co_return;
    if (!failure.isNull()) {
        AppLogger::e(QStringLiteral("Falha ao enumerar dispositivos USB"), failure, kCategory);
        emit errorNotice(QStringLiteral("Erro USB"), QStringLiteral("Falha ao enumerar dispositivos: ") + failure);
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Falha ao enumerar dispositivos USB"));
    }
    // Emitted after success and after failure alike, so the dialog redraws either way.
    emit changed();
}

void AddUsbPrinterController::refreshDevices()
{
    // Each run replaces the lists when it finishes.
    CrashGuard::detach(_initializeUsbDevices(), QStringLiteral("AddUsbPrinterPage._initializeUsbDevices"));
}

void AddUsbPrinterController::setShowAll(bool on)
{
    // An unchanged value emits nothing.
    if (on == m_showAll)
        return;
    m_showAll = on;
    emit changed();
}

QVariantList AddUsbPrinterController::deviceRows() const
{
    QVariantList rows;
    // Rows come from the same list that chooseDevice indexes, so a row index and a device index
    // agree.
    for (const PrinterDevice& d : m_showAll ? m_allDevices : m_printerDevices)
        rows.append(QVariantMap{{QStringLiteral("name"), d.name}, {QStringLiteral("address"), d.address}});
    return rows;
}

void AddUsbPrinterController::chooseDevice(int index)
{
    const QList<PrinterDevice>& list = m_showAll ? m_allDevices : m_printerDevices;
    // An out-of-range index is ignored without a signal.
    if (index < 0 || index >= list.size())
        return;
    const PrinterDevice& d = list.at(index);
    AppLogger::i(QStringLiteral("USB selecionado: ") + d.name + QStringLiteral(" (") + d.address + QLatin1Char(')'), kCategory);
    m_selected = d;
    // Clears the error left by an earlier save attempt made without a device.
    if (!m_deviceError.isEmpty())
        m_deviceError.clear();
    emit changed();
}

std::optional<QVariantMap> AddUsbPrinterController::_matchUsbPrintDevicePathForSelected(const PrinterDevice& device) const
{
    // A device without details is treated as having an empty map.
    const QVariantMap details = device.deviceDetails.value_or(QVariantMap());
    try {
        const QVariant path = details.value(QStringLiteral("devicePath"));
        // The device's own path wins; vid and pid are empty unless the details hold them as
        // strings.
        if (path.typeId() == QMetaType::QString && !path.toString().isEmpty()) {
            const auto text = [&details](const char* key) {
                const QVariant v = details.value(QString::fromLatin1(key));
                return v.typeId() == QMetaType::QString ? v.toString().trimmed() : QString();
            };
            return QVariantMap{{QStringLiteral("devicePath"), path.toString().trimmed()},
                               {QStringLiteral("vid"), text("vid")},
                               {QStringLiteral("pid"), text("pid")}};
        }
    } catch (...) {
        ErrorLogger::logError(kCategory, errorNow(), QStringLiteral("Erro ao ler metadados do dispositivo USB"));
    }
    // With no interfaces the save keeps whatever devicePath the details already carry.
    if (m_interfaces.isEmpty())
        return std::nullopt;
    // A single interface is taken without checking its ids.
    if (m_interfaces.size() == 1)
        return m_interfaces.first();
    const QVariant driver = details.value(QStringLiteral("driverName"));
    const QString driverName = driver.typeId() == QMetaType::QString ? driver.toString().toLower() : QString();
    if (!driverName.isEmpty()) {
        // For example, "Generic Text Only" lowercases to "generic text only"; the first interface
        // whose lowercased path contains "generic" is chosen.
        const QString firstWord = driverName.section(QLatin1Char(' '), 0, 0);
        for (const QVariantMap& i : m_interfaces)
            if (i.value(QStringLiteral("devicePath")).toString().toLower().contains(firstWord))
                return i;
    }
    return m_interfaces.first();
}

void AddUsbPrinterController::addUsbPrinter(const QString& name)
{
    CrashGuard::detach(_addUsbPrinter(name), QStringLiteral("AddUsbPrinterPage._addUsbPrinter"));
}

QCoro::Task<void> AddUsbPrinterController::_addUsbPrinter(QString nameText)
{
    // Already saving or no service: returns without any message.
    if (saving() || !m_service)
        co_return;
    // 1. The form: a device must be chosen.
    m_deviceError = deviceText().isEmpty() ? QStringLiteral("Por favor, selecione um dispositivo USB") : QString();
    emit changed();
    if (!m_deviceError.isEmpty())
        co_return;
    if (!m_selected) {
        emit errorNotice(QStringLiteral("Erro"), QStringLiteral("Selecione um dispositivo USB"));
        co_return;
    }
    // A copy, so a change to m_selected during the awaits does not alter what is saved.
    const PrinterDevice device = *m_selected;
    setSaving(true);
    const QString name = nameToSave(nameText, device.name);
    if (refuseIncompatible())
        co_return;
    PrinterBrandService& catalog = m_service->brandService();

    QString failure;
    try {
        // Looked up by the chosen brand, or else by the typed name, together with the chosen
        // model.
        const std::optional<PrinterBrandInfo> entry = catalog.findBrandInfo(m_chosenBrand.value_or(name), m_chosenModel);

        QVariantMap details = device.deviceDetails.value_or(QVariantMap());
        if (device.type == PrinterType::usb) {
            // Ensures a spoolerName key exists, as an empty string when it is absent.
            details.insert(QStringLiteral("spoolerName"), details.value(QStringLiteral("spoolerName"), QString()));
            // The matched interface's path, and its vid and pid when non-empty, overwrite the
            // device's own details.
            if (const auto match = _matchUsbPrintDevicePathForSelected(device)) {
                details.insert(QStringLiteral("devicePath"), match->value(QStringLiteral("devicePath")));
                for (const char* key : {"vid", "pid"}) {
                    const QString value = match->value(QString::fromLatin1(key)).toString();
                    if (!value.isEmpty())
                        details.insert(QString::fromLatin1(key), value);
                }
            }
        }

        PrinterDevice record;
        record.name = name;
        record.address = device.address;
        record.type = PrinterType::usb;
        // Precedence: the chosen model, then the catalog model, then "USB".
        record.model = m_chosenModel ? *m_chosenModel : entry ? entry->modelo : QStringLiteral("USB");
        // Thermal unless the catalog marks it not_ compatible, so a model missing from the catalog
        // counts as thermal.
        record.isThermal = !(entry && entry->compatibility == PrinterCompatibility::not_);
        // Precedence: the chosen brand, then the catalog brand, then none.
        record.brand = m_chosenBrand ? m_chosenBrand : entry ? std::optional<QString>(entry->marca) : std::nullopt;
        if (entry) {
            record.imageUrl = entry->imagem;
            record.language = entry->linguagem;
        }
        record.deviceDetails = details;

        AppLogger::d(QStringLiteral("Persistindo impressora USB: ") + name + QStringLiteral(" (") + record.address + QLatin1Char(')'), kCategory);
        const bool ok = co_await m_service->setUsbDeviceAsPrinter(record);
        // The screen closed during the save: the outcome is not reported.
        if (!m_mounted)
            co_return;
        if (ok) {
            AppLogger::i(QStringLiteral("Impressora USB definida como padrão: ") + name, kCategory);
            // The co_return skips the setSaving(false) at the end.
            finishSaved(name, printerRecordMap(record));
            co_return;
        }
        AppLogger::w(QStringLiteral("Falha ao definir impressora USB como padrão"), kCategory);
        // A false result falls through to setSaving(false), so the button works again.
        emit errorNotice(QStringLiteral("Erro"), QStringLiteral("Não foi possível definir a impressora USB."));
    } catch (...) {
        failure = errorNow();
    }
    if (!m_mounted)
        co_return;
    // Exceptions from the lookup or the save are logged and shown, with the raw exception text as
    // the message.
    if (!failure.isNull()) {
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao salvar impressora USB"));
        AppLogger::e(QStringLiteral("Erro ao salvar impressora USB"), failure, kCategory);
        emit errorNotice(QStringLiteral("Erro"), failure);
    }
    setSaving(false);
}
