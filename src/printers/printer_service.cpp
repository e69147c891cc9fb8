/*
 * Keeps the in-memory default printer and the saved network and USB lists in step with the
 * settings store, which other processes also write. reloadFromStore compares the store's version
 * stamp and the raw stored texts with those last seen, and reparses only what changed.
 * defaultPrinterChanged and savedPrintersChanged are emitted only when a record actually differs.
 * List changes run inside savedprinters::update and are taken over through _adoptSavedLists, which
 * also passes on to peers any removal found there. The peer notifier is a process-wide hook shared
 * by every instance.
 */
#include "printers/printer_service.h"

#include "catalog/printer_brand_service.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"
#include "journal/job_journal.h"
#include "printers/saved_printer_list.h"
#include "settings/settings_store.h"
#include "settings/settings_transaction.h"

#include <QStringList>

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

using ojson = nlohmann::ordered_json;

const QString kCategory = QStringLiteral("printer_service");
// The stored list and the stored default are each one JSON text under these keys; calibration keys
// are built per address.
const QString kSavedPrintersKey = QStringLiteral("saved_printers");
const QString kDefaultPrinterKey = QStringLiteral("default_printer");

// One process-wide instance, created on first use by instance() and destroyed by resetInstance().
std::unique_ptr<PrinterService>& holder()
{
    static std::unique_ptr<PrinterService> service;
    return service;
}

// Empty until setPeerRemovalNotifier is called; until then _notifyPeers only logs.
PrinterService::PeerRemovalNotifier& peerNotifier()
{
    static PrinterService::PeerRemovalNotifier notifier;
    return notifier;
}

// A plain line for messages the operator reads in the console.
void consoleLine(const QString& line)
{
    printConsoleLine(line);
}

// Logs an error entry and records it in the error log under the same message.
void logAndRecord(const QString& message, const QString& error)
{
    AppLogger::e(message, error, kCategory);
    ErrorLogger::logError(kCategory, error, message);
}

// Same record, member for member (printers have no operator==: they are identified by
// address, but a screen must refresh when any member changed).
bool samePrinter(const std::optional<PrinterDevice>& a, const std::optional<PrinterDevice>& b)
{
    // Two absent records count as equal; an absent one and a present one do not.
    if (!a || !b)
        return a.has_value() == b.has_value();
    // Compares the serialized form, devicePath included, so every persisted member counts, while
    // details keys that toJson never writes do not.
    return a->toJson(true) == b->toJson(true);
}

// A stored offset: text with a decimal point (a comma is accepted too) or an integer.
// `Store` is the settings store or a transaction on it.
template <typename Store>
std::optional<double> readOffset(const Store& store, const QString& key)
{
    // An absent key gives no offset; a Bool value, or a text that is not a number, throws.
    const auto type = store.typeOf(key);
    if (!type)
        return std::nullopt;
    switch (*type) {
    case SettingsStore::Type::Int:
        return static_cast<double>(store.getInt(key).value_or(0));
    case SettingsStore::Type::Text: {
        const QString text = store.getString(key).value_or(QString()).trimmed();
        bool ok = false;
        QString normalised = text;
        // A comma is read as the decimal point: " 1,5 " trims to "1,5" and becomes 1.5.
        normalised.replace(QLatin1Char(','), QLatin1Char('.'));
        const double value = normalised.toDouble(&ok);
        if (!ok)
            throw std::runtime_error(("valor não numérico em " + key + ": " + text).toStdString());
        return value;
    }
    case SettingsStore::Type::Bool:
        break;
    }
    throw std::runtime_error(("valor não numérico em " + key).toStdString());
}

// The address of the stored default printer, when there is a readable one.
std::optional<QString> storedDefaultAddress(const std::optional<QString>& text)
{
    // Any parse or field error gives no address, so a damaged stored default does not make the
    // check inside the removal refuse.
    if (!text || text->isEmpty())
        return std::nullopt;
    try {
        const QByteArray utf8 = text->toUtf8();
        const ojson object = ojson::parse(utf8.constBegin(), utf8.constEnd());
        return PrinterDevice::fromDefaultJson(object).address;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace

// Lazily creates the shared instance with no constructor arguments; after resetInstance, the next
// call builds a fresh one.
PrinterService& PrinterService::instance()
{
    auto& service = holder();
    if (!service)
        service = std::make_unique<PrinterService>();
    return *service;
}

void PrinterService::resetInstance()
{
    holder().reset();
}

void PrinterService::setPeerRemovalNotifier(PeerRemovalNotifier notifier)
{
    peerNotifier() = std::move(notifier);
}

// A null catalog makes brandService() fall back to PrinterBrandService::instance() on every call.
PrinterService::PrinterService(PrinterBrandService* catalog, QObject* parent)
    : QObject(parent)
    , m_catalog(catalog)
{
}

PrinterService::~PrinterService() = default;

PrinterBrandService& PrinterService::brandService() const
{
    return m_catalog ? *m_catalog : PrinterBrandService::instance();
}

QString PrinterService::calibrationLeftKey(const QString& address)
{
    return QStringLiteral("printer_") + address + QStringLiteral("_label_exposed_left_mm");
}

QString PrinterService::calibrationRightKey(const QString& address)
{
    return QStringLiteral("printer_") + address + QStringLiteral("_label_exposed_right_mm");
}

// At start forgetWhenAbsent is false, so an absent stored default leaves m_defaultPrinter as it
// is.
void PrinterService::initialize()
{
    brandService().ensureLoaded();
    _loadDefaultPrinter(false);
    _loadSavedPrinters();
}

bool PrinterService::reloadFromStore(bool notifyPeers)
{
    auto& store = SettingsStore::instance();
    // Nothing committed since the last look: the stored texts are the ones known. The
    // stamp is taken before reading, so a change made meanwhile is read again next time.
    const std::optional<SettingsStore::Version> version = store.version();
    // Without a version stamp, the texts are compared on every call.
    if (version && version == m_storeVersionSeen)
        return false;
    m_storeVersionSeen = version;
    bool changed = false;
    // Compared with the text last read or written, so a write made by this instance is not parsed
    // again.
    if (store.getString(kDefaultPrinterKey) != m_knownDefaultText) {
        _loadDefaultPrinter(true);
        changed = true;
    }
    if (store.getString(kSavedPrintersKey) != m_knownSavedText) {
        // The addresses from before and after the reparse show which printers vanished from the
        // store.
        QStringList before;
        for (const PrinterDevice& p : getAllSavedPrinters())
            before << p.address;
        _loadSavedPrinters();
        changed = true;
        QStringList after;
        for (const PrinterDevice& p : getAllSavedPrinters())
            after << p.address;
        // Removals made here told the peers already and left nothing to find; what is
        // missing now was removed by another process, which has no cluster to tell.
        for (const QString& address : std::as_const(before)) {
            // With notifyPeers false, vanished printers are still dropped locally, but peers are
            // not told.
            if (after.contains(address) || !notifyPeers)
                continue;
            AppLogger::i(QStringLiteral("Impressora removida por outro processo: ") + address, kCategory);
            _notifyPeers(address);
        }
    }
    // True when either stored text differed, even if the reparse produced records equal to the old
    // ones.
    return changed;
}

QList<PrinterDevice> PrinterService::getAllSavedPrinters() const
{
    // Network printers first, then USB, so a search by address returns the first match in that
    // order.
    return m_savedNetworkPrinters + m_savedUsbPrinters;
}

void PrinterService::_loadDefaultPrinter(bool forgetWhenAbsent)
{
    const std::optional<PrinterDevice> before = m_defaultPrinter;
    _readDefaultPrinter(forgetWhenAbsent);
    // Only a real difference in the default record emits the signal; a reparse that gives the same
    // record stays quiet.
    if (!samePrinter(before, m_defaultPrinter))
        emit defaultPrinterChanged();
}

void PrinterService::_readDefaultPrinter(bool forgetWhenAbsent)
{
    try {
        const auto text = SettingsStore::instance().getString(kDefaultPrinterKey);
        // The text is remembered before parsing, so a damaged text is not parsed and logged again
        // until it changes; on a parse error the previous default stays in memory.
        m_knownDefaultText = text;
        if (!text || text->isEmpty()) {
            consoleLine(QStringLiteral("Nenhuma impressora padrão encontrada nas preferências"));
            // Only reloads forget the default when the key is empty or gone.
            if (forgetWhenAbsent)
                m_defaultPrinter.reset();
            return;
        }
        const QByteArray utf8 = text->toUtf8();
        const ojson object = ojson::parse(utf8.constBegin(), utf8.constEnd());
        PrinterDevice printer = PrinterDevice::fromDefaultJson(object);
        m_defaultPrinter = printer;
        consoleLine(QStringLiteral("Impressora padrão carregada das preferências: ") + printer.name);
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("Erro ao carregar impressora padrão das preferências: ") + exceptionText(e));
        ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao carregar impressora padrão das preferências"));
    }
}

void PrinterService::_loadSavedPrinters()
{
    const QList<PrinterDevice> before = getAllSavedPrinters();
    _readSavedPrinters();
    const QList<PrinterDevice> after = getAllSavedPrinters();
    // Order matters: the same printers in another order count as a change and emit the signal.
    bool same = before.size() == after.size();
    for (qsizetype i = 0; same && i < before.size(); ++i)
        same = samePrinter(before[i], after[i]);
    if (!same)
        emit savedPrintersChanged();
}

void PrinterService::_readSavedPrinters()
{
    try {
        const auto text = SettingsStore::instance().getString(kSavedPrintersKey);
        m_knownSavedText = text;
        savedprinters::parse(text, m_savedNetworkPrinters, m_savedUsbPrinters);
    } catch (const std::exception& e) {
        // Records read before the bad element stay loaded.
        logAndRecord(QStringLiteral("Erro ao carregar impressoras salvas"), exceptionText(e));
    }
}

bool PrinterService::_saveDefaultPrinter()
{
    try {
        // With no default there is nothing to write; the failure is logged and false is returned.
        if (!m_defaultPrinter)
            throw std::runtime_error("nenhuma impressora padrão definida");
        // Written without devicePath, matching what fromDefaultJson reads.
        const QString text = QString::fromStdString(m_defaultPrinter->toJson(false).dump());
        if (!SettingsStore::instance().setString(kDefaultPrinterKey, text))
            throw std::runtime_error("o armazenamento de configurações recusou a gravação");
        // Remembering the written text keeps the next reloadFromStore from reparsing this write.
        m_knownDefaultText = text;
        consoleLine(QStringLiteral("Impressora padrão salva nas preferências: ") + m_defaultPrinter->name);
        return true;
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("Erro ao salvar impressora padrão nas preferências: ") + exceptionText(e));
        ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao salvar impressora padrão nas preferências"));
        return false;
    }
}

bool PrinterService::setDefaultPrinter(const PrinterDevice& printer)
{
    AppLogger::i(QStringLiteral("setDefaultPrinter iniciado: ") + printer.name, kCategory);

    // A language on the record wins; only when it is absent or empty is the catalog asked by name
    // and model, and a catalog error leaves the default without a language instead of failing the
    // call.
    std::optional<QString> language = printer.effectiveLanguage();
    if (!language) {
        try {
            auto& catalog = brandService();
            catalog.ensureLoaded();
            if (const auto info = catalog.findBrandInfo(printer.name, printer.model)) {
                language = info->linguagem;
                if (language)
                    AppLogger::d(QStringLiteral("Linguagem detectada para impressora padrão: ") + *language, kCategory);
            }
        } catch (const std::exception& e) {
            logAndRecord(QStringLiteral("Falha ao detectar linguagem da impressora padrão"), exceptionText(e));
            language.reset();
        }
    }

    PrinterDevice chosen = printer;
    chosen.language = language;
    // A USB default always carries a details map, an empty one when the record had none.
    if (printer.type == PrinterType::usb)
        chosen.deviceDetails = printer.deviceDetails.value_or(QVariantMap());

    const std::optional<PrinterDevice> previous = m_defaultPrinter;
    // Set before saving because _saveDefaultPrinter serializes this member, not the argument.
    m_defaultPrinter = chosen;
    if (!_saveDefaultPrinter()) {
        // A default that would silently vanish at the next start is worse than a refusal.
        m_defaultPrinter = previous;
        return false;
    }
    AppLogger::i(QStringLiteral("Impressora padrão definida e persistida: ") + chosen.name, kCategory);
    if (!samePrinter(previous, m_defaultPrinter))
        emit defaultPrinterChanged();
    return true;
}

bool PrinterService::clearDefaultPrinter()
{
    try {
        // The in-memory default is dropped only after the store accepts the removal, and the
        // signal fires only if there was one.
        if (!SettingsStore::instance().remove(kDefaultPrinterKey))
            throw std::runtime_error("o armazenamento de configurações recusou a remoção");
        m_knownDefaultText.reset();
        const bool had = m_defaultPrinter.has_value();
        m_defaultPrinter.reset();
        consoleLine(QStringLiteral("Impressora padrão removida das preferências"));
        if (had)
            emit defaultPrinterChanged();
        return true;
    } catch (const std::exception& e) {
        consoleLine(QStringLiteral("Erro ao remover impressora padrão das preferências: ") + exceptionText(e));
        ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao remover impressora padrão das preferências"));
        return false;
    }
}

void PrinterService::_adoptSavedLists(const QList<PrinterDevice>& network, const QList<PrinterDevice>& usb,
                                      const QString& text, const QString& removedHere)
{
    // before is the list as this instance last knew it; after is the list read again inside the
    // write.
    const QList<PrinterDevice> before = getAllSavedPrinters();
    m_savedNetworkPrinters = network;
    m_savedUsbPrinters = usb;
    m_knownSavedText = text;
    const QList<PrinterDevice> after = getAllSavedPrinters();
    // The list was re-read inside the write: a printer another process removed meanwhile
    // is gone now too, and its removal is passed on as reloadFromStore() would have.
    for (const PrinterDevice& old : before) {
        // The printer this call removed is skipped; removePrinterByAddress notifies peers about it
        // itself, after logging.
        if (old.address == removedHere)
            continue;
        const bool kept = std::any_of(after.cbegin(), after.cend(), [&old](const PrinterDevice& p) { return p.address == old.address; });
        if (!kept) {
            AppLogger::i(QStringLiteral("Impressora removida por outro processo: ") + old.address, kCategory);
            _notifyPeers(old.address);
        }
    }
    // The same order-sensitive comparison as in _loadSavedPrinters.
    bool same = before.size() == after.size();
    for (qsizetype i = 0; same && i < before.size(); ++i)
        same = samePrinter(before[i], after[i]);
    if (!same)
        emit savedPrintersChanged();
}

bool PrinterService::savePrinter(const PrinterDevice& printer)
{
    try {
        const auto lists = savedprinters::update([&printer](QList<PrinterDevice>& network, QList<PrinterDevice>& usb,
                                                            SettingsTransaction&) {
            // A record with the same address is replaced only in the list of the printer's own
            // type; one with that address in the other type's list stays in place.
            QList<PrinterDevice>& list = printer.type == PrinterType::network ? network : usb;
            for (auto& existing : list) {
                if (existing.sameAddress(printer)) {
                    existing = printer;
                    return true;
                }
            }
            list.append(printer);
            return true;
        });
        // An empty removedHere means every address that vanished meanwhile was removed elsewhere,
        // and each is passed on.
        _adoptSavedLists(lists->network, lists->usb, lists->text, {});
        return true;
    } catch (const std::exception&) {
        // Any failure returns false without a log line here.
        return false;
    }
}

void PrinterService::_notifyPeers(const QString& address)
{
    // Without a notifier the removal is only logged under p2p_sync.
    const auto& notifier = peerNotifier();
    if (!notifier) {
        AppLogger::i(QStringLiteral("Nenhum broadcast de remoção configurado; peers não notificados sobre ") + address,
                     QStringLiteral("p2p_sync"));
        return;
    }
    // Notifier failures are logged and swallowed, so a removal already stored still reports
    // success.
    try {
        notifier(address);
    } catch (const std::exception& e) {
        ErrorLogger::logError(QStringLiteral("p2p_sync"), exceptionText(e), QStringLiteral("Falha ao notificar peers P2P sobre remoção"));
    } catch (...) {
        ErrorLogger::logError(QStringLiteral("p2p_sync"), std::nullopt, QStringLiteral("Falha ao notificar peers P2P sobre remoção"));
    }
}

bool PrinterService::removePrinterByAddress(const QString& address, bool notifyPeers)
{
    try {
        if (address.isEmpty()) {
            AppLogger::w(QStringLiteral("Tentativa de remover impressora com address vazio"), kCategory);
            return false;
        }
        // Checked in memory first; the stored default is checked again inside the write, since
        // another process may have changed it.
        if (m_defaultPrinter && m_defaultPrinter->address == address) {
            AppLogger::w(QStringLiteral("Tentativa de remover impressora padrão bloqueada: ") + address, kCategory);
            return false;
        }

        enum class Refusal { none, isDefault, notFound };
        Refusal refusal = Refusal::none;
        std::optional<PrinterDevice> removed;
        bool fromNetwork = false;
        bool fromUsb = false;
        PrinterCalibration calibration;
        const auto hasAddress = [&address](const PrinterDevice& p) { return p.address == address; };
        bool stored = false;
        try {
            // The list, the default printer and the calibration keys as they are now in the
            // store, changed together: the printer and its calibration go in one step.
            const auto lists = savedprinters::update([&](QList<PrinterDevice>& network, QList<PrinterDevice>& usb,
                                                         SettingsTransaction& tx) {
                if (storedDefaultAddress(tx.getString(kDefaultPrinterKey)) == address) {
                    refusal = Refusal::isDefault;
                    return false;
                }
                // Both lists are searched; if the address is in both, removed ends up as the USB
                // record and both flags are set.
                for (const auto& p : network) {
                    if (hasAddress(p)) {
                        removed = p;
                        fromNetwork = true;
                        break;
                    }
                }
                for (const auto& p : usb) {
                    if (hasAddress(p)) {
                        removed = p;
                        fromUsb = true;
                        break;
                    }
                }
                if (!removed) {
                    refusal = Refusal::notFound;
                    return false;
                }
                // removeIf drops every record with that address, duplicates included, such as two
                // network entries that createNetworkPrinter added for one printer.
                network.removeIf(hasAddress);
                usb.removeIf(hasAddress);

                // Starts empty, so only the offsets read in this run of the callback are reported.
                calibration = {};
                try {
                    calibration.horizontalOffsetMm = readOffset(tx, calibrationLeftKey(address));
                    calibration.verticalOffsetMm = readOffset(tx, calibrationRightKey(address));
                } catch (const std::exception& e) {
                    // An unreadable offset reports no calibration and leaves both keys in the
                    // store, but the printer is still removed.
                    logAndRecord(QStringLiteral("Erro ao buscar configurações de calibração"), exceptionText(e));
                    calibration = {};
                }
                // A refused key removal makes the callback return false, so the printer stays
                // listed with its calibration.
                if (calibration.horizontalOffsetMm && !tx.remove(calibrationLeftKey(address)))
                    return false;
                if (calibration.verticalOffsetMm && !tx.remove(calibrationRightKey(address)))
                    return false;
                return true;
            });
            // When no lists come back, nothing is taken over and stored stays false.
            if (lists) {
                _adoptSavedLists(lists->network, lists->usb, lists->text, address);
                stored = true;
            }
        } catch (const std::exception&) {
            stored = false;
        }
        // Refusals are checked before the write outcome, so a refused call logs its reason, not a
        // write failure.
        if (refusal == Refusal::isDefault) {
            AppLogger::w(QStringLiteral("Tentativa de remover impressora padrão bloqueada: ") + address, kCategory);
            return false;
        }
        if (refusal == Refusal::notFound) {
            AppLogger::w(QStringLiteral("Impressora não encontrada para remoção: ") + address, kCategory);
            return false;
        }
        if (!stored) {
            // The printer would come back at the next start; say so instead of claiming success.
            logAndRecord(QStringLiteral("Erro ao remover impressora: ") + address,
                         QStringLiteral("falha ao gravar a lista de impressoras"));
            return false;
        }

        if (fromNetwork)
            AppLogger::i(QStringLiteral("Impressora de rede removida: ") + address, kCategory);
        if (fromUsb)
            AppLogger::i(QStringLiteral("Impressora USB removida: ") + address, kCategory);
        if (calibration.horizontalOffsetMm)
            AppLogger::i(QStringLiteral("Configuração de calibração horizontal removida: ") + calibrationLeftKey(address),
                         kCategory);
        if (calibration.verticalOffsetMm)
            AppLogger::i(QStringLiteral("Configuração de calibração vertical removida: ") + calibrationRightKey(address),
                         kCategory);
        AppLogger::i(QStringLiteral("Impressora removida com sucesso: ") + address, kCategory);

        RemovedPrinterInfo info;
        info.name = removed->name;
        info.address = removed->address;
        info.type = printerTypeName(removed->type);
        info.model = removed->model;
        info.brand = removed->brand;
        // The removal record carries the calibration values that were deleted, or none.
        ErrorLogger::logPrinterRemoval(info, calibration);

        // Peers hear of the removal only after it is stored.
        if (notifyPeers)
            _notifyPeers(address);
        return true;
    } catch (const std::exception& e) {
        logAndRecord(QStringLiteral("Erro ao remover impressora: ") + address, exceptionText(e));
        return false;
    }
}
