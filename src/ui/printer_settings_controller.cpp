/*
 * Edits per-printer label calibration: two exposed-label offsets in millimetres plus label width
 * and height, stored as text under keys built from the printer address, and prints a calibration
 * label in PPLA or ZPL. `open` picks the printer record and its language, then `_load` fills the
 * text fields from the settings store. The setters keep typed text, and the size setters also keep
 * a clamped number. `saveAll` validates the offsets and writes all four values.
 * `printCalibrationLabel` runs a detached coroutine that draws the job on a worker and sends it
 * through the printer service, with `m_printing` allowing one print at a time.
 */
#include "ui/printer_settings_controller.h"

#include "async/off_loop.h"
#include "catalog/printer_brand_service.h"
#include "label/label_math.h"
#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"
#include "ui/calibration_label.h"
#include "ui/printer_icon_map.h"

#include <cmath>
#include <stdexcept>

namespace {

const QString kCategory = QStringLiteral("printer_settings");
const QString kLeft = QStringLiteral("label_exposed_left_mm");
const QString kRight = QStringLiteral("label_exposed_right_mm");
const QString kWidth = QStringLiteral("label_width_mm");
const QString kHeight = QStringLiteral("label_height_mm");
// Used whenever a stored or typed size is missing or out of range.
constexpr int kDefaultWidth = 100;
constexpr int kDefaultHeight = 50;

// A typed millimetre value: trimmed, "," read as ".". Absent when it is not a number.
std::optional<double> parseMm(const QString& text)
{
    QString t = text.trimmed();
    t.replace(QLatin1Char(','), QLatin1Char('.'));
    bool ok = false;
    // Example: " 1,5 " becomes "1.5" and parses to 1.5; "abc" gives nothing, and infinities are
    // rejected by `isfinite`.
    const double value = t.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<int> parseWhole(const QString& text)
{
    bool ok = false;
    // Decimal text such as "12.5" fails and gives nothing.
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

SettingsStore& openStore()
{
    SettingsStore& store = SettingsStore::instance();
    // Throwing lets each caller's catch block handle an unavailable store.
    if (!store.isOpen())
        throw std::runtime_error("o armazenamento de configurações não está disponível");
    return store;
}

// A value stored as text, or as a whole number by the settings command.
std::optional<QString> readText(const SettingsStore& store, const QString& key)
{
    if (std::optional<QString> text = store.getString(key))
        return text;
    // Example: a stored integer 3 is read as "3".
    if (std::optional<qint64> number = store.getInt(key))
        return QString::number(*number);
    return std::nullopt;
}

void write(SettingsStore& store, const QString& key, const QString& value)
{
    // A failed write throws and stops any writes after it; writes already made stay stored.
    if (!store.setString(key, value))
        throw std::runtime_error(("não foi possível gravar " + key).toStdString());
}

bool inRange(int mm)
{
    return mm >= calibration::kMinSideMm && mm <= calibration::kMaxSideMm;
}

// The label side a field holds while typing: empty or invalid counts as 0, then kept
// within 1 .. 200.
int clampedSide(const QString& text)
{
    // Example: "" gives 0, which is raised to the minimum; "500" is lowered to the maximum.
    return std::clamp(parseWhole(text).value_or(0), calibration::kMinSideMm, calibration::kMaxSideMm);
}

} // namespace

PrinterSettingsController::PrinterSettingsController(QObject* parent)
    : PrinterSettingsController(PrinterService::instance(), parent)
{
}

PrinterSettingsController::PrinterSettingsController(PrinterService& service, QObject* parent)
    : QObject(parent)
    , m_service(&service)
{
}

PrinterSettingsController::~PrinterSettingsController() = default;

QString PrinterSettingsController::settingsKey(const QString& address, const QString& suffix)
{
    // Example: address "usb1" with suffix "label_width_mm" gives "printer_usb1_label_width_mm"; an
    // empty address gives "printer_label_width_mm".
    return address.isEmpty() ? QStringLiteral("printer_") + suffix
                             : QStringLiteral("printer_") + address + QLatin1Char('_') + suffix;
}

void PrinterSettingsController::open(const QString& address, const QString& name)
{
    std::optional<PrinterDevice> record;
    if (m_service) {
        // Lookup order: the default printer if its address matches, then the first saved printer
        // with that address, else a minimal record whose name falls back to the address.
        const auto& current = m_service->defaultPrinter();
        if (current && current->address == address)
            record = current;
        for (const PrinterDevice& p : m_service->getAllSavedPrinters())
            if (!record && p.address == address)
                record = p;
    }
    if (!record) {
        PrinterDevice p;
        p.address = address;
        p.name = name.isEmpty() ? address : name;
        record = p;
    }
    m_printer = record;
    m_ppla = false;
    // A language stated on the record decides; otherwise the catalog is loaded and asked by name
    // and model.
    if (const std::optional<QString> language = m_printer->effectiveLanguage())
        m_ppla = language->toUpper().contains(QLatin1String("PPLA"));
    if (!m_ppla && m_service) {
        PrinterBrandService& catalog = m_service->brandService();
        catalog.ensureLoaded();
        const std::optional<QString> model = m_printer->model.isEmpty() ? std::nullopt : std::optional(m_printer->model);
        m_ppla = catalog.isPrinterLanguagePPLA(m_printer->name, model);
    }
    emit printerChanged();
    // Loaded after `printerChanged`, so the keys use the new printer's address.
    _load();
}

QVariantMap PrinterSettingsController::printerIcon() const
{
    if (!m_printer || !m_service)
        return {};
    const std::optional<QString> model = m_printer->model.isEmpty() ? std::nullopt : std::optional<QString>(m_printer->model);
    // Same icon lookup as the queue page, at size 20.
    return printerIconMap(m_service->brandService().getPrinterIcon(m_printer->name, model, 20, m_printer->isThermal));
}

void PrinterSettingsController::_load()
{
    const QString address = printerAddress();
    // Two separate try blocks: a failure while reading offsets does not stop the sizes from
    // loading. On failure the fields keep their previous values, and `valuesChanged` is emitted
    // either way.
    try {
        const SettingsStore& store = openStore();
        auto offsetText = [&store, &address](const QString& suffix) {
            const std::optional<double> mm = parseMm(readText(store, settingsKey(address, suffix)).value_or(QString()));
            // A missing or unparsable offset is shown as "0".
            return mm ? QString::fromStdString(formatLogNumber(*mm)) : QStringLiteral("0");
        };
        m_horizontalText = offsetText(kLeft);
        m_verticalText = offsetText(kRight);
    } catch (const std::exception& e) {
        ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao carregar configurações de etiqueta exposta"));
    }
    try {
        const SettingsStore& store = openStore();
        auto side = [&store, &address](const QString& suffix, int fallback) {
            const std::optional<int> mm = parseWhole(readText(store, settingsKey(address, suffix)).value_or(QString()));
            // Missing or out-of-range sizes fall back to 100 × 50.
            return mm && inRange(*mm) ? *mm : fallback;
        };
        m_labelWidth = side(kWidth, kDefaultWidth);
        m_labelHeight = side(kHeight, kDefaultHeight);
        m_widthText = QString::number(m_labelWidth);
        m_heightText = QString::number(m_labelHeight);
    } catch (const std::exception& e) {
        ErrorLogger::logError(kCategory, exceptionText(e), QStringLiteral("Erro ao carregar dimensões da etiqueta"));
    }
    emit valuesChanged();
}

double PrinterSettingsController::horizontalMm() const
{
    // Text that is not a number counts as 0 mm.
    return parseMm(m_horizontalText).value_or(0.0);
}

double PrinterSettingsController::verticalMm() const
{
    return parseMm(m_verticalText).value_or(0.0);
}

void PrinterSettingsController::setHorizontalText(const QString& text)
{
    if (text == m_horizontalText)
        return;
    m_horizontalText = text;
    emit valuesChanged();
}

void PrinterSettingsController::setVerticalText(const QString& text)
{
    if (text == m_verticalText)
        return;
    m_verticalText = text;
    emit valuesChanged();
}

void PrinterSettingsController::setWidthText(const QString& text)
{
    if (text == m_widthText)
        return;
    m_widthText = text;
    // The number follows the typed text at once, clamped, while the field keeps exactly what was
    // typed.
    m_labelWidth = clampedSide(text);
    emit valuesChanged();
}

void PrinterSettingsController::setHeightText(const QString& text)
{
    if (text == m_heightText)
        return;
    m_heightText = text;
    m_labelHeight = clampedSide(text);
    emit valuesChanged();
}

void PrinterSettingsController::setSelectedOffsetType(const QString& type)
{
    // Any value other than "vertical" is stored as horizontal.
    const QString value = type == QLatin1String("vertical") ? type : QStringLiteral("horizontal");
    if (value == m_selectedOffsetType)
        return;
    m_selectedOffsetType = value;
    emit valuesChanged();
}

void PrinterSettingsController::saveAll()
{
    // The result is not used; the outcome reaches the page through `notice` and `closeRequested`.
    _saveAll();
}

bool PrinterSettingsController::_saveAll()
{
    const std::optional<double> horizontal = parseMm(m_horizontalText);
    const std::optional<double> vertical = parseMm(m_verticalText);
    // Non-numeric or negative offsets are rejected before the store is touched; zero is accepted.
    if (!horizontal || !vertical || *horizontal < 0 || *vertical < 0) {
        emit notice(QStringLiteral("Preencha valores válidos (mm) para os deslocamentos horizontal e vertical."),
                    QStringLiteral("error"));
        return false;
    }
    try {
        const QString address = printerAddress();
        SettingsStore& store = openStore();
        const QString left = QString::fromStdString(formatLogNumber(*horizontal));
        const QString right = QString::fromStdString(formatLogNumber(*vertical));
        const std::optional<int> typedWidth = parseWhole(m_widthText);
        const std::optional<int> typedHeight = parseWhole(m_heightText);
        // Invalid sizes get no notice: they are saved as the defaults. Example: a width of "0"
        // saves 100.
        const int width = typedWidth && inRange(*typedWidth) ? *typedWidth : kDefaultWidth;
        const int height = typedHeight && inRange(*typedHeight) ? *typedHeight : kDefaultHeight;
        write(store, settingsKey(address, kLeft), left);
        write(store, settingsKey(address, kRight), right);
        write(store, settingsKey(address, kWidth), QString::number(width));
        write(store, settingsKey(address, kHeight), QString::number(height));
        // Fields take the saved, normalised forms, so the screen shows what was stored.
        m_horizontalText = left;
        m_verticalText = right;
        m_labelWidth = width;
        m_labelHeight = height;
        m_widthText = QString::number(width);
        m_heightText = QString::number(height);
        emit valuesChanged();
        emit notice(QStringLiteral("Configurações salvas com sucesso."), QStringLiteral("success"));
        // Closing is requested only after all four writes succeed.
        emit closeRequested(true);
        return true;
    } catch (const std::exception& e) {
        const QString error = exceptionText(e);
        emit notice(QStringLiteral("Erro ao salvar: ") + error, QStringLiteral("error"));
        ErrorLogger::logError(kCategory, error, QStringLiteral("Erro ao salvar tudo"));
        return false;
    }
}

bool PrinterSettingsController::_printsPpla() const
{
    if (!m_printer)
        return false;
    // The record's own language wins; otherwise the language comes from the catalog's brand entry.
    std::optional<QString> language = m_printer->effectiveLanguage();
    if (!language && m_service) {
        PrinterBrandService& catalog = m_service->brandService();
        catalog.ensureLoaded();
        const std::optional<QString> model = m_printer->model.isEmpty() ? std::nullopt : std::optional(m_printer->model);
        if (const std::optional<PrinterBrandInfo> info = catalog.findBrandInfo(m_printer->name, model))
            language = info->linguagem;
    }
    return language && language->toUpper().contains(QLatin1String("PPLA"));
}

void PrinterSettingsController::printCalibrationLabel()
{
    // The coroutine gets a guarded pointer and does nothing if the controller is already gone when
    // it starts.
    CrashGuard::detach([](QPointer<PrinterSettingsController> self) -> QCoro::Task<void> {
        if (self)
            co_await self->_printCalibrationLabel();
    }(this),
                       QStringLiteral("PrinterSettingsPage._printCalibrationLabel"));
}

QCoro::Task<bool> PrinterSettingsController::_printCalibrationLabel()
{
    // A second request while printing returns false without a notice.
    if (m_printing)
        co_return false;
    const int width = m_labelWidth;
    const int height = m_labelHeight;
    if (!inRange(width) || !inRange(height)) {
        emit notice(QStringLiteral("Dimensões inválidas. Informe largura e altura entre 1 e 200 mm."), QStringLiteral("error"));
        co_return false;
    }
    // The values as typed, not the saved ones: the label shows what saving would give.
    const double horizontal = horizontalMm();
    const double vertical = verticalMm();
    const calibration::Language language = _printsPpla() ? calibration::Language::ppla : calibration::Language::zpl;
    // Both are guarded because the controller or the service may be destroyed while the coroutine
    // waits.
    QPointer<PrinterSettingsController> self(this);
    QPointer<PrinterService> service = m_service;
    m_printing = true;
    emit busyChanged();
    std::optional<QString> failure;
    bool sent = false;
    try {
        // Drawing and encoding a 200 x 200 mm label takes long enough to be felt: a worker.
        auto job = offloop::run([width, height, horizontal, vertical, language] {
            return calibration::calibrationJob(width, height, horizontal, vertical, language);
        });
        const QByteArray bytes = co_await job;
        // The service may have been destroyed while the job was drawn.
        if (!service)
            throw std::runtime_error("serviço de impressoras indisponível");
        PrintJobContext context;
        context.source = QStringLiteral("window");
        context.route = QStringLiteral("calibração");
        sent = co_await service->printData(bytes, std::move(context));
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    } catch (...) {
        failure = QStringLiteral("erro desconhecido");
    }
    // Logged even when the controller is gone, since the logger does not touch it.
    if (failure)
        ErrorLogger::logError(kCategory, failure, QStringLiteral("Erro ao gerar/imprimir etiqueta de calibração"));
    // If the controller was destroyed during the awaits, no member may be touched.
    if (!self)
        co_return sent;
    // Clears the busy state, then gives exactly one notice: error text, success, or a send that
    // returned false.
    m_printing = false;
    emit busyChanged();
    if (failure)
        emit notice(QStringLiteral("Erro ao gerar/imprimir etiqueta: ") + *failure, QStringLiteral("error"));
    else if (sent)
        emit notice(QStringLiteral("Etiqueta de calibração gerada e enviada."), QStringLiteral("success"));
    else
        emit notice(QStringLiteral("Falha ao enviar etiqueta de calibração."), QStringLiteral("error"));
    co_return sent;
}
