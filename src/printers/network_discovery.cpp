// Network discovery: printers announced over mDNS as raw-printing services, and a sweep
// of the local /24 that takes an address for a printer when it accepts a connection on a
// printing port (raw 9100-9102: a label printer; LPD 515 or IPP 631 alone: a printer that
// is not thermal). What is found is then asked who it is: SNMP over UDP for its name and
// model, and the ZPL host identification on its raw port when SNMP did not tell the model.
#include "printers/printer_service.h"

#include "catalog/printer_brand_service.h"
#include "logging/error_logger.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"
#include "mdns/mdns_querier.h"
#include "printers/host_identification.h"
#include "printers/snmp_codec.h"
#include "printers/socket_wait.h"
#include "settings/settings_store.h"

#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpSocket>
#include <QUdpSocket>

#include <qcoro/qcoroabstractsocket.h>

#include <exception>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;

const QString kCategory = QStringLiteral("printer_service");
const QString kServiceType = QStringLiteral("_pdl-datastream._tcp.local");
constexpr quint16 kSnmpPort = 161;
// Each printing port of the sweep, one after the other: an address that answers nothing
// costs 5 x 500 ms, and all 254 addresses are swept at once.
constexpr std::chrono::milliseconds kPortTimeout = 500ms;
// SNMP over UDP: the question is sent again once if no answer came within the first half.
constexpr std::chrono::milliseconds kSnmpTimeout = 1500ms;
constexpr std::chrono::milliseconds kSnmpResend = 700ms;
// The host-identification answer once the raw port accepted the connection.
constexpr std::chrono::milliseconds kIdentificationWait = 1500ms;
constexpr quint16 kRawPorts[] = {9100, 9101, 9102};
constexpr quint16 kOtherPrintingPorts[] = {515, 631};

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

QByteArray snmpCommunity()
{
    const QString setting = SettingsStore::instance().getString(QStringLiteral("snmp_community")).value_or(QString());
    return setting.isEmpty() ? QByteArrayLiteral("public") : setting.toUtf8();
}

// One SNMP v2c GET of the printer's name and model descriptions; nullopt when the agent
// did not answer in time (or there is none: a refusal ends the wait at once).
QCoro::Task<std::optional<snmp::Response>> askSnmp(QString ip, QByteArray community)
{
    const QHostAddress target(ip);
    if (target.protocol() != QAbstractSocket::IPv4Protocol)
        co_return std::nullopt;
    const qint32 requestId = static_cast<qint32>(QRandomGenerator::global()->bounded(1, 0x7FFFFFFF));
    const QByteArray request = snmp::encodeGetRequest(community, requestId, {snmp::kSysName, snmp::kSysDescr, snmp::kHrDeviceDescr1});
    QUdpSocket socket;
    // A connected socket hears only this agent, and learns of a closed port (ICMP) at once.
    socket.connectToHost(target, kSnmpPort);
    if (socket.state() != QAbstractSocket::ConnectedState)
        co_return std::nullopt;
    const QDeadlineTimer deadline(kSnmpTimeout);
    QDeadlineTimer resendAt(0);
    int sent = 0;
    while (!deadline.hasExpired()) {
        if (sent < 2 && resendAt.hasExpired()) {
            socket.write(request);
            ++sent;
            resendAt.setRemainingTime(kSnmpResend);
        }
        while (socket.hasPendingDatagrams()) {
            const QByteArray datagram = socket.receiveDatagram(65536).data();
            const std::optional<snmp::Response> response = snmp::parseResponse(datagram);
            if (response && response->requestId == requestId)
                co_return response;
        }
        if (socket.error() == QAbstractSocket::ConnectionRefusedError)
            co_return std::nullopt;
        const auto untilDeadline = deadline.remainingTimeAsDuration();
        const auto untilResend = sent < 2 ? resendAt.remainingTimeAsDuration() : untilDeadline;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(untilDeadline, untilResend));
        if (wait.count() <= 0)
            continue;
        const bool readable = co_await qCoro(socket).waitForReadyRead(wait);
        if (!readable && socket.error() == QAbstractSocket::ConnectionRefusedError)
            co_return std::nullopt;
    }
    co_return std::nullopt;
}

// The ZPL host identification asked on the raw port; nullopt without a valid answer.
QCoro::Task<std::optional<HostIdentification>> askHostIdentification(QString ip, quint16 port)
{
    QTcpSocket socket;
    if (co_await printersocket::connect(socket, ip, port, kPortTimeout) != printersocket::Outcome::done)
        co_return std::nullopt;
    socket.write(hostid::kQuery);
    const QDeadlineTimer deadline(kIdentificationWait);
    QByteArray answer;
    while (!hostid::answerComplete(answer) && socket.state() == QAbstractSocket::ConnectedState && answer.size() < 4096) {
        if (socket.bytesAvailable() == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remainingTimeAsDuration());
            if (left.count() <= 0)
                break;
            if (!co_await qCoro(socket).waitForReadyRead(left))
                break;
        }
        answer += socket.readAll();
    }
    answer += socket.readAll();
    socket.abort();
    co_return hostid::parse(answer);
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

QCoro::Task<PrinterService::NetworkProbe> PrinterService::_probePrintingPorts(QString ip)
{
    // One connection at a time: a raw port makes it a label printer; LPD or IPP alone a
    // printer of another kind. The last refusal or time-out says why nothing answered.
    NetworkProbe probe;
    for (const quint16 port : kRawPorts) {
        const std::optional<QString> failure = co_await failureOf(touchPort(ip, port, kPortTimeout));
        if (!failure) {
            console(QStringLiteral("Impressora em ") + ip + QLatin1Char(':') + QString::number(port)
                    + QStringLiteral(" responde - provavelmente térmica"));
            probe.isPrinter = true;
            probe.isThermal = true;
            probe.rawPort = port;
            co_return probe;
        }
        probe.failure = failure;
    }
    for (const quint16 port : kOtherPrintingPorts) {
        const std::optional<QString> failure = co_await failureOf(touchPort(ip, port, kPortTimeout));
        if (!failure) {
            console(QStringLiteral("Impressora em ") + ip + QLatin1Char(':') + QString::number(port)
                    + QStringLiteral(" responde - impressora não térmica"));
            probe.isPrinter = true;
            co_return probe;
        }
        probe.failure = failure;
    }
    co_return probe;
}

QCoro::Task<void> PrinterService::_identifyPrinter(QString ip, NetworkProbe* probe)
{
    try {
        if (const std::optional<snmp::Response> answer = co_await askSnmp(ip, snmpCommunity())) {
            const QString sysName = snmp::textOf(*answer, snmp::kSysName, 64);
            // The host-resources device is the print engine ("ZTC ZD421-203dpi ZPL"); the
            // system description often adds firmware and network card details.
            QString model = snmp::textOf(*answer, snmp::kHrDeviceDescr1, 64);
            if (model.isEmpty())
                model = snmp::textOf(*answer, snmp::kSysDescr, 64);
            if (!sysName.isEmpty())
                probe->name = sysName;
            if (!model.isEmpty())
                probe->model = model;
            console(QStringLiteral("SNMP em ") + ip + QStringLiteral(": nome=") + (sysName.isEmpty() ? QStringLiteral("-") : sysName)
                    + QStringLiteral(" modelo=") + (model.isEmpty() ? QStringLiteral("-") : model));
        }
        // Raw-port printers that SNMP did not describe are asked in their own language.
        if (!probe->model && probe->rawPort) {
            if (const auto id = co_await askHostIdentification(ip, *probe->rawPort)) {
                probe->model = id->model;
                probe->firmware = id->firmware;
                probe->dpi = id->dpi;
                console(QStringLiteral("~HI em ") + ip + QStringLiteral(": modelo=") + id->model + QStringLiteral(" firmware=")
                        + (id->firmware.isEmpty() ? QStringLiteral("-") : id->firmware) + QStringLiteral(" dpi=")
                        + (id->dpi > 0 ? QString::number(id->dpi) : QStringLiteral("-")));
            }
        }
    } catch (const std::exception& e) {
        record(exceptionText(e), QStringLiteral("Erro ao identificar impressora de rede"));
    }
}

QCoro::Task<PrinterService::NetworkProbe> PrinterService::_probeAddress(QString ip)
{
    NetworkProbe probe = co_await _probePrintingPorts(ip);
    if (probe.isPrinter)
        co_await _identifyPrinter(ip, &probe);
    co_return probe;
}

PrinterDevice PrinterService::_networkRecord(const QString& ip, const NetworkProbe& probe, const QString& fallbackName,
                                             const QString& fallbackModel) const
{
    PrinterDevice printer;
    // The printer's configured name first; else what it is and where.
    if (probe.name)
        printer.name = *probe.name;
    else if (probe.model)
        printer.name = *probe.model + QStringLiteral(" (") + ip + QLatin1Char(')');
    else
        printer.name = fallbackName;
    printer.model = probe.model.value_or(fallbackModel);
    if (const auto entry = brandService().findBrandInfo(printer.name, printer.model)) {
        printer.brand = entry->marca;
        printer.imageUrl = entry->imagem;
        printer.language = entry->linguagem;
    }
    printer.address = ip;
    printer.type = PrinterType::network;
    printer.isThermal = probe.isThermal;
    return printer;
}

QCoro::Task<std::optional<PrinterDevice>> PrinterService::_checkAddress(QString ip)
{
    std::optional<QString> failure;
    try {
        const NetworkProbe probe = co_await _probeAddress(ip);
        if (probe.isPrinter)
            co_return _networkRecord(ip, probe, QStringLiteral("Impressora de Rede (") + ip + QLatin1Char(')'), QStringLiteral("SNMP Printer"));
        failure = probe.failure;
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

QCoro::Task<QList<PrinterDevice>> PrinterService::_resolveMdnsInstance(MdnsQuerier* client, DnsName instance, QString label)
{
    QList<PrinterDevice> printers;
    const QList<DnsRecord> services = co_await client->lookup(dns::typeSRV, instance);
    for (const DnsRecord& service : services) {
        const QList<DnsRecord> addresses = co_await client->lookup(dns::typeA, service.srv.target);
        for (const DnsRecord& a : addresses) {
            const QString ip = a.address.toString();
            const NetworkProbe probe = co_await _probeAddress(ip);
            // The announced instance name is a name the operator gave the printer too.
            NetworkProbe named = probe;
            if (!named.name)
                named.name = label;
            const PrinterDevice printer = _networkRecord(ip, named, label, QStringLiteral("Network Printer"));
            console(QStringLiteral("Impressora mDNS encontrada: ") + printer.toString());
            printers << printer;
        }
    }
    co_return printers;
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
        // Each announced printer is resolved and probed at the same time as the others;
        // the results keep the order of the announcements.
        std::vector<QCoro::Task<QList<PrinterDevice>>> instances;
        instances.reserve(static_cast<size_t>(pointers.size()));
        for (const DnsRecord& pointer : pointers)
            instances.push_back(_resolveMdnsInstance(&client, pointer.ptr, pointer.ptr.firstLabel()));
        for (auto& instance : instances)
            printers += co_await instance;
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
        // Both searches run at once (the mDNS look-ups wait for answers while the sweep
        // waits for its connections); the mDNS results still come first.
        QCoro::Task<QList<PrinterDevice>> announced = _discoverMdnsPrinters();
        QCoro::Task<QList<PrinterDevice>> swept = _scanSubnet();
        QList<PrinterDevice> all = co_await announced;
        all += co_await swept;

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
