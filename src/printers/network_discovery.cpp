// Network discovery: printers announced over mDNS as raw-printing services, and a sweep
// of the local /24 that takes an address accepting TCP on port 161 for a printer.
#include "printers/printer_service.h"

#include "catalog/printer_brand_service.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"
#include "mdns/mdns_querier.h"
#include "printers/socket_wait.h"

#include <QNetworkInterface>
#include <QSet>
#include <QTcpSocket>

#include <exception>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;

const QString kCategory = QStringLiteral("printer_service");
const QString kServiceType = QStringLiteral("_pdl-datastream._tcp.local");
constexpr quint16 kSnmpPort = 161;
constexpr std::chrono::milliseconds kCheckTimeout = 500ms;
constexpr std::chrono::milliseconds kProbeTimeout = 2000ms;
constexpr std::chrono::milliseconds kThermalTimeout = 300ms;

// A plain line on standard output for whoever watches the console.
void console(const QString& line)
{
    printConsoleLine(line);
}

void record(const std::optional<QString>& error, const QString& message)
{
    ErrorLogger::logError(kCategory, error, message);
}

QString hostOf(const QString& address)
{
    return address.section(QLatin1Char(':'), 0, 0);
}

// Opens a TCP connection and closes it again; throws with the reason when it did not open.
QCoro::Task<void> touchPort(QString ip, quint16 port, std::chrono::milliseconds timeout)
{
    QTcpSocket socket;
    const auto connected = co_await printersocket::connect(socket, ip, port, timeout);
    if (connected == printersocket::Outcome::timedOut)
        throw std::runtime_error("Connection timeout");
    if (connected != printersocket::Outcome::done)
        throw std::runtime_error(socket.errorString().toStdString());
    co_await printersocket::close(socket, timeout);
    if (socket.state() != QAbstractSocket::UnconnectedState)
        socket.abort();
}

// Runs the step and turns whatever it throws into its text (nullopt: it succeeded).
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<void> step)
{
    try {
        co_await step;
        co_return std::nullopt;
    } catch (const std::exception& e) {
        co_return exceptionText(e);
    } catch (...) {
        co_return QStringLiteral("erro desconhecido");
    }
}

} // namespace

std::optional<QString> PrinterService::_findLocalNetworkAddress()
{
    try {
        for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
            for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
                const QHostAddress address = entry.ip();
                if (address.protocol() != QAbstractSocket::IPv4Protocol || address.isLoopback())
                    continue;
                const QString text = address.toString();
                if (text.startsWith(QLatin1String("192.168.")) || text.startsWith(QLatin1String("10."))
                    || text.startsWith(QLatin1String("172.")))
                    return text;
            }
        }
        return std::nullopt;
    } catch (const std::exception& e) {
        console(QStringLiteral("Erro ao obter IP local: ") + exceptionText(e));
        record(exceptionText(e), QStringLiteral("Erro ao obter IP local"));
    }
    return std::nullopt;
}

QCoro::Task<bool> PrinterService::_probeThermalPorts(QString ip)
{
    try {
        for (const quint16 port : {quint16(9100), quint16(9101), quint16(9102)}) {
            const std::optional<QString> failure = co_await failureOf(touchPort(ip, port, kThermalTimeout));
            if (!failure) {
                console(QStringLiteral("Impressora em ") + ip + QLatin1Char(':') + QString::number(port)
                        + QStringLiteral(" responde - provavelmente térmica"));
                co_return true;
            }
            record(failure, QStringLiteral("Erro ao testar porta térmica"));
        }
        co_return false;
    } catch (const std::exception& e) {
        record(exceptionText(e), QStringLiteral("Erro ao detectar impressora térmica"));
    }
    co_return false;
}

QCoro::Task<PrinterService::NetworkProbe> PrinterService::_probeAddress(QString ip)
{
    const std::optional<QString> failure = co_await failureOf(touchPort(ip, kSnmpPort, kProbeTimeout));
    if (failure) {
        record(failure, QStringLiteral("Erro ao detectar impressora via SNMP"));
        co_return NetworkProbe{};
    }
    NetworkProbe probe;
    probe.isPrinter = true;
    probe.name = QStringLiteral("Impressora de Rede (") + ip + QLatin1Char(')');
    probe.model = QStringLiteral("SNMP Printer");
    probe.isThermal = co_await _probeThermalPorts(ip);
    co_return probe;
}

QCoro::Task<std::optional<PrinterDevice>> PrinterService::_checkAddress(QString ip)
{
    std::optional<QString> failure;
    try {
        failure = co_await failureOf(touchPort(ip, kSnmpPort, kCheckTimeout));
        if (!failure) {
            const NetworkProbe probe = co_await _probeAddress(ip);
            if (!probe.isPrinter)
                co_return std::nullopt;
            PrinterDevice printer;
            printer.name = probe.name.value_or(QStringLiteral("Impressora SNMP (") + ip + QLatin1Char(')'));
            printer.model = probe.model.value_or(QStringLiteral("SNMP Printer"));
            const auto entry = brandService().findBrandInfo(printer.name, printer.model);
            if (entry) {
                printer.brand = entry->marca;
                printer.imageUrl = entry->imagem;
            }
            printer.address = ip;
            printer.type = PrinterType::network;
            printer.isThermal = probe.isThermal;
            co_return printer;
        }
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    console(QStringLiteral("SNMP check failed for ") + ip + QStringLiteral(": ") + failure.value_or(QStringLiteral("erro desconhecido")));
    record(failure, QStringLiteral("SNMP check falhou"));
    co_return std::nullopt;
}

QCoro::Task<QList<PrinterDevice>> PrinterService::_scanSubnet()
{
    std::optional<QString> failure;
    try {
        console(QStringLiteral("Iniciando scan SNMP na rede local..."));
        const std::optional<QString> local = _findLocalNetworkAddress();
        if (!local) {
            console(QStringLiteral("Não foi possível determinar a rede local"));
            co_return QList<PrinterDevice>();
        }
        const QStringList parts = local->split(QLatin1Char('.'));
        if (parts.size() != 4)
            co_return QList<PrinterDevice>();
        const QString prefix = parts.mid(0, 3).join(QLatin1Char('.'));
        brandService().ensureLoaded();

        // Every address at once; each check holds at most one connection at a time, so
        // the sweep never has more than 254 open and ends within its time-outs.
        std::vector<QCoro::Task<std::optional<PrinterDevice>>> checks;
        checks.reserve(254);
        for (int n = 1; n <= 254; ++n)
            checks.push_back(_checkAddress(prefix + QLatin1Char('.') + QString::number(n)));
        QList<PrinterDevice> found;
        for (auto& check : checks) {
            std::optional<PrinterDevice> printer = co_await check;
            if (printer)
                found << *printer;
        }
        for (const PrinterDevice& printer : found)
            console(QStringLiteral("Impressora SNMP encontrada: ") + printer.toString());
        console(QStringLiteral("Scan SNMP concluído. ") + QString::number(found.size()) + QStringLiteral(" impressoras encontradas."));
        co_return found;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    console(QStringLiteral("Erro no scan SNMP: ") + failure.value_or(QString()));
    record(failure, QStringLiteral("Erro no scan SNMP"));
    co_return QList<PrinterDevice>();
}

QCoro::Task<QList<PrinterDevice>> PrinterService::_discoverMdnsPrinters()
{
    std::optional<QString> failure;
    MdnsQuerier client;
    try {
        QString error;
        if (!client.start(&error))
            throw std::runtime_error(error.toStdString());
        console(QStringLiteral("Iniciando descoberta mDNS de impressoras..."));
        brandService().ensureLoaded();
        QList<PrinterDevice> printers;
        const QList<DnsRecord> pointers = co_await client.lookup(dns::typePTR, kServiceType);
        for (const DnsRecord& pointer : pointers) {
            const DnsName instance = pointer.ptr;
            const QList<DnsRecord> services = co_await client.lookup(dns::typeSRV, instance);
            for (const DnsRecord& service : services) {
                const QList<DnsRecord> addresses = co_await client.lookup(dns::typeA, service.srv.target);
                for (const DnsRecord& a : addresses) {
                    const QString ip = a.address.toString();
                    const NetworkProbe probe = co_await _probeAddress(ip);
                    PrinterDevice printer;
                    printer.name = probe.name.value_or(instance.firstLabel());
                    printer.model = probe.model.value_or(QStringLiteral("Network Printer"));
                    const auto entry = brandService().findBrandInfo(printer.name, printer.model);
                    if (entry) {
                        printer.brand = entry->marca;
                        printer.imageUrl = entry->imagem;
                    }
                    printer.address = ip;
                    printer.type = PrinterType::network;
                    printer.isThermal = probe.isThermal;
                    console(QStringLiteral("Impressora mDNS encontrada: ") + printer.toString());
                    printers << printer;
                }
            }
        }
        client.stop();
        co_return printers;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    client.stop();
    console(QStringLiteral("Erro na descoberta mDNS: ") + failure.value_or(QString()));
    record(failure, QStringLiteral("Erro na descoberta mDNS"));
    co_return QList<PrinterDevice>();
}

QCoro::Task<QList<PrinterDevice>> PrinterService::findNetworkPrinters()
{
    std::optional<QString> failure;
    try {
        QList<PrinterDevice> all = co_await _discoverMdnsPrinters();
        all += co_await _scanSubnet();

        QList<PrinterDevice> kept;
        QSet<QString> hosts;
        for (const PrinterDevice& printer : std::as_const(all)) {
            const QString host = hostOf(printer.address);
            if (hosts.contains(host))
                continue;
            hosts.insert(host);
            kept << printer;
        }
        for (const PrinterDevice& saved : m_savedNetworkPrinters)
            if (!hosts.contains(hostOf(saved.address)))
                kept << saved;
        co_return kept;
    } catch (const std::exception& e) {
        failure = exceptionText(e);
    }
    console(QStringLiteral("Erro ao escanear impressoras de rede: ") + failure.value_or(QString()));
    record(failure, QStringLiteral("Erro ao escanear impressoras de rede"));
    co_return m_savedNetworkPrinters;
}
