/*
 * Backs the add-network-printer screen. Static checks give one message per field, and the screen's
 * Tab key in the address field is handled here. The page calls open once to load the catalog
 * through the shared AddPrinterController, then calls recheck while the operator types and
 * addPrinter on the button. Each asynchronous step runs detached under CrashGuard. After every
 * await it checks m_mounted, so a screen that is gone gets no notices.
 */
#include "ui/add_network_printer_controller.h"

#include "logging/crash_guard.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "printers/printer_service.h"

#include <QStringList>

#include <algorithm>

namespace {

// A string counts as digits only if it is non-empty and holds nothing but 0 to 9, so "+1", "-1"
// and " 1" are all refused.
bool allDigits(const QString& s)
{
    if (s.isEmpty())
        return false;
    for (const QChar c : s)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    return true;
}

} // namespace

QVariantMap printerDeviceMap(const PrinterDevice& p)
{
    return {{QStringLiteral("name"), p.name},
            {QStringLiteral("address"), p.address},
            {QStringLiteral("type"), printerTypeName(p.type)},
            {QStringLiteral("model"), p.model},
            {QStringLiteral("brand"), p.brand.value_or(QString())}};
}

AddNetworkPrinterController::AddNetworkPrinterController(QObject* parent)
    : AddNetworkPrinterController(PrinterService::instance(), parent)
{
}

AddNetworkPrinterController::AddNetworkPrinterController(PrinterService& service, QObject* parent)
    : AddPrinterController(service, addprinter::Connection::network, kCategory, parent)
{
}

AddNetworkPrinterController::~AddNetworkPrinterController() = default;

QString AddNetworkPrinterController::validateIp(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("Por favor, insira o endereço IP");
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return QStringLiteral("IP deve ter 4 números separados por pontos");
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString& part = parts.at(i);
        if (part.isEmpty())
            return QStringLiteral("Cada parte do IP deve ter um número");
        if (!allDigits(part))
            return QStringLiteral("IP deve conter apenas números e pontos");
        bool ok = false;
        // A run of digits too long for qlonglong sets ok to false. It then gets the same 0 to 255
        // message as 256.
        const qlonglong value = part.toLongLong(&ok);
        if (!ok || value > 255)
            return QStringLiteral("Cada número do IP deve estar entre 0 e 255");
        if (i == 0 && (value == 0 || value > 223))
            return QStringLiteral("Primeiro número deve estar entre 1 e 223");
    }
    // This compares the whole text, so it runs only after all four parts have passed.
    if (text == QLatin1String("127.0.0.1"))
        return QStringLiteral("Use um IP de rede, não localhost");
    return {};
}

QString AddNetworkPrinterController::validatePort(const QString& text)
{
    if (text.isEmpty())
        return QStringLiteral("Por favor, insira a porta");
    bool ok = allDigits(text);
    const qlonglong port = ok ? text.toLongLong(&ok) : 0;
    if (!ok || port < 1 || port > 65535)
        return QStringLiteral("Porta deve estar entre 1 e 65535");
    // Ports below 1024 pass only if they are in this list. For example, "631" passes, while "22"
    // answers "Porta 22 pode requerer privilégios especiais".
    static const QList<qlonglong> wellKnown{80, 443, 515, 631, 9100};
    if (port < 1024 && !wellKnown.contains(port))
        return QStringLiteral("Porta ") + QString::number(port) + QStringLiteral(" pode requerer privilégios especiais");
    return {};
}

QString AddNetworkPrinterController::validatePrinter(const QString& text)
{
    return text.trimmed().isEmpty() ? QStringLiteral("Por favor, selecione uma impressora") : QString();
}

QVariantMap AddNetworkPrinterController::ipTab(const QString& text, int cursor)
{
    const int length = static_cast<int>(text.size());
    // An out-of-range cursor is clamped first: -5 becomes 0, and 99 in "10.0" becomes 4.
    cursor = std::clamp(cursor, 0, length);
    QString out = text;
    if (cursor < length) {
        // Example: for "192.168" with cursor 0, the dot at 3 moves the cursor to 4 and leaves the
        // text unchanged.
        const qsizetype dot = text.indexOf(QLatin1Char('.'), cursor);
        if (dot >= 0)
            cursor = static_cast<int>(dot) + 1;
    } else if (!text.isEmpty() && !text.endsWith(QLatin1Char('.'))) {
        // An empty field or one that already ends in "." gets nothing: a dot there could
        // only make the address wrong.
        out.append(QLatin1Char('.'));
        // Example: "192" with the cursor at 3 becomes "192." with the cursor at 4.
        cursor = static_cast<int>(out.size());
    }
    return {{QStringLiteral("text"), out}, {QStringLiteral("cursor"), cursor}};
}

void AddNetworkPrinterController::open()
{
    // m_opened keeps a second open from loading the catalog again.
    if (m_opened)
        return;
    m_opened = true;
    CrashGuard::detach(_loadCatalog(), QStringLiteral("AddNetworkPrinterPage._loadCatalog"));
}

QCoro::Task<void> AddNetworkPrinterController::_loadCatalog()
{
    return loadCatalog(QStringLiteral("Erro ao carregar impressoras"));
}

void AddNetworkPrinterController::printerTextMoved()
{
    // A field that shows no message stays silent until the next save attempt. The caller emits
    // changed right after this.
    if (!m_printerError.isEmpty())
        m_printerError = validatePrinter(printerText());
}

// Only fields already showing a message are checked again. changed is emitted only if one of them
// was.
void AddNetworkPrinterController::recheck(const QString& ip, const QString& port)
{
    bool moved = false;
    if (!m_ipError.isEmpty()) {
        m_ipError = validateIp(ip);
        moved = true;
    }
    if (!m_portError.isEmpty()) {
        m_portError = validatePort(port);
        moved = true;
    }
    if (moved)
        emit changed();
}

void AddNetworkPrinterController::addPrinter(const QString& ip, const QString& name, const QString& port)
{
    CrashGuard::detach(_addPrinter(ip, name, port), QStringLiteral("AddNetworkPrinterPage._addPrinter"));
}

QCoro::Task<void> AddNetworkPrinterController::_addPrinter(QString ip, QString name, QString port)
{
    // A tap while a save is running is ignored.
    if (saving() || !m_service)
        co_return;
    m_printerError = validatePrinter(printerText());
    m_ipError = validateIp(ip);
    m_portError = validatePort(port);
    // The messages are published before the early return, so they show even when the save stops
    // here.
    emit changed();
    if (!m_printerError.isEmpty() || !m_ipError.isEmpty() || !m_portError.isEmpty())
        co_return;

    setSaving(true);
    const QString printerName = nameToSave(name, QStringLiteral("Impressora ") + ip);
    if (refuseIncompatible())
        co_return;

    std::optional<PrinterDevice> saved;
    QString failure;
    try {
        // The port text has already passed validatePort, so toInt yields 1 to 65535.
        saved = co_await m_service->createNetworkPrinter(ip, m_chosenBrand, m_chosenModel, printerName, port.toInt());
    } catch (...) {
        failure = exceptionText(std::current_exception());
    }
    if (!m_mounted)
        co_return;
    if (saved) {
        finishSaved(saved->name, printerDeviceMap(*saved));
        co_return;
    }
    // This path is reached when the service threw or answered without a printer, and failure holds
    // the exception text, if any.
    setSaving(false);
    ErrorLogger::logError(m_category, failure, QStringLiteral("Erro ao adicionar impressora de rede"));
    emit failureDialogRequested(failure);
}
