/*
 * Implements `brevindo print`. The words are parsed into Options, the PrinterService singleton
 * resolves the saved printer, and the file is read and sorted into raw, PDF or image data. Raw
 * data is checked and sent as one page; PDF and image data are converted into pages by a coroutine
 * that QCoro::waitFor runs to completion. Each page is then sent --copies times while a local
 * JobJournal is attached to the service. Every failure throws CommandError, which runPrintCommand
 * turns into one stderr line and exit 1.
 */
#include "cli/print_command.h"

#include "cli/cli_output.h"
#include "conversion/api_service.h"
#include "journal/job_journal.h"
#include "logging/exception_text.h"
#include "logging/log_output.h"
#include "printers/printer_code.h"
#include "printers/printer_service.h"
#include "settings/settings_store.h"

#include <QFile>
#include <QFileInfo>

#include <qcoro/qcorotask.h>

#include <cmath>

using cli::err;
using cli::out;

namespace {

const char* const kUsage = "uso: brevindo print ARQUIVO [--printer ENDEREÇO|NOME] [--raw] [--label LxA] [--copies N]";
// Limit for data sent unchanged. The whole file is capped separately at 256 MiB in run, so a raw
// file between the two sizes is read and then refused.
constexpr qsizetype kMaxRawBytes = 16LL * 1024 * 1024;
constexpr int kMaxCopies = 999;

// A failure that ends the command with one line on standard error.
struct CommandError {
    QString message;
};

// Throwing instead of returning a code lets any check in parse, run or checkPrinterCode end the
// command at once, and DetachJournal's destructor still runs.
[[noreturn]] void fail(const QString& message)
{
    throw CommandError{message};
}

struct Options {
    QString file;
    std::optional<QString> printer;
    bool raw = false;
    double widthMm = 100.0;
    double heightMm = 50.0;
    int copies = 1;
};

// Words may come in any order. A value-taking option is recognized only when a word follows it, so
// `--copies` as the last word falls to the generic "--" branch and reports an invalid or valueless
// option. `--raw` never takes a value.
Options parse(const QStringList& args)
{
    Options o;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--raw")) {
            o.raw = true;
        } else if (a == QLatin1String("--printer") && hasValue) {
            o.printer = args.at(++i).trimmed();
            if (o.printer->isEmpty())
                fail(QStringLiteral("--printer não pode ser vazio"));
        } else if (a == QLatin1String("--label") && hasValue) {
            const QString value = args.at(++i);
            // The separator is x or X, and a comma counts as a decimal point: "100,5X50" gives
            // 100.5 by 50 mm. "100x" leaves an empty height whose conversion fails. Zero,
            // negative, NaN or infinite sizes are refused.
            const QStringList parts = value.split(QLatin1Char('x'), Qt::KeepEmptyParts, Qt::CaseInsensitive);
            bool okW = false;
            bool okH = false;
            const double w = parts.size() == 2 ? QString(parts[0]).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&okW) : 0;
            const double h = parts.size() == 2 ? QString(parts[1]).replace(QLatin1Char(','), QLatin1Char('.')).toDouble(&okH) : 0;
            if (!okW || !okH || !(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h))
                fail(QStringLiteral("tamanho de etiqueta inválido: '") + value + QStringLiteral("' (use LARGURAxALTURA em mm, por exemplo 100x50)"));
            o.widthMm = w;
            o.heightMm = h;
        } else if (a == QLatin1String("--copies") && hasValue) {
            bool ok = false;
            // Accepts 1 to kMaxCopies; "0", "1000" or "2a" all fail with the same message.
            o.copies = args.at(++i).toInt(&ok);
            if (!ok || o.copies < 1 || o.copies > kMaxCopies)
                fail(QStringLiteral("número de cópias inválido: '%1' (de 1 a %2)").arg(args.at(i)).arg(kMaxCopies));
        } else if (a.startsWith(QLatin1String("--"))) {
            fail(QStringLiteral("opção inválida ou sem valor: ") + a);
        } else if (o.file.isEmpty()) {
            o.file = a;
        } else {
            fail(QStringLiteral("mais de um arquivo: ") + a);
        }
    }
    if (o.file.isEmpty())
        fail(QStringLiteral("informe o arquivo a imprimir"));
    return o;
}

enum class Kind { raw, pdf, image };

// --raw and the .zpl, .prn and .txt suffixes win over content, so a PDF named x.txt is sent
// unchanged. Otherwise the %PDF- header or a .pdf suffix selects PDF, and anything else goes to
// the image conversion.
Kind kindOf(const Options& o, const QByteArray& data)
{
    const QString suffix = QFileInfo(o.file).suffix().toLower();
    if (o.raw || suffix == QLatin1String("zpl") || suffix == QLatin1String("prn") || suffix == QLatin1String("txt"))
        return Kind::raw;
    if (data.startsWith("%PDF-") || suffix == QLatin1String("pdf"))
        return Kind::pdf;
    return Kind::image;
}

// The raw print route's checks, with the same reasons.
void checkPrinterCode(const QByteArray& data, const PrintTarget& target)
{
    // Checks run in this order: empty, over 16 MB, configuration commands, then the data's
    // language against the printer's. Configuration commands are checked only when the setting is
    // off, and an absent setting counts as off.
    if (data.isEmpty())
        fail(QStringLiteral("o arquivo está vazio"));
    if (data.size() > kMaxRawBytes)
        fail(QStringLiteral("o arquivo passa de 16 MB"));
    if (!SettingsStore::instance().getBool(QStringLiteral("raw_allow_printer_config")).value_or(false)) {
        if (const auto command = printercode::findConfigCommand(data))
            fail(QStringLiteral("o arquivo contém ") + command->command + QStringLiteral(", que ") + command->description
                 + QStringLiteral("; comandos de configuração só são aceitos com a configuração raw_allow_printer_config ativada"));
    }
    if (const auto mismatch = printercode::languageMismatch(data, target.language))
        fail(QStringLiteral("os dados do arquivo são ") + printercode::languageName(mismatch->data) + QStringLiteral(", mas a impressora \"")
             + target.printer.name + QStringLiteral("\" usa ") + mismatch->printer);
}

// The pages in the printer's language; failures come back as text (QCoro::waitFor does not
// pass exceptions on).
struct Pages {
    QList<QByteArray> pages;
    QString error;
};

// ApiService is built with the target's calibration. For PPLA printers an image becomes PCX and is
// wrapped into PPLA; otherwise it becomes ZPL. Both calls take height before width. Any exception
// clears the pages already made, so a failed conversion leaves no pages behind.
QCoro::Task<Pages> convert(Kind kind, QByteArray data, PrintTarget target, double widthMm, double heightMm)
{
    Pages result;
    try {
        ApiService api(target.calibration);
        // The lambda captures this frame's locals by reference. Each call is awaited before
        // convert goes on, so those locals outlive every use.
        const auto onePage = [&](QByteArray image) -> QCoro::Task<QByteArray> {
            if (target.isPpla()) {
                QByteArray pcx = co_await api.convertImageToPcx(std::move(image));
                co_return co_await api.wrapPcxIntoPpla(std::move(pcx), heightMm, widthMm);
            }
            co_return co_await api.convertImageToPrinterProtocol(std::move(image), QStringLiteral("zpl"), heightMm, widthMm);
        };
        if (kind == Kind::image) {
            result.pages << co_await onePage(std::move(data));
        } else {
            // Every page at the printers' 203 dpi; its PNG is converted as an uploaded image is.
            const QList<PdfPageResult> rendered = co_await api.convertPdfToPcxAllPagesWithPng(std::move(data), 128, 203.0);
            // Each rendered page's PNG takes the same path as a single uploaded image, so a PDF of
            // N pages yields N pages to send.
            for (const PdfPageResult& page : rendered)
                result.pages << co_await onePage(page.png);
        }
    } catch (...) {
        result.pages.clear();
        result.error = exceptionText(std::current_exception());
    }
    co_return result;
}

struct Sent {
    bool printed = false;
    QString failure;
};

// Marks the job's source and route for the journal. printData may write a failure text through the
// pointer; run uses a generic text when it stays empty.
QCoro::Task<Sent> sendPage(QByteArray bytes, PrintTarget target)
{
    Sent sent;
    PrintJobContext context;
    context.source = QStringLiteral("cli");
    context.route = QStringLiteral("print");
    sent.printed = co_await PrinterService::instance().printData(std::move(bytes), std::move(target), &sent.failure, std::move(context));
    co_return sent;
}

int run(const QStringList& args)
{
    const Options o = parse(args);

    PrinterService& service = PrinterService::instance();
    std::optional<PrintTarget> target;
    {
        ConsoleToStderr quiet;
        service.initialize();
        target = service.resolveTarget(o.printer);
    }
    if (!target) {
        if (o.printer)
            fail(QStringLiteral("Nenhuma impressora salva com o endereço ou nome \"") + *o.printer + QStringLiteral("\" (veja: brevindo printers list)"));
        fail(QStringLiteral("Nenhuma impressora padrão configurada (use --printer ou brevindo printers set-default)"));
    }

    QFile file(o.file);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("não foi possível ler ") + o.file + QStringLiteral(": ") + file.errorString());
    if (file.size() > 256LL * 1024 * 1024)
        fail(QStringLiteral("o arquivo é grande demais para imprimir"));
    QByteArray data = file.readAll();
    file.close();

    const Kind kind = kindOf(o, data);
    QList<QByteArray> pages;
    if (kind == Kind::raw) {
        checkPrinterCode(data, *target);
        pages << data;
    } else {
        Pages converted;
        {
            ConsoleToStderr quiet;
            converted = QCoro::waitFor(convert(kind, std::move(data), *target, o.widthMm, o.heightMm));
        }
        if (!converted.error.isEmpty())
            fail(QStringLiteral("não foi possível converter ") + o.file + QStringLiteral(": ") + converted.error);
        pages = converted.pages;
    }

    // Every page sent is journaled like the agent's own prints; the rows are written before
    // the command exits, whether it succeeds or fails.
    JobJournal journal(JobJournal::defaultPath());
    service.setJobJournal(&journal);
    // The destructor runs on every exit from here, including a CommandError thrown by the send
    // loop. It unhooks the journal from the singleton before the local journal is destroyed, then
    // waits for its pending rows.
    struct DetachJournal {
        PrinterService& service;
        JobJournal& journal;
        ~DetachJournal()
        {
            service.setJobJournal(nullptr);
            journal.waitForWrites();
        }
    } detachJournal{service, journal};

    const QString where = target->printer.name + QStringLiteral(" (") + target->printer.address + QLatin1Char(')');
    // All copies of one page go out before the next page. A 3-page PDF with --copies 2 gives a
    // total of 6. A failure on the fourth send reads "página 4 de 6", and the three pages sent
    // before it stay printed.
    const int total = int(pages.size()) * o.copies;
    int sentCount = 0;
    for (const QByteArray& page : std::as_const(pages)) {
        for (int copy = 0; copy < o.copies; ++copy) {
            Sent sent;
            {
                ConsoleToStderr quiet;
                sent = QCoro::waitFor(sendPage(page, *target));
            }
            if (!sent.printed)
                fail(QStringLiteral("Falha ao enviar a página %1 de %2 para ").arg(sentCount + 1).arg(total) + where + QStringLiteral(": ")
                     + (sent.failure.isEmpty() ? QStringLiteral("a impressora não recebeu os dados") : sent.failure));
            ++sentCount;
        }
    }
    out(QStringLiteral("Impresso em %1: %2 página(s)").arg(where).arg(sentCount));
    return 0;
}

} // namespace

// Only CommandError is caught, giving exit 1. The usage line is added only for messages starting
// with "informe" or "opção" (no file, or an unknown or valueless option); a bad label or copy
// count gets its message alone.
int runPrintCommand(const QStringList& args)
{
    try {
        return run(args);
    } catch (const CommandError& e) {
        err(QStringLiteral("brevindo print: ") + e.message);
        if (e.message.startsWith(QLatin1String("informe")) || e.message.startsWith(QLatin1String("opção")))
            err(QString::fromUtf8(kUsage));
        return 1;
    }
}
