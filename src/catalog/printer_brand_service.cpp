#include "catalog/printer_brand_service.h"

#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"

#include <QFile>

#include <nlohmann/json.hpp>

#include <memory>
#include <set>
#include <stdexcept>

namespace {

using json = nlohmann::json;

std::unique_ptr<PrinterBrandService>& holder()
{
    static std::unique_ptr<PrinterBrandService> service;
    return service;
}

void consoleLine(const QString& line)
{
    printConsoleLine(line);
}

QString fromJsonString(const json& value)
{
    return QString::fromStdString(value.get<std::string>());
}

// A text key: absent or null -> empty text; anything but a string fails the load.
QString requiredText(const json& entry, const char* key)
{
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null())
        return {};
    if (!it->is_string())
        throw std::runtime_error(std::string("campo \"") + key + "\" não é texto");
    return fromJsonString(*it);
}

// A text-or-null key: anything but a string or null fails the load.
std::optional<QString> optionalText(const json& entry, const char* key)
{
    const auto it = entry.find(key);
    if (it == entry.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw std::runtime_error(std::string("campo \"") + key + "\" não é texto");
    return fromJsonString(*it);
}

// Any JSON value as text, the way a person would write it: strings without quotes,
// everything else in its JSON form.
QString anyAsText(const json& value)
{
    if (value.is_string())
        return fromJsonString(value);
    return QString::fromStdString(value.dump());
}

struct MaterialColour {
    const char* name;
    const char* hex;
};

constexpr MaterialColour kGrey{"grey", "#9E9E9E"};
constexpr MaterialColour kGrey600{"grey600", "#757575"};
constexpr MaterialColour kRed{"red", "#F44336"};

struct BrandIcon {
    const char* marca;
    const char* icon;
    MaterialColour colour;
};

constexpr BrandIcon kBrandIcons[] = {
    {"zebra", "qr_code", {"black", "#000000"}},
    {"epson", "print", {"blue", "#2196F3"}},
    {"honeywell", "inventory", {"orange", "#FF9800"}},
    {"argox", "label", {"green", "#4CAF50"}},
    {"elgin", "receipt", {"purple", "#9C27B0"}},
    {"bematech", "point_of_sale", {"red", "#F44336"}},
    {"dimep", "receipt_long", {"indigo", "#3F51B5"}},
    {"gertec", "print_outlined", {"teal", "#009688"}},
    {"jetway", "local_shipping", {"amber", "#FFC107"}},
    {"tanca", "business", {"brown", "#795548"}},
};

void setColour(PrinterIcon& icon, const MaterialColour& colour, double opacity)
{
    icon.colorName = QString::fromLatin1(colour.name);
    icon.color = QString::fromLatin1(colour.hex);
    icon.opacity = opacity;
}

// The grey print symbol, dimmed by compatibility.
void applyGeneric(PrinterIcon& icon, PrinterCompatibility compatibility)
{
    icon.iconName = QStringLiteral("print");
    switch (compatibility) {
    case PrinterCompatibility::full:
        setColour(icon, kGrey600, 1.0);
        break;
    case PrinterCompatibility::partial:
        setColour(icon, kGrey600, 0.7);
        break;
    case PrinterCompatibility::not_:
        setColour(icon, kGrey, 0.5);
        break;
    }
}

} // namespace

PrinterBrandService& PrinterBrandService::instance()
{
    auto& service = holder();
    if (!service)
        service = std::make_unique<PrinterBrandService>();
    return *service;
}

void PrinterBrandService::resetInstance()
{
    holder().reset();
}

PrinterBrandService::PrinterBrandService(QString catalogPath)
    : m_catalogPath(std::move(catalogPath))
{
}

QCoro::Task<void> PrinterBrandService::loadPrinterBrands()
{
    _load();
    co_return;
}

void PrinterBrandService::ensureLoaded()
{
    _load();
}

void PrinterBrandService::_load()
{
    if (m_loaded)
        return;
    try {
        QFile file(m_catalogPath);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error(("não foi possível abrir " + m_catalogPath + ": " + file.errorString())
                                         .toStdString());
        m_entries = _parseCatalog(file.readAll());
        consoleLine(QStringLiteral("Carregadas %1 marcas de impressoras").arg(m_entries.size()));
    } catch (const std::exception& e) {
        const QString error = exceptionText(e);
        m_entries.clear();
        consoleLine(QStringLiteral("Erro ao carregar marcas de impressoras: ") + error);
        ErrorLogger::logError(QStringLiteral("printer_brand_service"), error,
                              QStringLiteral("Erro ao carregar marcas de impressoras"));
    }
    // Also after a failure: a broken catalog stays empty instead of being re-read on
    // every lookup.
    m_loaded = true;
}

QList<PrinterBrandInfo> PrinterBrandService::_parseCatalog(const QByteArray& text)
{
    const json root = json::parse(text.constBegin(), text.constEnd());
    if (!root.is_array())
        throw std::runtime_error("o catálogo não é uma lista");
    QList<PrinterBrandInfo> entries;
    entries.reserve(static_cast<qsizetype>(root.size()));
    for (const json& element : root) {
        if (!element.is_object())
            throw std::runtime_error("item do catálogo não é um objeto");
        PrinterBrandInfo info;
        info.marca = requiredText(element, "Marca");
        info.modelo = requiredText(element, "Modelo");
        info.conexao = requiredText(element, "Conexão");
        info.imagem = optionalText(element, "Imagem");
        (void)optionalText(element, "URL"); // validated, not kept
        info.linguagem = optionalText(element, "Linguagem");
        const auto compat = element.find("compatibility");
        info.compatibility = compat == element.end() ? PrinterCompatibility::not_ : compatibilityFromText(anyAsText(*compat));
        entries.append(std::move(info));
    }
    return entries;
}

std::optional<PrinterBrandInfo> PrinterBrandService::findBrandInfo(const QString& nameOrBrand,
                                                                   const std::optional<QString>& model) const
{
    if (!m_loaded)
        return std::nullopt;
    const bool modelGiven = model.has_value() && !model->isEmpty();
    const QString search = (nameOrBrand + QLatin1Char(' ') + (modelGiven ? *model : QString())).toLower();

    if (modelGiven) {
        const QString lowerModel = model->toLower();
        for (const auto& entry : m_entries)
            if (lowerModel.contains(entry.modelo.toLower()))
                return entry;
    }
    for (const auto& entry : m_entries)
        if (search.contains(entry.marca.toLower()))
            return entry;
    for (const auto& entry : m_entries)
        if (search.contains(entry.modelo.toLower()))
            return entry;
    return std::nullopt;
}

PrinterCompatibility PrinterBrandService::getPrinterCompatibility(const QString& name,
                                                                  const std::optional<QString>& model) const
{
    const auto info = findBrandInfo(name, model);
    return info ? info->compatibility : PrinterCompatibility::not_;
}

bool PrinterBrandService::canPrinterBeDefault(const QString& name, const std::optional<QString>& model) const
{
    const auto info = findBrandInfo(name, model);
    return info && info->compatibility != PrinterCompatibility::not_;
}

bool PrinterBrandService::isPrinterLanguagePPLA(const QString& name, const std::optional<QString>& model) const
{
    const auto info = findBrandInfo(name, model);
    return info && info->linguagem && info->linguagem->toUpper().contains(QLatin1String("PPLA"));
}

PrinterConnectionCategory PrinterBrandService::connectionCategoryOf(const QString& conexao)
{
    const QString c = conexao.toLower();
    const bool hasUsb = c.contains(QLatin1String("usb"));
    bool hasNetwork = false;
    for (const char* word : {"ethernet", "wi-fi", "wifi", "lan", "rede", "tcp/ip"})
        hasNetwork = hasNetwork || c.contains(QLatin1String(word));
    if (hasUsb && hasNetwork)
        return PrinterConnectionCategory::both;
    if (hasUsb)
        return PrinterConnectionCategory::usb;
    if (hasNetwork)
        return PrinterConnectionCategory::network;
    return PrinterConnectionCategory::unknown;
}

PrinterConnectionCategory PrinterBrandService::getConnectionCategoryForPrinter(const QString& name,
                                                                               const std::optional<QString>& model) const
{
    const auto info = findBrandInfo(name, model);
    return info ? connectionCategoryOf(info->conexao) : PrinterConnectionCategory::unknown;
}

QStringList PrinterBrandService::getAvailableBrands() const
{
    std::set<QString> brands; // QString's operator< is plain code-unit order
    for (const auto& entry : m_entries)
        if (entry.compatibility != PrinterCompatibility::not_)
            brands.insert(entry.marca);
    return QStringList(brands.begin(), brands.end());
}

QStringList PrinterBrandService::getModelsForBrand(const QString& brand) const
{
    QStringList models;
    for (const auto& entry : m_entries)
        if (entry.compatibility != PrinterCompatibility::not_
            && entry.marca.compare(brand, Qt::CaseInsensitive) == 0)
            models.append(entry.modelo);
    return models;
}

QStringList PrinterBrandService::getAllPrinters() const
{
    QStringList all;
    for (const auto& entry : m_entries)
        all.append(entry.marca + QLatin1Char(' ') + entry.modelo);
    return all;
}

std::map<PrinterCompatibility, QStringList> PrinterBrandService::getAllPrintersByCompatibility() const
{
    std::map<PrinterCompatibility, QStringList> groups;
    if (!m_loaded)
        return groups;
    groups[PrinterCompatibility::full];
    groups[PrinterCompatibility::partial];
    groups[PrinterCompatibility::not_];
    for (const auto& entry : m_entries)
        groups[entry.compatibility].append(entry.marca + QLatin1Char(' ') + entry.modelo);
    return groups;
}

PrinterIcon PrinterBrandService::getPrinterIcon(const QString& name, const std::optional<QString>& model, int size,
                                                std::optional<bool> isThermal) const
{
    PrinterIcon icon;
    icon.size = size;

    if (isThermal.has_value() && !*isThermal) {
        icon.kind = PrinterIcon::Kind::generic;
        applyGeneric(icon, PrinterCompatibility::not_);
        icon.nonThermalBanner = true;
        icon.bannerText = QStringLiteral("NÃO TÉRMICA");
        icon.bannerFontSize = 0.12 * size;
        icon.bannerHeight = 0.20 * size;
        icon.bannerBottomOffset = 0.15 * size;
        icon.bannerColor = QString::fromLatin1(kRed.hex);
        icon.bannerOpacity = 0.8;
        icon.bannerCornerRadius = 2.0;
        return icon;
    }

    const auto info = findBrandInfo(name, model);
    if (!info) {
        icon.kind = PrinterIcon::Kind::generic;
        applyGeneric(icon, PrinterCompatibility::not_);
        return icon;
    }

    if (info->imagem) {
        icon.kind = PrinterIcon::Kind::image;
        icon.imageUrl = info->imagem;
        applyGeneric(icon, info->compatibility); // drawn when the picture fails to load
        return icon;
    }

    icon.kind = PrinterIcon::Kind::brand;
    const QString marca = info->marca.toLower();
    icon.iconName = QStringLiteral("print");
    MaterialColour colour = kGrey;
    for (const auto& brand : kBrandIcons) {
        if (marca == QLatin1String(brand.marca)) {
            icon.iconName = QString::fromLatin1(brand.icon);
            colour = brand.colour;
            break;
        }
    }
    switch (info->compatibility) {
    case PrinterCompatibility::full:
        setColour(icon, colour, 1.0);
        break;
    case PrinterCompatibility::partial:
        setColour(icon, colour, 0.7);
        break;
    case PrinterCompatibility::not_:
        setColour(icon, kGrey, 0.5);
        break;
    }
    return icon;
}
