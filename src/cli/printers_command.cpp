/*
 * Implements `brevindo printers`. runPrintersCommand picks a subcommand by its first word and
 * hands the remaining words to one function. Each function checks its words first and returns exit
 * 2 through usage, then gets the PrinterService singleton from loadedService and calls it. Its
 * coroutines run to completion with QCoro::waitFor inside ConsoleToStderr scopes. Results go to
 * standard output through out, and problems go to standard error through err with exit 1.
 */
#include "cli/printers_command.h"

#include "cli/cli_output.h"

#include "catalog/printer_brand_service.h"
#include "devices/device_manager.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"
#include "printers/printer_service.h"
#include "printers/printer_status_service.h"

#include <QHostAddress>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

namespace {

using cli::err;
using cli::out;

// Prints the problem followed by the whole synopsis and always answers 2, so callers can write
// `return usage(...)`.
int usage(const QString& problem)
{
    err(QStringLiteral("brevindo printers: %1 (uso: printers list [--json] | add-network IP PORTA [--name NOME] [--brand MARCA] "
                       "[--model MODELO] | discover [--json] [--usb|--network] | add-usb ENDEREÇO [--name NOME] [--brand MARCA] "
                       "[--model MODELO] | set-default ENDEREÇO | clear-default | remove ENDEREÇO | status [ENDEREÇO] [--json])")
            .arg(problem));
    return 2;
}

// The optional words of add-network and add-usb: "--name N", "--brand B", "--model M", in
// any order, each value trimmed; a later one of the same option wins.
struct PrinterOptions {
    std::optional<QString> name;
    std::optional<QString> brand;
    std::optional<QString> model;
};

// Reads the options from `args` starting at `first`. Answers the usage exit code on a
// missing value, an unknown option or (with `refuseEmpty`) an empty value; nothing when
// they are fine.
std::optional<int> parsePrinterOptions(const QStringList& args, qsizetype first, const QString& command, bool refuseEmpty,
                                       PrinterOptions& options)
{
    // Each option word maps to a pointer to the member it fills, so one loop handles all three.
    static const std::pair<QLatin1String, std::optional<QString> PrinterOptions::*> kOptions[] = {
        {QLatin1String("--name"), &PrinterOptions::name},
        {QLatin1String("--brand"), &PrinterOptions::brand},
        {QLatin1String("--model"), &PrinterOptions::model},
    };
    for (qsizetype i = first; i < args.size(); ++i) {
        const QString& a = args.at(i);
        // Every option needs a following word, and this is checked before the name is looked up:
        // `add-usb X --foo` reports the missing value of --foo, not an unknown option.
        if (i + 1 >= args.size())
            return usage(QStringLiteral("falta o valor de ") + a);
        const auto option = std::find_if(std::begin(kOptions), std::end(kOptions), [&a](const auto& o) { return a == o.first; });
        if (option == std::end(kOptions))
            return usage(QStringLiteral("opção inválida para ") + command + QStringLiteral(": ") + a);
        std::optional<QString>& target = options.*(option->second);
        target = args.at(++i).trimmed();
        // add-usb passes true. add-network passes false and checks only --name itself.
        if (refuseEmpty && target->isEmpty())
            return usage(a + QStringLiteral(" não pode ser vazio"));
    }
    return std::nullopt;
}

// QCoro::waitFor never ends for a task that throws, so the failure travels as a value.
struct CreateResult {
    std::optional<PrinterDevice> printer;
    QString error;
};

// Only std::exception is caught. Its text becomes the error and `printer` stays empty, which
// addNetworkPrinter treats as failure.
QCoro::Task<CreateResult> createNetworkPrinter(PrinterService& service, QString ip, std::optional<QString> brand,
                                               std::optional<QString> model, QString name, int port)
{
    try {
        PrinterDevice printer = co_await service.createNetworkPrinter(ip, brand, model, name, port);
        co_return CreateResult{std::move(printer), {}};
    } catch (const std::exception& e) {
        co_return CreateResult{std::nullopt, exceptionText(e)};
    }
}

// Each subcommand calls this only after checking its words, so a usage error never loads the
// store.
PrinterService& loadedService()
{
    ConsoleToStderr quiet;
    auto& service = PrinterService::instance();
    service.initialize();
    // initialize() keeps an in-memory default when the key is missing; here the store is
    // the only truth.
    service.reloadFromStore();
    return service;
}

// Matches the address exactly, with case, against the saved list and returns the first match. An
// in-memory default that is not saved is not found here.
std::optional<PrinterDevice> savedPrinter(const PrinterService& service, const QString& address)
{
    for (const PrinterDevice& printer : service.getAllSavedPrinters())
        if (printer.address == address)
            return printer;
    return std::nullopt;
}

// A missing or empty text prints as "-", so no column is left blank.
QString orDash(const std::optional<QString>& text)
{
    return text && !text->isEmpty() ? *text : QStringLiteral("-");
}

// Text output marks the default with "* " and writes address, type, name, model and brand
// separated by tabs. --json is the only option accepted.
int listPrinters(const QStringList& args)
{
    bool json = false;
    for (const QString& a : args) {
        if (a == QLatin1String("--json"))
            json = true;
        else
            return usage(QStringLiteral("opção inválida para list: ") + a);
    }
    PrinterService& service = loadedService();
    const std::optional<PrinterDevice>& def = service.defaultPrinter();
    const QList<PrinterDevice> saved = service.getAllSavedPrinters();

    if (json) {
        nlohmann::ordered_json doc;
        // With no default the key is still written, as JSON null.
        doc["defaultPrinter"] = def ? def->toJson(false) : nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const PrinterDevice& p : saved)
            list.push_back(p.toJson(true));
        doc["savedPrinters"] = std::move(list);
        // Uses an indent of 2 and writes non-ASCII characters as they are. Invalid UTF-8 is
        // replaced instead of making dump throw.
        out(QString::fromStdString(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        return 0;
    }

    bool defaultListed = false;
    const auto line = [](const PrinterDevice& p, bool isDefault) {
        return (isDefault ? QStringLiteral("* ") : QStringLiteral("  ")) + p.address + QLatin1Char('\t') + printerTypeName(p.type)
            + QLatin1Char('\t') + p.name + QLatin1Char('\t') + (p.model.isEmpty() ? QStringLiteral("-") : p.model) + QLatin1Char('\t')
            + orDash(p.brand);
    };
    for (const PrinterDevice& p : saved) {
        // Only the first saved entry with the default's address gets the star, even if that
        // address appears twice.
        const bool isDefault = def && def->address == p.address && !defaultListed;
        defaultListed = defaultListed || isDefault;
        out(line(p, isDefault));
    }
    // A default printer that is not among the saved ones (a USB device chosen directly).
    if (def && !defaultListed)
        out(line(*def, true));
    // An empty list is reported on stderr but still exits 0.
    if (saved.isEmpty() && !def)
        err(QStringLiteral("Nenhuma impressora salva"));
    return 0;
}

int addNetworkPrinter(const QStringList& args)
{
    if (args.size() < 2)
        return usage(QStringLiteral("add-network precisa de IP e PORTA"));
    const QString ip = args.at(0).trimmed();
    QHostAddress parsed;
    // Only IPv4 literals pass; a host name or an IPv6 address is a usage error.
    if (!parsed.setAddress(ip) || parsed.protocol() != QAbstractSocket::IPv4Protocol)
        return usage(QStringLiteral("IP inválido (use um endereço IPv4): ") + ip);
    bool ok = false;
    // The port is trimmed and must be 1 to 65535.
    const int port = args.at(1).trimmed().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return usage(QStringLiteral("porta inválida (1 a 65535): ") + args.at(1));

    PrinterOptions options;
    if (const auto refused = parsePrinterOptions(args, 2, QStringLiteral("add-network"), false, options))
        return *refused;
    // An empty brand or model is taken as given here; only the name must have text.
    const auto& [name, brand, model] = options;
    if (name && name->isEmpty())
        return usage(QStringLiteral("--name não pode ser vazio"));

    PrinterService& service = loadedService();
    CreateResult result;
    {
        ConsoleToStderr quiet;
        // Without --name the printer is called "Impressora de Rede (IP)".
        result = QCoro::waitFor(createNetworkPrinter(service, ip, brand, model,
                                                     name.value_or(QStringLiteral("Impressora de Rede (") + ip + QLatin1Char(')')), port));
    }
    if (!result.printer) {
        err(result.error);
        return 1;
    }
    const PrinterDevice& printer = *result.printer;
    out(QStringLiteral("Impressora de rede adicionada: ") + printer.name + QStringLiteral(" (") + printer.address + QStringLiteral(") modelo=")
        + printer.model + QStringLiteral(" marca=") + orDash(printer.brand));
    return 0;
}

int setDefault(const QStringList& args)
{
    if (args.size() != 1)
        return usage(QStringLiteral("set-default precisa de um ENDEREÇO"));
    const QString address = args.at(0).trimmed();
    PrinterService& service = loadedService();
    const std::optional<PrinterDevice> printer = savedPrinter(service, address);
    if (!printer) {
        // Only saved printers can become the default here, so a connected USB device must first be
        // saved with add-usb.
        err(QStringLiteral("Nenhuma impressora salva com o endereço ") + address + QStringLiteral(" (veja: brevindo printers list)"));
        return 1;
    }
    // The printer is compatible when the catalog accepts its name with the model or, failing that,
    // its saved brand with the model.
    const PrinterBrandService& catalog = service.brandService();
    const bool compatible = catalog.canPrinterBeDefault(printer->name, printer->model)
        || (printer->brand && catalog.canPrinterBeDefault(*printer->brand, printer->model));
    if (!compatible) {
        err(QStringLiteral("A impressora ") + printer->name + QStringLiteral(" (modelo ") + printer->model
            + QStringLiteral(") não é compatível com o Brevindo e não pode ser a impressora padrão."));
        return 1;
    }
    bool stored = false;
    {
        ConsoleToStderr quiet;
        // False here means the store write failed, which ends with exit 1.
        stored = service.setDefaultPrinter(*printer);
    }
    if (!stored) {
        err(QStringLiteral("Não foi possível gravar a impressora padrão no armazenamento de configurações."));
        return 1;
    }
    out(QStringLiteral("Impressora padrão definida: ") + printer->name + QStringLiteral(" (") + printer->address + QLatin1Char(')'));
    return 0;
}

int clearDefault(const QStringList& args)
{
    if (!args.isEmpty())
        return usage(QStringLiteral("clear-default não aceita argumentos"));
    PrinterService& service = loadedService();
    bool cleared = false;
    {
        ConsoleToStderr quiet;
        cleared = service.clearDefaultPrinter();
    }
    if (!cleared) {
        err(QStringLiteral("Não foi possível remover a impressora padrão do armazenamento de configurações."));
        return 1;
    }
    out(QStringLiteral("Nenhuma impressora padrão configurada"));
    return 0;
}

int removePrinter(const QStringList& args)
{
    if (args.size() != 1)
        return usage(QStringLiteral("remove precisa de um ENDEREÇO"));
    const QString address = args.at(0).trimmed();
    PrinterService& service = loadedService();
    // The default is checked first, so removing it is refused with its own message, even when it
    // is a USB device that is not in the saved list.
    if (service.defaultPrinter() && service.defaultPrinter()->address == address) {
        err(QStringLiteral("A impressora padrão não pode ser removida; escolha outra ou use clear-default antes."));
        return 1;
    }
    if (!savedPrinter(service, address)) {
        err(QStringLiteral("Nenhuma impressora salva com o endereço ") + address);
        return 1;
    }
    bool removed = false;
    {
        ConsoleToStderr quiet;
        // The address was found just above, so false here is a failure of the removal itself.
        removed = service.removePrinterByAddress(address);
    }
    if (!removed) {
        err(QStringLiteral("Não foi possível remover a impressora ") + address + QStringLiteral(" (veja o log de erros)."));
        return 1;
    }
    out(QStringLiteral("Impressora removida: ") + address);
    return 0;
}

// An absent value prints as "desconhecido" and is never read as no.
QString yesNo(const std::optional<bool>& value)
{
    if (!value)
        return QStringLiteral("desconhecido");
    return *value ? QStringLiteral("sim") : QStringLiteral("não");
}

// The printer a status question is about: the default one, a saved one, or an address
// typed by hand (a network address, or usb://VID:PID).
std::optional<PrinterDevice> printerToAsk(PrinterService& service, const std::optional<QString>& address, QString& problem)
{
    // With no address, the answer is the default printer. If there is none, the answer is empty
    // and the problem is set for exit 1.
    if (!address) {
        if (!service.defaultPrinter())
            problem = QStringLiteral("Nenhuma impressora padrão configurada");
        return service.defaultPrinter();
    }
    if (service.defaultPrinter() && service.defaultPrinter()->address == *address)
        return service.defaultPrinter();
    if (auto saved = savedPrinter(service, *address))
        return saved;
    PrinterDevice printer;
    printer.address = *address;
    if (address->startsWith(QLatin1String("usb://"))) {
        printer.type = PrinterType::usb;
        printer.name = QStringLiteral("Impressora USB (") + *address + QLatin1Char(')');
        return printer;
    }
    const QStringList parts = address->split(QLatin1Char(':'));
    QHostAddress host;
    bool portOk = parts.size() == 1;
    if (parts.size() == 2) {
        const int port = parts.at(1).toInt(&portOk);
        portOk = portOk && port >= 1 && port <= 65535;
    }
    if (parts.size() > 2 || !portOk || !host.setAddress(parts.first()) || host.protocol() != QAbstractSocket::IPv4Protocol) {
        problem = QStringLiteral("endereço inválido (use IP[:PORTA], usb://VID:PID ou o endereço de uma impressora salva): ") + *address;
        return std::nullopt;
    }
    printer.type = PrinterType::network;
    printer.name = QStringLiteral("Impressora de Rede (") + *address + QLatin1Char(')');
    return printer;
}

// Exit status 0 when the printer answered with its status, 1 when it could not be reached
// or its status stays unknown.
int printerStatus(const QStringList& args)
{
    bool json = false;
    std::optional<QString> address;
    // At most one address word is accepted; a second word or any other option is a usage error.
    for (const QString& a : args) {
        if (a == QLatin1String("--json"))
            json = true;
        else if (a.startsWith(QLatin1String("--")) || address)
            return usage(QStringLiteral("opção inválida para status: ") + a);
        else
            address = a.trimmed();
    }
    PrinterService& service = loadedService();
    QString problem;
    const std::optional<PrinterDevice> printer = printerToAsk(service, address, problem);
    if (!printer) {
        // A bad typed address is a usage error with exit 2; a missing default gives exit 1.
        if (address)
            return usage(problem);
        err(problem);
        return 1;
    }
    PrinterStatusReading reading;
    {
        ConsoleToStderr quiet;
        // query() never throws, so waitFor always returns.
        reading = QCoro::waitFor(PrinterStatusService::instance().query(*printer));
    }
    // The exit code is fixed before either output form, so --json and text agree. It is 0 only
    // when both reading.connected and reading.host test true.
    const int code = reading.connected && reading.host ? 0 : 1;

    if (json) {
        nlohmann::ordered_json doc;
        nlohmann::ordered_json summary;
        summary["name"] = printer->name.toStdString();
        summary["address"] = printer->address.toStdString();
        summary["type"] = printerTypeText(printer->type).toStdString();
        doc["printer"] = std::move(summary);
        // The reading's own top-level members are copied after "printer", giving one flat object.
        const nlohmann::ordered_json members = reading.toJson();
        for (auto it = members.begin(); it != members.end(); ++it)
            doc[it.key()] = it.value();
        out(QString::fromStdString(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        return code;
    }

    const std::optional<HostStatus>& host = reading.host;
    // Both helpers read a HostStatus member through a member pointer. They give unknown when no
    // host status came back, so the lines below print "desconhecido" rather than a default value.
    const auto flag = [&host](bool HostStatus::*member) { return host ? std::optional<bool>(*host.*member) : std::nullopt; };
    const auto count = [&host](int HostStatus::*member) {
        return host ? QString::number(*host.*member) : QStringLiteral("desconhecido");
    };
    QString state = QStringLiteral("desconhecido");
    if (host) {
        // The state is "Pronta" only when the host status lists no reason words; otherwise it is
        // the words joined by commas.
        const QStringList reasons = hoststatus::reasonWords(*host);
        state = reasons.isEmpty() ? QStringLiteral("Pronta") : reasons.join(QStringLiteral(", "));
    }
    out(QStringLiteral("Impressora: ") + printer->name + QStringLiteral(" (") + printer->address + QLatin1Char(')'));
    out(QStringLiteral("Conectada: ") + yesNo(reading.connected));
    out(QStringLiteral("Estado: ") + state);
    out(QStringLiteral("Sem papel: ") + yesNo(flag(&HostStatus::paperOut)));
    out(QStringLiteral("Cabeça aberta: ") + yesNo(flag(&HostStatus::headOpen)));
    out(QStringLiteral("Pausada: ") + yesNo(flag(&HostStatus::paused)));
    out(QStringLiteral("Sem ribbon: ") + yesNo(flag(&HostStatus::ribbonOut)));
    out(QStringLiteral("Buffer cheio: ") + yesNo(flag(&HostStatus::bufferFull)));
    out(QStringLiteral("Etiquetas restantes: ") + count(&HostStatus::labelsRemaining));
    out(QStringLiteral("Formatos no buffer: ") + count(&HostStatus::formatsInBuffer));
    // The read time is taken from the JSON form, so the text and --json outputs show it the same
    // way.
    out(QStringLiteral("Lido em: ") + QString::fromStdString(reading.toJson()["readAt"].get<std::string>()));
    return code;
}

// The USB questions go to the hotplex plug-in beside the program.
void connectUsbPlugin(PrinterService& service)
{
    ConsoleToStderr quiet;
    DeviceManager::loadPlugin();
    service.setConnectedUsbDevicesQuery([]() { return DeviceManager::instance().connectedDevices(); });
}

// A discovered printer for the listing: the stored form plus the queue details that the
// stored form of a USB printer leaves out.
nlohmann::ordered_json discoveredJson(const PrinterDevice& p)
{
    nlohmann::ordered_json j = p.toJson(true);
    if (p.deviceDetails)
        for (const char* key : {"portName", "driverName"}) {
            const QVariant v = p.deviceDetails->value(QString::fromLatin1(key));
            if (!j.contains(key) && v.typeId() == QMetaType::QString)
                j[key] = v.toString().toStdString();
        }
    return j;
}

// Answers "-" when there are no details, or when the value is missing, not a string or empty.
QString detailText(const PrinterDevice& p, const char* key)
{
    if (!p.deviceDetails)
        return QStringLiteral("-");
    const QVariant v = p.deviceDetails->value(QString::fromLatin1(key));
    return v.typeId() == QMetaType::QString && !v.toString().isEmpty() ? v.toString() : QStringLiteral("-");
}

// Uses the same columns as the list output, without the default marker, plus extras that depend on
// the printer type.
QString discoveredLine(const PrinterDevice& p)
{
    QString line = p.address + QLatin1Char('\t') + printerTypeName(p.type) + QLatin1Char('\t') + p.name + QLatin1Char('\t')
        + (p.model.isEmpty() ? QStringLiteral("-") : p.model) + QLatin1Char('\t') + orDash(p.brand);
    if (p.type == PrinterType::usb && p.deviceDetails) {
        const int vid = p.deviceDetails->value(QStringLiteral("vendorId")).toInt();
        const int pid = p.deviceDetails->value(QStringLiteral("productId")).toInt();
        // Ids print as four lowercase hex digits, zero-padded: a vendorId of 1234 prints as 04d2.
        line += QStringLiteral("\tids=%1:%2").arg(vid, 4, 16, QLatin1Char('0')).arg(pid, 4, 16, QLatin1Char('0'))
            + QStringLiteral("\tdispositivo=") + detailText(p, "devicePath") + QStringLiteral("\tfila=") + detailText(p, "spoolerName")
            + QStringLiteral("\tsérie=") + detailText(p, "serialNumber");
    } else {
        // Network printers, and USB ones without details, get the thermal flag instead; an unknown
        // flag prints as não.
        line += QStringLiteral("\ttérmica=") + (p.isThermal.value_or(false) ? QStringLiteral("sim") : QStringLiteral("não"));
    }
    return line;
}

int discoverPrinters(const QStringList& args)
{
    bool json = false;
    bool usb = true;
    bool network = true;
    // --usb turns the network search off and --network turns the USB one off. Giving both turns
    // both off, which the check below refuses.
    for (const QString& a : args) {
        if (a == QLatin1String("--json"))
            json = true;
        else if (a == QLatin1String("--usb"))
            network = false;
        else if (a == QLatin1String("--network"))
            usb = false;
        else
            return usage(QStringLiteral("opção inválida para discover: ") + a);
    }
    if (!usb && !network)
        return usage(QStringLiteral("use --usb ou --network, não os dois"));

    PrinterService& service = loadedService();
    QList<PrinterDevice> usbFound;
    QList<PrinterDevice> networkFound;
    {
        ConsoleToStderr quiet;
        if (usb) {
            // The plug-in is loaded only when USB is searched, so --network works without it.
            connectUsbPlugin(service);
            usbFound = QCoro::waitFor(service.findUsbPrinters());
        }
        if (network)
            networkFound = QCoro::waitFor(service.findNetworkPrinters());
    }

    if (json) {
        nlohmann::ordered_json doc = nlohmann::ordered_json::object();
        // Only the searched kinds get a key: `discover --usb --json` gives an object with "usb"
        // alone.
        for (const auto& [key, list, wanted] : {std::tuple{"usb", &usbFound, usb}, std::tuple{"network", &networkFound, network}}) {
            if (!wanted)
                continue;
            nlohmann::ordered_json array = nlohmann::ordered_json::array();
            for (const PrinterDevice& p : *list)
                array.push_back(discoveredJson(p));
            doc[key] = std::move(array);
        }
        out(QString::fromStdString(doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        return 0;
    }
    // USB results come before network ones. Finding nothing is reported on stderr but exits 0.
    for (const PrinterDevice& p : usbFound + networkFound)
        out(discoveredLine(p));
    if (usbFound.isEmpty() && networkFound.isEmpty())
        err(QStringLiteral("Nenhuma impressora encontrada"));
    return 0;
}

// Saves a USB printer found now, as the add-USB-printer screen does: brand and model from
// the catalog (the operator's when given), the device path and print queue found.
int addUsbPrinter(const QStringList& args)
{
    if (args.isEmpty())
        return usage(QStringLiteral("add-usb precisa do ENDEREÇO (usb://VID:PID, veja: brevindo printers discover --usb)"));
    QString address = args.at(0).trimmed();
    if (!address.startsWith(QLatin1String("usb://")))
        address.prepend(QStringLiteral("usb://"));
    PrinterOptions options;
    if (const auto refused = parsePrinterOptions(args, 1, QStringLiteral("add-usb"), true, options))
        return *refused;
    const auto& [name, brand, model] = options;

    PrinterService& service = loadedService();
    connectUsbPlugin(service);
    QList<PrinterDevice> found;
    {
        ConsoleToStderr quiet;
        found = QCoro::waitFor(service.findUsbPrinters());
    }
    std::optional<PrinterDevice> device;
    // The device must be connected now and its address must match exactly. If it matches more than
    // once, the last one found is used.
    for (const PrinterDevice& p : found)
        if (p.address == address)
            device = p;
    if (!device) {
        err(QStringLiteral("Nenhuma impressora USB conectada com o endereço ") + address + QStringLiteral(" (veja: brevindo printers discover --usb)"));
        return 1;
    }

    const PrinterBrandService& catalog = service.brandService();
    // Compatibility is refused only when both brand and model were given and the catalog rates
    // that pair not_.
    if (brand && model && catalog.getPrinterCompatibility(*brand, *model) == PrinterCompatibility::not_) {
        err(QStringLiteral("Esta impressora não é compatível com o sistema e não pode ser adicionada."));
        return 1;
    }
    const QString chosen = brand && model ? *brand + QLatin1Char(' ') + *model : QString();
    // The name comes from --name first, then from "BRAND MODEL" when both were given, then from
    // the name discovery reported.
    const QString printerName = name ? *name : (!chosen.isEmpty() ? chosen : device->name);
    // The catalog lookup uses the brand or, without one, the chosen name, together with the model
    // if one was given.
    const std::optional<PrinterBrandInfo> entry = catalog.findBrandInfo(brand.value_or(printerName), model);

    PrinterDevice record = *device;
    record.name = printerName;
    // The model falls back to the catalog's and then to "USB". isThermal is true unless a catalog
    // entry rates the printer not_, so a printer unknown to the catalog counts as thermal.
    record.model = model ? *model : (entry ? entry->modelo : QStringLiteral("USB"));
    record.isThermal = !(entry && entry->compatibility == PrinterCompatibility::not_);
    // The brand given wins; otherwise the catalog's brand is used, and without an entry there is
    // none.
    record.brand = brand ? brand : (entry ? std::optional<QString>(entry->marca) : std::nullopt);
    // imageUrl and language come only from the catalog entry and stay empty without one.
    record.imageUrl = entry ? entry->imagem : std::nullopt;
    record.language = entry ? entry->linguagem : std::nullopt;

    bool saved = false;
    {
        ConsoleToStderr quiet;
        // The record is saved, not the discovered device, so the catalog fields chosen above are
        // stored along with the device details found.
        saved = QCoro::waitFor(service.setUsbDeviceAsPrinter(record));
    }
    if (!saved) {
        err(QStringLiteral("Não foi possível salvar a impressora USB (veja o log de erros)."));
        return 1;
    }
    out(QStringLiteral("Impressora USB salva: ") + record.name + QStringLiteral(" (") + record.address + QStringLiteral(") dispositivo=")
        + detailText(record, "devicePath") + QStringLiteral(" fila=") + detailText(record, "spoolerName"));
    out(QStringLiteral("Para usá-la como padrão: brevindo printers set-default ") + record.address);
    return 0;
}

} // namespace

// An empty word list or an unknown subcommand is a usage error with exit 2; otherwise the
// subcommand's own exit code is returned.
int runPrintersCommand(const QStringList& args)
{
    if (args.isEmpty())
        return usage(QStringLiteral("falta o subcomando"));
    const QString command = args.first();
    const QStringList rest = args.mid(1);
    if (command == QLatin1String("list"))
        return listPrinters(rest);
    if (command == QLatin1String("add-network"))
        return addNetworkPrinter(rest);
    if (command == QLatin1String("set-default"))
        return setDefault(rest);
    if (command == QLatin1String("clear-default"))
        return clearDefault(rest);
    if (command == QLatin1String("remove"))
        return removePrinter(rest);
    if (command == QLatin1String("status"))
        return printerStatus(rest);
    if (command == QLatin1String("discover"))
        return discoverPrinters(rest);
    if (command == QLatin1String("add-usb"))
        return addUsbPrinter(rest);
    return usage(QStringLiteral("subcomando desconhecido: ") + command);
}
