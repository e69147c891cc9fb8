// Adding a network printer by address: it must answer on TCP before it is saved.
#include "printers/printer_service.h"

#include "catalog/printer_brand_service.h"
#include "logging/app_logger.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "printers/saved_printer_list.h"
#include "printers/socket_wait.h"

#include <QTcpSocket>

#include <exception>
#include <stdexcept>

namespace {
const QString kCategory = QStringLiteral("printer_service");
// Applies separately to the connect and to the close, so a printer that answers slowly can hold
// the call for about four seconds before it fails.
constexpr std::chrono::milliseconds kCreateConnectTimeout{2000};
} // namespace

QString PrinterService::networkPrinterUnreachableMessage(const QString& ip, int port)
{
    return QStringLiteral("Não foi possível conectar à impressora em ") + ip + QLatin1Char(':') + QString::number(port)
        + QStringLiteral(".\n\nVerifique se:\n- A impressora está ligada;\n- O cabo de rede está conectado corretamente;\n"
                         "- O endereço IP e a porta informados estão corretos.\n\n"
                         "Para mais informações, consulte o manual de configuração da impressora.");
}

QCoro::Task<PrinterDevice> PrinterService::createNetworkPrinter(QString ip, std::optional<QString> brand,
                                                                std::optional<QString> model, QString name, int port)
{
    // Declared outside the try so the cleanup after it can still abort a connection left half
    // open.
    QTcpSocket socket;
    std::optional<QString> error;
    bool storeFailed = false;
    try {
        // Checked before the quint16 cast below, so the cast never truncates; a port of 0 or 70000
        // ends in the unreachable message, not the store message.
        if (port < 1 || port > 65535)
            throw std::invalid_argument(("porta inválida: " + QString::number(port)).toStdString());
        const auto connected = co_await printersocket::connect(socket, ip, static_cast<quint16>(port), kCreateConnectTimeout);
        if (connected != printersocket::Outcome::done)
            throw std::runtime_error(connected == printersocket::Outcome::timedOut ? std::string("Connection timeout")
                                                                                   : socket.errorString().toStdString());
        // The connection is only a reachability probe: it is closed again before anything is
        // saved.
        const auto closed = co_await printersocket::close(socket, kCreateConnectTimeout);
        if (closed != printersocket::Outcome::done)
            throw std::runtime_error(socket.errorString().toStdString());

        const bool brandGiven = brand && !brand->isEmpty();
        const bool modelGiven = model && !model->isEmpty();
        auto& catalog = brandService();
        catalog.ensureLoaded();
        // With neither brand nor model, the name alone is looked up; otherwise the brand is looked
        // up with the model, or the name when the brand is empty. Example: brand "" and model "X"
        // search the name with "X".
        const std::optional<PrinterBrandInfo> entry = (!brandGiven && !modelGiven)
            ? catalog.findBrandInfo(name, std::nullopt)
            : catalog.findBrandInfo(brandGiven ? *brand : name, model);

        PrinterDevice printer;
        printer.name = name;
        printer.address = ip + QLatin1Char(':') + QString::number(port);
        printer.type = PrinterType::network;
        // Values the caller gave win over the catalog; with no entry and no model, the generic
        // model text is used.
        printer.model = modelGiven ? *model : (entry ? entry->modelo : QStringLiteral("Impressora de Rede"));
        printer.isThermal = true;
        printer.brand = brandGiven ? brand : (entry ? std::optional<QString>(entry->marca) : std::nullopt);
        if (entry)
            printer.imageUrl = entry->imagem;

        // The connection test is over before the list is touched: the store is locked only
        // for the moment of the change. A second record for an address already saved is
        // allowed: the operator asked for it.
        try {
            const auto lists = savedprinters::update([&printer](QList<PrinterDevice>& network, QList<PrinterDevice>&,
                                                                SettingsTransaction&) {
                network.append(printer);
                return true;
            });
            m_savedNetworkPrinters = lists->network;
            m_savedUsbPrinters = lists->usb;
            m_knownSavedText = lists->text;
        } catch (const std::exception&) {
            // Reachable but not stored: saying "added" would lose it at the next start, and
            // "cannot connect" would send the operator to check a printer that is fine.
            storeFailed = true;
            // Rethrown to the outer handler, which stores its text in error; storeFailed then
            // selects the save message over the unreachable one.
            throw;
        }
        co_return printer;
    } catch (const std::exception& e) {
        error = exceptionText(e);
    } catch (...) {
    }
    // After a timeout, or a failure during the close, the socket may still be connecting or open;
    // abort drops it without waiting.
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.abort();
    // error stays empty when the thrown object was not a std::exception.
    AppLogger::e(QStringLiteral("Erro ao criar impressora de rede ") + ip + QLatin1Char(':') + QString::number(port), error, kCategory);
    if (storeFailed)
        throw std::runtime_error((QStringLiteral("Não foi possível salvar a impressora ") + ip + QLatin1Char(':')
                                  + QString::number(port) + QStringLiteral(": ") + error.value_or(QString()))
                                     .toStdString());
    // Every other failure, an invalid port included, reaches the operator as the unreachable
    // message; the underlying text goes only to the log.
    throw std::runtime_error(networkPrinterUnreachableMessage(ip, port).toStdString());
}
