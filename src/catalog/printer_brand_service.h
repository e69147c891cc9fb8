#pragma once

#include "catalog/printer_brand_info.h"
#include "catalog/printer_icon.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

// The catalog of label-printer models shipped with the agent. Loaded once from a JSON
// resource; answers which entry a printer belongs to, how well it is supported, which
// connections and language it has and which icon it gets. One process-wide instance.
class PrinterBrandService {
public:
    static constexpr const char* kDefaultCatalogPath = ":/lib/resources/printers.json";

    static PrinterBrandService& instance();
    // Tests: forget the process-wide instance (the next instance() starts unloaded).
    static void resetInstance();

    explicit PrinterBrandService(QString catalogPath = QString::fromLatin1(kDefaultCatalogPath));

    // Loads the catalog unless a load already happened (successful or not). A broken
    // catalog leaves the list empty and is not retried.
    QCoro::Task<void> loadPrinterBrands();
    // The same, for callers outside a coroutine; reading the resource never waits.
    void ensureLoaded();
    bool isLoaded() const { return m_loaded; }
    // Entries in catalog order (empty before loading or after a failed load).
    const QList<PrinterBrandInfo>& entries() const { return m_entries; }

    // All lookups take the printer's name (or brand) and its model as stored in the
    // printer record or typed on a screen. An absent or empty model counts as not given.
    std::optional<PrinterBrandInfo> findBrandInfo(const QString& nameOrBrand,
                                                  const std::optional<QString>& model = std::nullopt) const;
    PrinterCompatibility getPrinterCompatibility(const QString& name,
                                                 const std::optional<QString>& model = std::nullopt) const;
    bool canPrinterBeDefault(const QString& name, const std::optional<QString>& model = std::nullopt) const;
    bool isPrinterLanguagePPLA(const QString& name, const std::optional<QString>& model = std::nullopt) const;
    PrinterConnectionCategory getConnectionCategoryForPrinter(const QString& name,
                                                              const std::optional<QString>& model = std::nullopt) const;

    // Distinct brands of the supported entries, sorted (case-sensitive).
    QStringList getAvailableBrands() const;
    // Models of the supported entries of a brand (letter case ignored), catalog order.
    QStringList getModelsForBrand(const QString& brand) const;
    // "marca modelo" of every entry, catalog order.
    QStringList getAllPrinters() const;
    // full/partial/not -> "marca modelo" texts; all three keys present once loaded,
    // an empty map before.
    std::map<PrinterCompatibility, QStringList> getAllPrintersByCompatibility() const;

    // The icon for a printer, as data (see PrinterIcon). isThermal false adds the
    // "NÃO TÉRMICA" banner over the generic icon.
    PrinterIcon getPrinterIcon(const QString& name, const std::optional<QString>& model, int size,
                               std::optional<bool> isThermal = std::nullopt) const;

    // Connection category of a free connection description ("USB / Ethernet" -> both).
    static PrinterConnectionCategory connectionCategoryOf(const QString& conexao);

private:
    void _load();
    static QList<PrinterBrandInfo> _parseCatalog(const QByteArray& text);

    QString m_catalogPath;
    bool m_loaded = false;
    QList<PrinterBrandInfo> m_entries;
};
