#include "catalog/printer_brand_service.h"
#include "logging/error_logger.h"
#include "support/test_util.h"

#include <QCoro/QCoroTask>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

namespace {

// A catalog written to a temporary file, loaded by its own service instance.
class CatalogFixture : public ::testing::Test {
protected:
    PrinterBrandService& load(const QByteArray& json)
    {
        const QString path = m_dir.filePath(QStringLiteral("printers_%1.json").arg(m_count++));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(json);
        file.close();
        m_service = std::make_unique<PrinterBrandService>(path);
        QCoro::waitFor(m_service->loadPrinterBrands());
        return *m_service;
    }

    QTemporaryDir m_dir;
    int m_count = 0;
    std::unique_ptr<PrinterBrandService> m_service;
};

QString name(const std::optional<PrinterBrandInfo>& info)
{
    return info ? info->marca + QLatin1Char(' ') + info->modelo : QStringLiteral("<none>");
}

} // namespace

TEST(BundledCatalog, LoadsFromTheResourceWithEveryBrandLanguageAndLevel)
{
    PrinterBrandService::resetInstance();
    auto& service = PrinterBrandService::instance();
    EXPECT_FALSE(service.isLoaded());
    EXPECT_TRUE(service.getAllPrinters().isEmpty());
    QCoro::waitFor(service.loadPrinterBrands());
    ASSERT_TRUE(service.isLoaded());
    ASSERT_GE(service.entries().size(), 20);

    std::set<QString> brands;
    std::set<PrinterCompatibility> levels;
    bool zpl = false;
    bool ppla = false;
    for (const auto& entry : service.entries()) {
        EXPECT_FALSE(entry.marca.isEmpty());
        EXPECT_FALSE(entry.modelo.isEmpty());
        EXPECT_FALSE(entry.conexao.isEmpty()) << entry.modelo.toStdString();
        brands.insert(entry.marca.toLower());
        levels.insert(entry.compatibility);
        const QString lang = entry.linguagem.value_or(QString()).toUpper();
        zpl = zpl || (lang.contains(QLatin1String("ZPL")) && !lang.contains(QLatin1String("PPLA")));
        ppla = ppla || lang.contains(QLatin1String("PPLA"));
    }
    for (const char* brand : {"zebra", "epson", "honeywell", "argox", "elgin", "bematech", "dimep", "gertec", "jetway", "tanca"})
        EXPECT_TRUE(brands.count(QString::fromLatin1(brand))) << brand;
    EXPECT_EQ(levels.size(), 3u);
    EXPECT_TRUE(zpl);
    EXPECT_TRUE(ppla);

    // Real models resolve to what an operator expects.
    EXPECT_TRUE(service.canPrinterBeDefault(QStringLiteral("Zebra ZD220"), QStringLiteral("ZD220")));
    EXPECT_FALSE(service.isPrinterLanguagePPLA(QStringLiteral("Zebra ZT230"), QStringLiteral("ZT230")));
    EXPECT_TRUE(service.isPrinterLanguagePPLA(QStringLiteral("Argox OS-214 Plus"), QStringLiteral("OS-214 Plus")));
    EXPECT_EQ(service.getConnectionCategoryForPrinter(QStringLiteral("Elgin"), QStringLiteral("L42 Pro Full")),
              PrinterConnectionCategory::both);
    EXPECT_FALSE(service.canPrinterBeDefault(QStringLiteral("Epson TM-T20X"), QStringLiteral("TM-T20X")));

    // Repeated loads keep the same list.
    const auto before = service.getAllPrinters();
    QCoro::waitFor(service.loadPrinterBrands());
    EXPECT_EQ(service.getAllPrinters(), before);
    PrinterBrandService::resetInstance();
}

TEST_F(CatalogFixture, CompatibilityTextIsCaseInsensitiveAndDefaultsToNot)
{
    auto& service = load(R"([
        {"Marca": "A", "Modelo": "1", "compatibility": "FULL"},
        {"Marca": "B", "Modelo": "2", "compatibility": "Full"},
        {"Marca": "C", "Modelo": "3", "compatibility": "untested"},
        {"Marca": "D", "Modelo": "4", "compatibility": "no"},
        {"Marca": "E", "Modelo": "5", "compatibility": ""},
        {"Marca": "F", "Modelo": "6"},
        {"Marca": "G", "Modelo": "7", "compatibility": 1},
        {"Marca": "H", "Modelo": "8", "compatibility": null}
    ])");
    const std::vector<PrinterCompatibility> expected = {
        PrinterCompatibility::full, PrinterCompatibility::full, PrinterCompatibility::partial, PrinterCompatibility::not_,
        PrinterCompatibility::not_, PrinterCompatibility::not_, PrinterCompatibility::not_, PrinterCompatibility::not_};
    ASSERT_EQ(service.entries().size(), static_cast<qsizetype>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& entry = service.entries()[static_cast<qsizetype>(i)];
        EXPECT_EQ(entry.compatibility, expected[i]) << entry.marca.toStdString();
        EXPECT_EQ(service.getPrinterCompatibility(entry.marca, entry.modelo), expected[i]);
        EXPECT_EQ(service.canPrinterBeDefault(entry.marca, entry.modelo), expected[i] != PrinterCompatibility::not_);
    }
    EXPECT_EQ(service.getPrinterCompatibility(QStringLiteral("Nope")), PrinterCompatibility::not_);
    EXPECT_FALSE(service.canPrinterBeDefault(QStringLiteral("Nope")));
}

TEST_F(CatalogFixture, FindBrandInfoPassesModelThenBrandThenModelInName)
{
    auto& service = load(R"([
        {"Marca": "Zebra", "Modelo": "ZT230", "compatibility": "full"},
        {"Marca": "Zebra", "Modelo": "ZD220", "compatibility": "full"},
        {"Marca": "Argox", "Modelo": "OS-214 Plus", "compatibility": "full"}
    ])");
    // Brand pass comes before the model-in-name pass.
    EXPECT_EQ(name(service.findBrandInfo(QStringLiteral("Zebra ZD220"))), QStringLiteral("Zebra ZT230"));
    // A given model is matched first.
    EXPECT_EQ(name(service.findBrandInfo(QStringLiteral("Zebra ZD220"), QStringLiteral("ZD220"))),
              QStringLiteral("Zebra ZD220"));
    // Model pass 1 compares the model text, case-insensitively, as a substring.
    EXPECT_EQ(name(service.findBrandInfo(QStringLiteral("Etiquetadora"), QStringLiteral("os-214 plus (USB)"))),
              QStringLiteral("Argox OS-214 Plus"));
    // Model found only inside the name (pass 3).
    EXPECT_EQ(name(service.findBrandInfo(QStringLiteral("Minha zd220 da expedição"))), QStringLiteral("Zebra ZD220"));
    // Brand inside a model given separately (pass 2 looks at name + model).
    EXPECT_EQ(name(service.findBrandInfo(QStringLiteral("Expedição"), QStringLiteral("ARGOX xyz"))),
              QStringLiteral("Argox OS-214 Plus"));
    EXPECT_FALSE(service.findBrandInfo(QStringLiteral("Brother"), QStringLiteral("QL-800")).has_value());

    // Before loading nothing is found.
    PrinterBrandService unloaded(m_dir.filePath(QStringLiteral("printers_0.json")));
    EXPECT_FALSE(unloaded.findBrandInfo(QStringLiteral("Zebra ZD220"), QStringLiteral("ZD220")).has_value());
}

TEST_F(CatalogFixture, EmptyModelEntryMatchesEveryGivenModel)
{
    auto& service = load(R"([
        {"Marca": "Zebra", "Modelo": "ZT230", "compatibility": "full"},
        {"Marca": "Genérica", "Modelo": "", "compatibility": "untested"}
    ])");
    EXPECT_EQ(name(service.findBrandInfo(QStringLiteral("Zebra"), QStringLiteral("anything"))),
              QStringLiteral("Genérica "));
    // Without a model the brand pass decides.
    EXPECT_EQ(name(service.findBrandInfo(QStringLiteral("Zebra"))), QStringLiteral("Zebra ZT230"));
}

TEST_F(CatalogFixture, PplaLanguageAndConnectionCategories)
{
    auto& service = load(R"([
        {"Marca": "P1", "Modelo": "m1", "Linguagem": "PPLA/PPLB", "Conexão": "USB + Rede"},
        {"Marca": "P2", "Modelo": "m2", "Linguagem": "ppla", "Conexão": "Serial"},
        {"Marca": "P3", "Modelo": "m3", "Linguagem": "ZPL", "Conexão": "Bluetooth / WLAN"},
        {"Marca": "P4", "Modelo": "m4", "Linguagem": null, "Conexão": "USB"},
        {"Marca": "P5", "Modelo": "m5"}
    ])");
    struct Case {
        const char* brand;
        bool ppla;
        PrinterConnectionCategory category;
    };
    const Case cases[] = {
        {"P1", true, PrinterConnectionCategory::both},
        {"P2", true, PrinterConnectionCategory::unknown},
        {"P3", false, PrinterConnectionCategory::network},
        {"P4", false, PrinterConnectionCategory::usb},
        {"P5", false, PrinterConnectionCategory::unknown},
        {"Unlisted", false, PrinterConnectionCategory::unknown},
    };
    for (const auto& c : cases) {
        const QString brand = QString::fromLatin1(c.brand);
        EXPECT_EQ(service.isPrinterLanguagePPLA(brand), c.ppla) << c.brand;
        EXPECT_EQ(service.getConnectionCategoryForPrinter(brand), c.category) << c.brand;
    }

    const std::pair<const char*, PrinterConnectionCategory> texts[] = {
        {"USB / Ethernet", PrinterConnectionCategory::both},
        {"Wi-Fi", PrinterConnectionCategory::network},
        {"wifi", PrinterConnectionCategory::network},
        {"TCP/IP", PrinterConnectionCategory::network},
        {"Rede", PrinterConnectionCategory::network},
        {"USB", PrinterConnectionCategory::usb},
        {"Paralela", PrinterConnectionCategory::unknown},
        {"", PrinterConnectionCategory::unknown},
    };
    for (const auto& [text, category] : texts)
        EXPECT_EQ(PrinterBrandService::connectionCategoryOf(QString::fromUtf8(text)), category) << text;
}

TEST_F(CatalogFixture, BrandAndModelLists)
{
    auto& service = load(R"([
        {"Marca": "Zebra", "Modelo": "ZT230", "compatibility": "full"},
        {"Marca": "Argox", "Modelo": "OS-214", "compatibility": "untested"},
        {"Marca": "Zebra", "Modelo": "ZD220", "compatibility": "full"},
        {"Marca": "Zebra", "Modelo": "TLP 2844", "compatibility": "not"},
        {"Marca": "Epson", "Modelo": "TM-T20", "compatibility": "not"},
        {"Marca": "elgin", "Modelo": "L42", "compatibility": "full"}
    ])");
    EXPECT_EQ(service.getAvailableBrands(), (QStringList{"Argox", "Zebra", "elgin"}));
    EXPECT_EQ(service.getModelsForBrand(QStringLiteral("ZEBRA")), (QStringList{"ZT230", "ZD220"}));
    EXPECT_TRUE(service.getModelsForBrand(QStringLiteral("Epson")).isEmpty());
    EXPECT_EQ(service.getAllPrinters(), (QStringList{"Zebra ZT230", "Argox OS-214", "Zebra ZD220", "Zebra TLP 2844",
                                                     "Epson TM-T20", "elgin L42"}));
    const auto groups = service.getAllPrintersByCompatibility();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups.at(PrinterCompatibility::full), (QStringList{"Zebra ZT230", "Zebra ZD220", "elgin L42"}));
    EXPECT_EQ(groups.at(PrinterCompatibility::partial), (QStringList{"Argox OS-214"}));
    EXPECT_EQ(groups.at(PrinterCompatibility::not_), (QStringList{"Zebra TLP 2844", "Epson TM-T20"}));

    PrinterBrandService unloaded(QStringLiteral("/nonexistent"));
    EXPECT_TRUE(unloaded.getAvailableBrands().isEmpty());
    EXPECT_TRUE(unloaded.getModelsForBrand(QStringLiteral("Zebra")).isEmpty());
    EXPECT_TRUE(unloaded.getAllPrintersByCompatibility().empty());
}

TEST_F(CatalogFixture, BrokenCatalogLeavesItEmptyRecordsTheErrorAndIsNotRetried)
{
    const std::pair<const char*, QByteArray> broken[] = {
        {"malformed", R"([{"Marca": "Zebra", )"},
        {"object at top", R"({"Marca": "Zebra", "Modelo": "ZT230"})"},
        {"brand not text", R"([{"Marca": 7, "Modelo": "ZT230", "compatibility": "full"}])"},
        {"picture not text", R"([{"Marca": "Zebra", "Modelo": "ZT230", "Imagem": 1}])"},
        {"url not text", R"([{"Marca": "Zebra", "Modelo": "ZT230", "URL": true}])"},
        {"language not text", R"([{"Marca": "Zebra", "Modelo": "ZT230", "Linguagem": ["ZPL"]}])"},
        {"connection not text", R"([{"Marca": "Zebra", "Modelo": "ZT230", "Conexão": {}}])"},
        {"element not object",
         R"([{"Marca": "Zebra", "Modelo": "ZT230", "compatibility": "full"}, "Argox"])"},
        {"empty file", ""},
    };
    ErrorLogger::resetForTests();
    for (const auto& [what, text] : broken) {
        auto& service = load(text);
        EXPECT_TRUE(service.isLoaded()) << what;
        EXPECT_TRUE(service.entries().isEmpty()) << what;
        EXPECT_FALSE(service.canPrinterBeDefault(QStringLiteral("Zebra"), QStringLiteral("ZT230"))) << what;
        EXPECT_EQ(service.getConnectionCategoryForPrinter(QStringLiteral("Zebra")), PrinterConnectionCategory::unknown);
        EXPECT_FALSE(service.isPrinterLanguagePPLA(QStringLiteral("Zebra")));
        EXPECT_EQ(service.getPrinterCompatibility(QStringLiteral("Zebra")), PrinterCompatibility::not_);
    }
    ErrorLogger::flush();
    const QString log = QString::fromUtf8(testutil::readFile(ErrorLogger::currentFilePath()));
    EXPECT_EQ(log.count(QStringLiteral("[ERROR][printer_brand_service] Erro ao carregar marcas de impressoras :: ")),
              static_cast<qsizetype>(std::size(broken)));

    // A missing file counts as broken, and once failed the service does not read again.
    const QString path = m_dir.filePath(QStringLiteral("later.json"));
    PrinterBrandService service(path);
    QCoro::waitFor(service.loadPrinterBrands());
    EXPECT_TRUE(service.entries().isEmpty());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"([{"Marca": "Zebra", "Modelo": "ZT230", "compatibility": "full"}])");
    file.close();
    QCoro::waitFor(service.loadPrinterBrands());
    EXPECT_TRUE(service.entries().isEmpty());
    EXPECT_FALSE(service.findBrandInfo(QStringLiteral("Zebra")).has_value());
}

TEST_F(CatalogFixture, IconChoice)
{
    auto& service = load(R"([
        {"Marca": "Zebra", "Modelo": "ZT230", "compatibility": "full"},
        {"Marca": "Argox", "Modelo": "OS-214", "compatibility": "untested"},
        {"Marca": "Epson", "Modelo": "TM-T20", "compatibility": "not"},
        {"Marca": "Gertec", "Modelo": "G250", "compatibility": "full"},
        {"Marca": "Acme", "Modelo": "X1", "compatibility": "full"},
        {"Marca": "Pictured", "Modelo": "P1", "Imagem": "https://example.invalid/p1.png", "compatibility": "untested"}
    ])");
    struct Case {
        const char* name;
        PrinterIcon::Kind kind;
        const char* icon;
        const char* colour;
        double opacity;
    };
    const Case cases[] = {
        {"Zebra", PrinterIcon::Kind::brand, "qr_code", "black", 1.0},
        {"Argox", PrinterIcon::Kind::brand, "label", "green", 0.7},
        {"Epson", PrinterIcon::Kind::brand, "print", "grey", 0.5},
        {"Gertec", PrinterIcon::Kind::brand, "print_outlined", "teal", 1.0},
        {"Acme", PrinterIcon::Kind::brand, "print", "grey", 1.0},
        {"Pictured", PrinterIcon::Kind::image, "print", "grey600", 0.7},
        {"Unlisted", PrinterIcon::Kind::generic, "print", "grey", 0.5},
    };
    for (const auto& c : cases) {
        const PrinterIcon icon = service.getPrinterIcon(QString::fromLatin1(c.name), std::nullopt, 48, true);
        EXPECT_EQ(icon.kind, c.kind) << c.name;
        EXPECT_EQ(icon.iconName, QString::fromLatin1(c.icon)) << c.name;
        EXPECT_EQ(icon.colorName, QString::fromLatin1(c.colour)) << c.name;
        EXPECT_DOUBLE_EQ(icon.opacity, c.opacity) << c.name;
        EXPECT_EQ(icon.size, 48);
        EXPECT_FALSE(icon.nonThermalBanner);
    }
    EXPECT_EQ(service.getPrinterIcon(QStringLiteral("Pictured"), std::nullopt, 48).imageUrl,
              std::optional<QString>(QStringLiteral("https://example.invalid/p1.png")));

    // Non-thermal printers get the dimmed generic icon with the banner, even when listed.
    const PrinterIcon nonThermal = service.getPrinterIcon(QStringLiteral("Zebra"), QStringLiteral("ZT230"), 100, false);
    EXPECT_EQ(nonThermal.kind, PrinterIcon::Kind::generic);
    EXPECT_EQ(nonThermal.iconName, QStringLiteral("print"));
    EXPECT_DOUBLE_EQ(nonThermal.opacity, 0.5);
    EXPECT_TRUE(nonThermal.nonThermalBanner);
    EXPECT_EQ(nonThermal.bannerText, QStringLiteral("NÃO TÉRMICA"));
    EXPECT_DOUBLE_EQ(nonThermal.bannerFontSize, 12.0);
    EXPECT_DOUBLE_EQ(nonThermal.bannerHeight, 20.0);
    EXPECT_DOUBLE_EQ(nonThermal.bannerBottomOffset, 15.0);
    EXPECT_DOUBLE_EQ(nonThermal.bannerOpacity, 0.8);
}

TEST(CatalogLabels, ScreenTexts)
{
    EXPECT_EQ(compatibilityLabel(PrinterCompatibility::full), QStringLiteral("COMPATÍVEL"));
    EXPECT_EQ(compatibilityLabel(PrinterCompatibility::partial), QStringLiteral("NÃO TESTADO"));
    EXPECT_EQ(compatibilityLabel(PrinterCompatibility::not_), QStringLiteral("NÃO COMPATÍVEL"));
    EXPECT_EQ(connectionCategoryLabel(PrinterConnectionCategory::both), QStringLiteral("USB+REDE"));
    EXPECT_EQ(connectionCategoryLabel(PrinterConnectionCategory::network), QStringLiteral("REDE"));
    EXPECT_EQ(connectionCategoryLabel(PrinterConnectionCategory::unknown), QStringLiteral("—"));
}
