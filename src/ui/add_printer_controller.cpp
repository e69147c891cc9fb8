/*
 * Holds the state that the network and USB add-printer controllers share. It keeps the catalog
 * loaded from the printer service's brand service, the printer text with the brand and model split
 * from a chosen row, the saving flag and the notices around a save. Subclasses call loadCatalog
 * when their screen opens. During a save they call nameToSave, setSaving(true), refuseIncompatible
 * and then finishSaved. Almost every state change ends with the single changed signal that all QML
 * properties listen to.
 */
#include "ui/add_printer_controller.h"

#include "catalog/printer_brand_service.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "printers/printer_service.h"

AddPrinterController::AddPrinterController(PrinterService& service, addprinter::Connection connection, const char* category,
                                           QObject* parent)
    : QObject(parent)
    , m_service(&service)
    , m_category(QString::fromLatin1(category))
    , m_connection(connection)
{
}

AddPrinterController::~AddPrinterController() = default;

QCoro::Task<void> AddPrinterController::loadCatalog(QString failureContext)
{
    QString failure;
    try {
        // With no service, nothing loads, but changed is still emitted and the rows stay empty.
        if (m_service) {
            PrinterBrandService& catalog = m_service->brandService();
            co_await catalog.loadPrinterBrands();
            m_catalog = catalog.getAllPrintersByCompatibility();
            AppLogger::i(QStringLiteral("Catálogo de impressoras carregado: ") + QString::number(catalog.getAllPrinters().size()), m_category);
        }
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    // The screen may have been unmounted during the await. If so, no notice is emitted and nothing
    // is logged.
    if (!m_mounted)
        co_return;
    // failure is null until the catch assigns it.
    if (!failure.isNull()) {
        AppLogger::e(QStringLiteral("Erro ao carregar impressoras"), failure, m_category);
        emit errorNotice(QStringLiteral("Erro"), QStringLiteral("Erro ao carregar impressoras: ") + failure);
        ErrorLogger::logError(m_category, failure, failureContext);
    }
    emit changed();
}

QVariantList AddPrinterController::printerRows() const
{
    if (!m_service)
        return {};
    // The rows are rebuilt on every read from the stored catalog and the current printer text,
    // which acts as the search.
    return addprinter::catalogRows(m_service->brandService(), m_catalog, m_printerText, m_connection);
}

void AddPrinterController::choosePrinter(const QString& text)
{
    AppLogger::d(QStringLiteral("Impressora selecionada: ") + text, m_category);
    m_chosenPrinter = text;
    // A text of fewer than two words leaves the brand and model as they were.
    if (const auto split = addprinter::brandAndModel(text)) {
        m_chosenBrand = split->first;
        m_chosenModel = split->second;
    }
    m_printerText = text;
    printerTextMoved();
    emit changed();
}

void AddPrinterController::setPrinterText(const QString& text)
{
    // Returning on an unchanged text avoids a changed emit each time QML writes back the same
    // value.
    if (text == m_printerText)
        return;
    m_printerText = text;
    // Typed text that no longer is the chosen printer stands for itself: the brand and
    // model chosen before would otherwise be saved under a field that says otherwise.
    if (m_chosenPrinter && *m_chosenPrinter != text) {
        m_chosenPrinter.reset();
        m_chosenBrand.reset();
        m_chosenModel.reset();
    }
    printerTextMoved();
    emit changed();
}

QVariantMap AddPrinterController::badge() const
{
    if (!m_chosenPrinter || !m_service)
        return {};
    // With no brand, the catalog is asked with an empty string.
    return addprinter::compatibilityBadge(m_service->brandService().getPrinterCompatibility(chosenBrand(), m_chosenModel));
}

QString AddPrinterController::nameHint() const
{
    return addprinter::nameHint(m_chosenPrinter);
}

QString AddPrinterController::nameToSave(const QString& typed, const QString& fallback) const
{
    const QString name = typed.trimmed();
    if (!name.isEmpty())
        return name;
    // Example: typed "  " with the chosen "Epson TM-T20" saves as "Epson TM-T20".
    return m_chosenPrinter && !m_chosenPrinter->isEmpty() ? *m_chosenPrinter : fallback;
}

void AddPrinterController::setSaving(bool on)
{
    m_saving = on;
    emit changed();
}

bool AddPrinterController::refuseIncompatible()
{
    // Only a chosen brand and model that the catalog marks not_ are refused. Free text or a
    // missing service lets the save go on.
    if (!m_service || !m_chosenBrand || !m_chosenModel
        || m_service->brandService().getPrinterCompatibility(*m_chosenBrand, m_chosenModel) != PrinterCompatibility::not_)
        return false;
    emit errorNotice(QStringLiteral("Impressora Incompatível"),
                     QStringLiteral("Esta impressora não é compatível com o sistema e não pode ser adicionada."));
    setSaving(false);
    return true;
}

void AddPrinterController::finishSaved(const QString& name, const QVariantMap& record)
{
    // The flag is cleared and the notice emitted before closeRequested, while the screen still
    // exists.
    setSaving(false);
    emit successNotice(QStringLiteral("Impressora ") + name + QStringLiteral(" adicionada com sucesso!"));
    emit closeRequested(record);
}
