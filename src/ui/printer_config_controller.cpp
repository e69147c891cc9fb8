/*
 * Backs the printer setup page. It lists attached USB printers, printers found on the network and
 * manually saved network printers, keeps the one the operator selects, and makes it the default
 * through PrinterService after a catalog compatibility check. Lookups go through a Sources bundle
 * of callbacks: the program's own, built on PrinterService and DeviceManager, unless
 * setDefaultSources installed another. open starts loading once and subscribes to device changes,
 * which rerun the USB refresh. Lists reach QML as maps built by _item and are addressed by list
 * name and index. Coroutines keep a QPointer and check m_mounted after their awaits.
 */
#include "ui/printer_config_controller.h"

#include "catalog/printer_brand_service.h"
#include "devices/device_manager.h"
#include "logging/app_logger.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "printers/printer_service.h"
#include "ui/add_printer_catalog.h"
#include "ui/printer_icon_map.h"

#include <qcoro/qcorotimer.h>

#include <algorithm>

namespace {

const QString kCategory = QStringLiteral("printer_config");

QString errorNow()
{
    // Must only be called inside a catch handler, because it reads the exception being handled.
    return exceptionText(std::current_exception());
}

std::optional<QString> nonEmpty(const QString& s)
{
    // Turns an empty model into no model for the catalog calls.
    return s.isEmpty() ? std::nullopt : std::optional<QString>(s);
}

QString detail(const PrinterDevice& p, const char* key)
{
    // Missing details and a missing key both give an empty string.
    return p.deviceDetails ? p.deviceDetails->value(QString::fromLatin1(key)).toString() : QString();
}

bool sameDevicePath(const PrinterDevice& a, const PrinterDevice& b)
{
    const QString pa = detail(a, "devicePath");
    const QString pb = detail(b, "devicePath");
    // Two empty paths never count as the same device, so devices without a path match only by
    // address.
    return !pa.isEmpty() && !pb.isEmpty() && pa == pb;
}

PrinterConfigController::Sources programSources()
{
    PrinterConfigController::Sources s;
    // Each callback reaches the singletons only when it is called, not when the bundle is built.
    s.findUsbPrinters = [] { return PrinterService::instance().findUsbPrinters(); };
    s.findNetworkPrinters = [] { return PrinterService::instance().findNetworkPrinters(); };
    s.devicesCount = [] { return DeviceManager::instance().devicesCount(); };
    s.deviceNotifier = &DeviceManager::instance();
    // An old-style signal string, connected in open with the SLOT macro.
    s.deviceSignal = SIGNAL(changed());
    s.lastEvent = []() -> std::optional<bool> {
        const auto event = DeviceManager::instance().lastEvent();
        if (!event)
            return std::nullopt;
        // True for an add event and false for any other type; empty when no event was recorded.
        return event->eventType == EventType::add;
    };
    return s;
}

std::optional<PrinterConfigController::Sources>& installedSources()
{
    // Empty until setDefaultSources fills it.
    static std::optional<PrinterConfigController::Sources> sources;
    return sources;
}

} // namespace

// Copies the installed bundle at construction, so a later setDefaultSources does not reach
// controllers that already exist.
PrinterConfigController::PrinterConfigController(QObject* parent)
    : PrinterConfigController(PrinterService::instance(), installedSources() ? *installedSources() : programSources(), parent)
{
}

void PrinterConfigController::setDefaultSources(std::optional<Sources> sources)
{
    installedSources() = std::move(sources);
}

PrinterConfigController::PrinterConfigController(PrinterService& service, Sources sources, QObject* parent)
    : QObject(parent)
    , m_service(&service)
    , m_sources(std::move(sources))
{
}

PrinterConfigController::~PrinterConfigController() = default;

bool PrinterConfigController::isGenericUsbModel(const QString& model)
{
    static const QStringList generic{QStringLiteral("Unknown"), QStringLiteral("USB"), QStringLiteral("USB Printer"),
                                     QStringLiteral("Android USB"), QStringLiteral("Windows USB"),
                                     QStringLiteral("Impressora USB")};
    // The model is trimmed, then compared exactly and case-sensitively: " USB " counts as generic,
    // "usb" does not.
    return generic.contains(model.trimmed());
}

bool PrinterConfigController::modelMissing(const PrinterDevice& p)
{
    // A real model still counts as missing when its brand is absent or empty.
    return p.model.trimmed().isEmpty() || isGenericUsbModel(p.model) || !p.brand || p.brand->isEmpty();
}

void PrinterConfigController::open()
{
    // Runs once per controller; later calls do nothing.
    if (m_opened)
        return;
    m_opened = true;
    AppLogger::i(QStringLiteral("PrinterConfigPage initState"), kCategory);
    // The three tasks are started one after another, and none waits for the others.
    CrashGuard::detach(_initializeServices(), QStringLiteral("PrinterConfigPage._initializeServices"));
    CrashGuard::detach(_initUsbDevicesCount(), QStringLiteral("PrinterConfigPage._initUsbDevicesCount"));
    CrashGuard::detach(_refreshUsbPrinters(), QStringLiteral("PrinterConfigPage._refreshUsbPrinters"));
    if (m_sources.deviceNotifier && m_sources.deviceSignal) {
        // A string-based connect is checked only at run time. If the signature does not match it
        // returns false, and that failure is only logged.
        if (!connect(m_sources.deviceNotifier, m_sources.deviceSignal, this, SLOT(_onDeviceChanged())))
            ErrorLogger::logError(kCategory, std::nullopt, QStringLiteral("Erro ao adicionar listener do DeviceManager"));
    }
}

QCoro::Task<void> PrinterConfigController::_initializeServices()
{
    AppLogger::i(QStringLiteral("_initializeServices iniciado"), kCategory);
    QString failure;
    try {
        // Without a service nothing is loaded, but the network scan below still runs.
        if (m_service) {
            m_service->initialize();
            _loadSavedPrinters();
            // The default printer starts out as the selection.
            m_selected = m_service->defaultPrinter();
            if (m_selected) {
                m_selectedAddress = m_selected->address;
                AppLogger::i(QStringLiteral("Impressora padrão carregada: ") + m_selected->name, kCategory);
            }
            emit changed();
        }
    } catch (...) {
        failure = errorNow();
    }
    if (!failure.isNull()) {
        AppLogger::e(QStringLiteral("Erro ao inicializar serviços"), failure, kCategory);
        emit snackBar(QStringLiteral("Erro ao inicializar: ") + failure);
        co_return;
    }
    // Discovery runs only after a successful initialisation, so the saved printers are known
    // before discovered ones are filtered against them.
    co_await _discoverNetwork();
}

void PrinterConfigController::_loadSavedPrinters()
{
    try {
        m_savedNetwork = m_service ? m_service->getManualNetworkPrinters() : QList<PrinterDevice>{};
        m_savedUsb = m_service ? m_service->getManualUsbPrinters() : QList<PrinterDevice>{};
        // A saved printer is listed under "Adicionadas Manualmente" only.
        m_discovered.removeIf([this](const PrinterDevice& d) {
            return std::any_of(m_savedNetwork.begin(), m_savedNetwork.end(), [&](const PrinterDevice& s) { return s.address == d.address; });
        });
        emit changed();
    } catch (...) {
        const QString e = errorNow();
        emit snackBar(QStringLiteral("Erro ao carregar impressoras: ") + e);
        ErrorLogger::logError(kCategory, e, QStringLiteral("Erro ao carregar impressoras"));
    }
}

QCoro::Task<void> PrinterConfigController::_initUsbDevicesCount()
{
    AppLogger::d(QStringLiteral("_initUsbDevicesCount iniciado"), kCategory);
    std::optional<int> count;
    QString failure;
    // The page (and this controller with it) may go while the answer is awaited.
    QPointer<PrinterConfigController> self(this);
    try {
        // Without a count source the count stays empty and shows as a dash.
        if (m_sources.devicesCount)
            count = co_await m_sources.devicesCount();
    } catch (...) {
        failure = errorNow();
    }
    if (!self)
        co_return;
    // A failure clears any earlier count instead of keeping a stale one.
    m_usbDeviceCount = failure.isNull() ? count : std::nullopt;
    if (failure.isNull())
        AppLogger::i(QStringLiteral("Contagem de dispositivos USB: ") + (count ? QString::number(*count) : QStringLiteral("—")), kCategory);
    else
        AppLogger::e(QStringLiteral("Erro ao obter contagem de dispositivos USB"), failure, kCategory);
    if (m_mounted)
        emit changed();
}

QCoro::Task<void> PrinterConfigController::_refreshUsbPrinters()
{
    AppLogger::d(QStringLiteral("_refreshUsbPrinters iniciado"), kCategory);
    // Set before the await; refreshUsb reads it so that no second refresh starts meanwhile.
    m_loadingUsb = true;
    emit changed();
    QList<PrinterDevice> found;
    QString failure;
    QPointer<PrinterConfigController> self(this);
    try {
        if (m_sources.findUsbPrinters)
            found = co_await m_sources.findUsbPrinters();
    } catch (...) {
        failure = errorNow();
    }
    // Results for a page that is gone are dropped.
    if (!self || !m_mounted)
        co_return;
    if (!failure.isNull()) {
        m_usbPrinters.clear();
        m_loadingUsb = false;
        AppLogger::e(QStringLiteral("Falha ao enumerar impressoras USB"), failure, kCategory);
        emit toast(QStringLiteral("Erro USB"), QStringLiteral("Falha ao enumerar impressoras USB: ") + failure, true);
        emit changed();
        co_return;
    }
    QList<PrinterDevice> kept;
    // Only USB-type devices whose details carry deviceClass 7 are kept. Devices without details
    // are dropped.
    for (const PrinterDevice& p : found)
        if (p.type == PrinterType::usb && p.deviceDetails && p.deviceDetails->value(QStringLiteral("deviceClass")).toInt() == 7)
            kept.append(p);
    // Saved printers that are not attached now still show, first, in reverse saved order.
    for (const PrinterDevice& saved : std::as_const(m_savedUsb)) {
        // A saved entry counts as attached when an attached one shares its address or its device
        // path.
        const bool present = std::any_of(kept.begin(), kept.end(),
                                         [&](const PrinterDevice& k) { return k.address == saved.address || sameDevicePath(k, saved); });
        if (!present)
            kept.prepend(saved);
    }
    m_usbPrinters = kept;
    m_loadingUsb = false;
    AppLogger::i(QStringLiteral("USB printers atualizadas: ") + QString::number(m_usbPrinters.size()), kCategory);
    emit changed();
}

QCoro::Task<void> PrinterConfigController::_discoverNetwork()
{
    // Set before the await so that discoverNetworkPrinters refuses a second scan meanwhile.
    m_scanningNetwork = true;
    emit changed();
    QList<PrinterDevice> found;
    QString failure;
    // A scan takes seconds: the page (and this controller with it) may be gone by its end.
    QPointer<PrinterConfigController> self(this);
    try {
        if (m_sources.findNetworkPrinters)
            found = co_await m_sources.findNetworkPrinters();
    } catch (...) {
        failure = errorNow();
    }
    if (!self)
        co_return;
    if (failure.isNull()) {
        // Filtered against the saved printers as they are at the end of the scan.
        found.removeIf([this](const PrinterDevice& d) {
            return std::any_of(m_savedNetwork.begin(), m_savedNetwork.end(), [&](const PrinterDevice& s) { return s.address == d.address; });
        });
        m_discovered = found;
    } else {
        // On failure the previous discovered list stays as it was.
        emit snackBar(QStringLiteral("Erro ao buscar impressoras de rede: ") + failure);
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao buscar impressoras de rede"));
    }
    if (m_mounted) {
        m_scanningNetwork = false;
        emit changed();
    }
}

void PrinterConfigController::discoverNetworkPrinters()
{
    if (m_scanningNetwork)
        return;
    CrashGuard::detach(_discoverNetwork(), QStringLiteral("PrinterConfigPage.discover"));
}

void PrinterConfigController::refreshUsb()
{
    // The count is read again every time; the list refreshes only when no refresh is running.
    CrashGuard::detach(_initUsbDevicesCount(), QStringLiteral("PrinterConfigPage._initUsbDevicesCount"));
    if (!m_loadingUsb)
        CrashGuard::detach(_refreshUsbPrinters(), QStringLiteral("PrinterConfigPage._refreshUsbPrinters"));
}

void PrinterConfigController::_onDeviceChanged()
{
    AppLogger::d(QStringLiteral("DeviceManager listener disparado"), kCategory);
    // The refresh starts first, so an error while reading the event does not stop it.
    refreshUsb();
    try {
        const std::optional<bool> added = m_sources.lastEvent ? m_sources.lastEvent() : std::nullopt;
        if (added) {
            AppLogger::i(QStringLiteral("Evento USB: ") + (*added ? QStringLiteral("add") : QStringLiteral("remove")), kCategory);
            if (m_mounted)
                emit snackBar(*added ? QStringLiteral("Dispositivo USB conectado") : QStringLiteral("Dispositivo USB removido"));
        }
    } catch (...) {
        ErrorLogger::logError(kCategory, errorNow(), QStringLiteral("Erro ao ler último evento do DeviceManager"));
    }
}

const PrinterDevice* PrinterConfigController::_at(const QString& list, int index) const
{
    // The names match the list field that _item puts in each map. "saved" means saved network
    // printers only. An unknown name or an index out of range gives null.
    const QList<PrinterDevice>* l = list == QLatin1String("usb") ? &m_usbPrinters
        : list == QLatin1String("discovered")                    ? &m_discovered
        : list == QLatin1String("saved")                         ? &m_savedNetwork
                                                                 : nullptr;
    if (!l || index < 0 || index >= l->size())
        return nullptr;
    return &l->at(index);
}

void PrinterConfigController::select(const QString& list, int index)
{
    const PrinterDevice* p = _at(list, index);
    if (!p)
        return;
    // The selection is a copy, so later changes to the list do not alter it.
    m_selected = *p;
    m_selectedAddress = p->address;
    emit changed();
    // A generic USB printer needs its brand and model: the add-USB-printer screen asks
    // for them, starting from this device.
    if (p->type == PrinterType::usb && modelMissing(*p))
        emit addUsbRequested(printerRecordMap(*p));
}

void PrinterConfigController::confirm()
{
    CrashGuard::detach(_confirm(), QStringLiteral("PrinterConfigPage.confirm"));
}

QCoro::Task<void> PrinterConfigController::_confirm()
{
    if (!m_selected) {
        emit toast(QStringLiteral("Atenção"), QStringLiteral("Nenhuma impressora selecionada"), true);
        co_return;
    }
    const PrinterDevice printer = *m_selected;
    // A generic USB printer cannot be confirmed until saveUsbModel has filled in its brand and
    // model.
    if (printer.type == PrinterType::usb && modelMissing(printer)) {
        emit toast(QStringLiteral("Selecionar Modelo"), QStringLiteral("Para USB, selecione a marca e o modelo antes de confirmar."), true);
        // The dialog index is looked up by address in the current USB list. No dialog is requested
        // when the printer is no longer listed.
        for (int i = 0; i < m_usbPrinters.size(); ++i)
            if (m_usbPrinters[i].address == printer.address) {
                emit modelDialogRequested(i);
                break;
            }
        co_return;
    }
    PrinterBrandService& catalog = m_service->brandService();
    const std::optional<QString> model = nonEmpty(printer.model);
    if (!catalog.canPrinterBeDefault(printer.name, model)) {
        QString level;
        // The compatibility level only feeds the message; the refusal itself came from
        // canPrinterBeDefault.
        switch (catalog.getPrinterCompatibility(printer.name, model)) {
        case PrinterCompatibility::not_: level = QStringLiteral("Não compatível - Esta impressora não é suportada pelo sistema"); break;
        case PrinterCompatibility::partial: level = QStringLiteral("Não testado - Algumas funcionalidades podem não estar disponíveis"); break;
        case PrinterCompatibility::full: level = QStringLiteral("Totalmente compatível - Suporte completo a todas as funcionalidades"); break;
        }
        emit toast(QStringLiteral("Impressora Incompatível"), QStringLiteral("Esta impressora não pode ser definida como padrão. ") + level, true);
        co_return;
    }
    bool ok = false;
    QString failure;
    try {
        ok = m_service->setDefaultPrinter(printer);
    } catch (...) {
        failure = errorNow();
    }
    if (!failure.isNull()) {
        emit toast(QStringLiteral("Erro"), QStringLiteral("Erro inesperado: ") + failure, true);
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro inesperado ao configurar impressora padrão"));
        co_return;
    }
    if (!ok) {
        emit toast(QStringLiteral("Erro"), QStringLiteral("Erro ao configurar impressora. Verifique a conexão."), true);
        co_return;
    }
    emit toast(QStringLiteral("Impressora Configurada"), QStringLiteral("Impressora padrão configurada: ") + printer.name, false);
    // Requested only after the default was saved successfully.
    emit closeRequested(true);
}

void PrinterConfigController::requestDelete(const QString& list, int index)
{
    const PrinterDevice* p = _at(list, index);
    if (!p)
        return;
    // The reference binds to the conditional's result; if that is a temporary, its lifetime is
    // extended to the reference's.
    const auto& current = m_service ? m_service->defaultPrinter() : std::nullopt;
    if (current && current->address == p->address) {
        // The current default printer is refused before any confirmation dialog.
        emit defaultPrinterRemovalRefused();
        return;
    }
    // The dialog receives the row map built as a saved item.
    emit deleteConfirmationRequested(_item(*p, list, true));
}

void PrinterConfigController::deletePrinter(const QString& address)
{
    CrashGuard::detach(_delete(address), QStringLiteral("PrinterConfigPage.delete"));
}

QCoro::Task<void> PrinterConfigController::_delete(QString address)
{
    // The address is the fallback name. With duplicates, the last match wins, in the order saved
    // network, saved USB, USB list.
    QString name = address;
    for (const auto* l : {&m_savedNetwork, &m_savedUsb, &m_usbPrinters})
        for (const PrinterDevice& p : *l)
            if (p.address == address)
                name = p.name;
    bool ok = false;
    QString failure;
    try {
        // Having no service counts as a plain failure, not as an exception.
        ok = m_service && m_service->removePrinterByAddress(address);
    } catch (...) {
        failure = errorNow();
    }
    if (!failure.isNull()) {
        AppLogger::e(QStringLiteral("Erro ao remover impressora"), failure, kCategory);
        emit toast(QStringLiteral("Erro"), QStringLiteral("Erro ao remover impressora: ") + failure, true);
        co_return;
    }
    if (!ok) {
        emit toast(QStringLiteral("Erro"), QStringLiteral("Não foi possível remover a impressora."), true);
        co_return;
    }
    // The saved lists are reloaded before the selection check and the emptiness test below.
    _loadSavedPrinters();
    if (m_selectedAddress == address) {
        m_selected.reset();
        m_selectedAddress.reset();
        emit changed();
    }
    emit toast(QStringLiteral("Impressora Removida"), QStringLiteral("A impressora \"") + name + QStringLiteral("\" foi removida com sucesso."), false);
    QPointer<PrinterConfigController> self(this);
    // Awaited, so the return to the home screen comes only after the USB list has been rebuilt.
    co_await _refreshUsbPrinters();
    if (self && m_savedNetwork.isEmpty() && m_savedUsb.isEmpty() && m_mounted) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(500));
        // The page may be gone after the 500 ms wait, so it is checked again.
        if (self && m_mounted)
            emit backToHomeRequested();
    }
}

QStringList PrinterConfigController::availableBrands() const
{
    return m_service ? m_service->brandService().getAvailableBrands() : QStringList{};
}

QStringList PrinterConfigController::modelsForBrand(const QString& brand) const
{
    if (brand.isEmpty() || !m_service)
        return {};
    return m_service->brandService().getModelsForBrand(brand);
}

QString PrinterConfigController::compatibilityText(const QString& brand, const QString& model) const
{
    if (brand.isEmpty() || model.isEmpty() || !m_service)
        return {};
    switch (m_service->brandService().getPrinterCompatibility(brand, model)) {
    case PrinterCompatibility::full: return QStringLiteral("Compatível");
    case PrinterCompatibility::partial: return QStringLiteral("Não testado");
    case PrinterCompatibility::not_: return QStringLiteral("Não compatível");
    }
    // Reached only for an enum value outside the three cases.
    return {};
}

void PrinterConfigController::saveUsbModel(int usbIndex, const QString& brand, const QString& model)
{
    if (usbIndex < 0 || usbIndex >= m_usbPrinters.size() || brand.isEmpty() || model.isEmpty() || !m_service)
        return;
    const PrinterDevice& old = m_usbPrinters[usbIndex];
    // The catalog is searched with "brand model" together with the model alone.
    const auto entry = m_service->brandService().findBrandInfo(brand + QLatin1Char(' ') + model, model);
    PrinterDevice p;
    p.name = old.name;
    p.address = old.address;
    p.type = old.type;
    p.deviceDetails = old.deviceDetails;
    p.model = model;
    p.brand = brand;
    // A model missing from the catalog counts as thermal; only a not-compatible entry marks it
    // non-thermal.
    p.isThermal = !entry || entry->compatibility != PrinterCompatibility::not_;
    if (entry) {
        p.imageUrl = entry->imagem;
        p.language = entry->linguagem;
    }
    // The change exists only in this list and is not saved to the service. The next USB refresh
    // replaces the list with what the source reports.
    m_usbPrinters[usbIndex] = p;
    if (m_selectedAddress == p.address)
        m_selected = p;
    emit changed();
}

QVariantMap PrinterConfigController::usbPrinterRecord(int usbIndex) const
{
    if (usbIndex < 0 || usbIndex >= m_usbPrinters.size())
        return {};
    return printerRecordMap(m_usbPrinters.at(usbIndex));
}

void PrinterConfigController::addScreenClosed(bool usb, const QVariantMap& printer)
{
    // Reloaded on every close, even when nothing was added.
    _loadSavedPrinters();
    if (usb)
        refreshUsb();
    const QString address = printer.value(QStringLiteral("address")).toString();
    if (address.isEmpty())
        return;
    // The saved record itself (the last one with that address: a network printer may have
    // been added again under an address already saved).
    const QList<PrinterDevice>& saved = usb ? m_savedUsb : m_savedNetwork;
    // Walks backwards so that the last saved record with that address wins.
    for (qsizetype i = saved.size() - 1; i >= 0; --i) {
        if (saved.at(i).address != address)
            continue;
        m_selected = saved.at(i);
        m_selectedAddress = address;
        // The revision changes even when the same printer is selected again.
        ++m_selectionRevision;
        emit changed();
        return;
    }
}

QVariantMap PrinterConfigController::_icon(const PrinterDevice& p) const
{
    if (!m_service)
        return {};
    // A USB printer that is neither the default nor saved, matched by address or device path, gets
    // a red disabled icon instead of its catalog icon.
    if (p.type == PrinterType::usb) {
        const auto& def = m_service->defaultPrinter();
        const bool isDefault = def && def->address == p.address;
        const bool saved = std::any_of(m_savedUsb.begin(), m_savedUsb.end(),
                                       [&](const PrinterDevice& s) { return s.address == p.address || sameDevicePath(s, p); });
        if (!isDefault && !saved) {
            PrinterIcon icon;
            icon.size = 40;
            icon.iconName = QStringLiteral("print_disabled");
            icon.color = QStringLiteral("#EF4444");
            return printerIconMap(icon);
        }
    }
    return printerIconMap(m_service->brandService().getPrinterIcon(p.name, nonEmpty(p.model), 40, p.isThermal));
}

QVariantMap PrinterConfigController::_item(const PrinterDevice& p, const QString& list, bool saved) const
{
    QVariantMap m;
    // Addresses are compared, so every row that shares the selected address is marked.
    const bool selected = m_selectedAddress && *m_selectedAddress == p.address;
    m.insert(QStringLiteral("list"), list);
    m.insert(QStringLiteral("name"), p.name);
    m.insert(QStringLiteral("address"), p.address);
    m.insert(QStringLiteral("type"), printerTypeName(p.type));
    m.insert(QStringLiteral("model"), p.model);
    m.insert(QStringLiteral("brand"), p.brand.value_or(QString()));
    // What the model dialog starts with: no generic placeholder as a model.
    m.insert(QStringLiteral("dialogModel"), isGenericUsbModel(p.model) ? QString() : p.model.trimmed());
    QString modelLine;
    // Example: brand "Acme" with model "X1" gives "Modelo: Acme X1", no brand gives "Modelo: X1",
    // and no model gives an empty line.
    if (!p.model.isEmpty())
        modelLine = QStringLiteral("Modelo: ") + (p.brand && !p.brand->isEmpty() ? *p.brand + QLatin1Char(' ') + p.model : p.model);
    m.insert(QStringLiteral("modelLine"), modelLine);
    m.insert(QStringLiteral("selected"), selected);
    m.insert(QStringLiteral("icon"), _icon(p));
    if (p.type == PrinterType::usb) {
        const QString path = detail(p, "devicePath");
        // USB rows take the model as title, or the name when there is no model.
        m.insert(QStringLiteral("title"), p.model.isEmpty() ? p.name : p.model);
        m.insert(QStringLiteral("addressLine"), QStringLiteral("Endereço: ") + (path.isEmpty() ? p.address : path));
        // Unlike the icon, removability matches saved USB printers by address only.
        const bool isSavedUsb = std::any_of(m_savedUsb.begin(), m_savedUsb.end(), [&](const PrinterDevice& s) { return s.address == p.address; });
        // A saved printer that is not the selected one can be removed; the others can be
        // set up through the add-USB-printer screen.
        m.insert(QStringLiteral("canRemove"), isSavedUsb && !selected);
    } else {
        m.insert(QStringLiteral("title"), p.name);
        m.insert(QStringLiteral("addressLine"), QStringLiteral("Endereço: ") + p.address);
        m.insert(QStringLiteral("tag"), saved ? QStringLiteral("Manual") : QStringLiteral("Descoberta"));
        m.insert(QStringLiteral("canRemove"), saved && !selected);
    }
    return m;
}

QVariantMap PrinterConfigController::selectedPrinter() const
{
    if (!m_selected)
        return {};
    // Built with an empty list name and as unsaved, so a selected network printer is tagged as
    // discovered and cannot be removed from here.
    QVariantMap m = _item(*m_selected, QString(), false);
    m.insert(QStringLiteral("chip"), m_selected->type == PrinterType::usb ? QStringLiteral("USB") : QStringLiteral("Rede"));
    return m;
}

QString PrinterConfigController::usbDeviceCountText() const
{
    // With no count, including after a failed lookup, the text is a dash.
    return m_usbDeviceCount ? QString::number(*m_usbDeviceCount) : QStringLiteral("—");
}

QVariantList PrinterConfigController::usbPrinterItems() const
{
    QVariantList out;
    // Each map's list field is the name _at accepts for select and requestDelete.
    for (const PrinterDevice& p : m_usbPrinters)
        out.append(_item(p, QStringLiteral("usb"), false));
    return out;
}

QVariantList PrinterConfigController::discoveredItems() const
{
    QVariantList out;
    for (const PrinterDevice& p : m_discovered)
        out.append(_item(p, QStringLiteral("discovered"), false));
    return out;
}

QVariantList PrinterConfigController::savedNetworkItems() const
{
    QVariantList out;
    for (const PrinterDevice& p : m_savedNetwork)
        out.append(_item(p, QStringLiteral("saved"), true));
    return out;
}
