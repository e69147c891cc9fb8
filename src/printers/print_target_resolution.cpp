// Print targets: which printer a request prints on, with its calibration and language,
// read once when the request starts.
#include "printers/printer_service.h"

#include "catalog/printer_brand_service.h"
#include "settings/settings_store.h"

#include <mutex>
#include <stdexcept>

std::optional<PrinterDevice> PrinterService::findPrinterByAddress(const QString& address)
{
    reloadFromStore();
    if (m_defaultPrinter && m_defaultPrinter->address == address)
        return m_defaultPrinter;
    for (const PrinterDevice& p : getAllSavedPrinters())
        if (p.address == address)
            return p;
    return std::nullopt;
}

std::optional<PrinterDevice> PrinterService::findPrinter(const QString& wanted)
{
    if (std::optional<PrinterDevice> byAddress = findPrinterByAddress(wanted))
        return byAddress;
    // Names are what people type: letter case does not matter, the whole name does.
    if (m_defaultPrinter && m_defaultPrinter->name.compare(wanted, Qt::CaseInsensitive) == 0)
        return m_defaultPrinter;
    for (const PrinterDevice& p : getAllSavedPrinters())
        if (p.name.compare(wanted, Qt::CaseInsensitive) == 0)
            return p;
    return std::nullopt;
}

std::optional<PrintTarget> PrinterService::resolveTarget(const std::optional<QString>& wanted)
{
    std::optional<PrinterDevice> printer;
    if (wanted && !wanted->isEmpty()) {
        printer = findPrinter(*wanted);
    } else {
        reloadFromStore();
        printer = m_defaultPrinter;
    }
    if (!printer)
        return std::nullopt;
    return targetFor(*printer);
}

PrintTarget PrinterService::targetFor(const PrinterDevice& printer)
{
    PrintTarget target;
    target.printer = printer;
    target.language = languageOf(printer);
    try {
        target.calibration = readCalibration(printer.address);
    } catch (...) {
        // Unreadable settings print without offsets; the conversion logs it as before.
    }
    return target;
}

std::optional<QString> PrinterService::languageOf(const PrinterDevice& printer)
{
    if (std::optional<QString> own = printer.effectiveLanguage())
        return own;
    const std::optional<PrinterBrandInfo> info =
        brandService().findBrandInfo(printer.name, printer.model.isEmpty() ? std::nullopt : std::optional(printer.model));
    if (info && info->linguagem && !info->linguagem->isEmpty())
        return info->linguagem;
    return std::nullopt;
}

PrintCalibration PrinterService::readCalibration(const QString& address)
{
    const QString prefix = address.isEmpty() ? QStringLiteral("printer") : QStringLiteral("printer_") + address;
    const QString leftKey = prefix + QStringLiteral("_label_exposed_left_mm");
    const QString rightKey = prefix + QStringLiteral("_label_exposed_right_mm");

    SettingsStore& store = SettingsStore::instance();
    if (!store.isOpen())
        throw std::runtime_error("o armazenamento de configurações não está disponível");

    // Every label asks for the offsets; they change only when someone stores new ones. The
    // texts read last are kept with the store's stamp taken before reading them and the
    // printer they belong to.
    struct Remembered {
        SettingsStore::Version version;
        QString address;
        PrintCalibration texts;
    };
    static std::mutex rememberedMutex;
    static std::optional<Remembered> remembered;
    const std::optional<SettingsStore::Version> version = store.version();
    if (version) {
        const std::lock_guard lock(rememberedMutex);
        if (remembered && remembered->version == *version && remembered->address == address)
            return remembered->texts;
    }

    auto read = [&store](const QString& key) -> std::optional<QString> {
        if (std::optional<QString> text = store.getString(key))
            return text;
        // A whole number stored as an integer (from the settings command) means the same.
        if (std::optional<qint64> number = store.getInt(key))
            return QString::number(*number);
        return std::nullopt;
    };
    PrintCalibration texts{read(leftKey), read(rightKey)};
    if (version) {
        const std::lock_guard lock(rememberedMutex);
        remembered = Remembered{*version, address, texts};
    }
    return texts;
}
