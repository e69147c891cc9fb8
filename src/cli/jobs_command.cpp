#include "cli/jobs_command.h"

#include "cli/cli_output.h"

#include "journal/job_journal.h"
#include "journal/journal_json.h"
#include "journal/preview_png.h"
#include "logging/log_output.h"
#include "printers/job_reprint.h"
#include "printers/printer_service.h"

#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include <qcoro/qcorotask.h>

namespace {

using cli::err;
using cli::out;

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 500;

int usage(const QString& problem)
{
    err(QStringLiteral("brevindo jobs: %1 (uso: jobs list [--json] [--limit N] | show ID | preview ID -o ARQUIVO.png | reprint ID "
                       "[--printer ENDEREÇO|NOME])")
            .arg(problem));
    return 2;
}

QString localTime(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss"));
}

QString statusWord(const JournalEntry& e)
{
    if (e.status == QLatin1String("printed"))
        return QStringLiteral("impresso");
    if (e.status == QLatin1String("failed"))
        return QStringLiteral("falhou");
    if (e.status == QLatin1String("queued"))
        return QStringLiteral("na fila");
    return e.status;
}

int list(const QStringList& args)
{
    bool asJson = false;
    int limit = kDefaultLimit;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--json")) {
            asJson = true;
        } else if (a == QLatin1String("--limit")) {
            if (i + 1 >= args.size())
                return usage(QStringLiteral("falta o valor de --limit"));
            bool ok = false;
            limit = args.at(++i).toInt(&ok);
            if (!ok || limit < 1)
                return usage(QStringLiteral("--limit deve ser um número inteiro de 1 a %1").arg(kMaxLimit));
            limit = std::min(limit, kMaxLimit);
        } else {
            return usage(QStringLiteral("opção inválida para list: ") + a);
        }
    }
    JobJournal journal(JobJournal::defaultPath());
    const QList<JournalEntry> rows = journal.list(limit);
    if (asJson) {
        nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
        for (const JournalEntry& e : rows)
            jobs.push_back(journalEntryJson(e));
        nlohmann::ordered_json body;
        body["jobs"] = std::move(jobs);
        out(QString::fromStdString(body.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        return 0;
    }
    if (rows.isEmpty()) {
        out(QStringLiteral("Nenhuma impressão no histórico."));
        return 0;
    }
    for (const JournalEntry& e : rows) {
        QString line = QStringLiteral("%1  %2  %3  %4 pág.  %5 bytes  %6 (%7)  %8 %9")
                           .arg(e.id, localTime(e.createdAtMs), statusWord(e).leftJustified(8))
                           .arg(e.pages)
                           .arg(e.byteCount)
                           .arg(e.printerName, e.printerAddress, e.source, e.route);
        if (!e.error.isEmpty())
            line += QStringLiteral("  erro: ") + e.error;
        out(line.trimmed());
    }
    return 0;
}

std::optional<JournalEntry> findJob(const QString& id, bool withData)
{
    JobJournal journal(JobJournal::defaultPath());
    std::optional<JournalEntry> job = journal.find(id, withData);
    if (!job)
        err(QStringLiteral("Trabalho não encontrado: %1").arg(id));
    return job;
}

int show(const QStringList& args)
{
    if (args.size() != 1)
        return usage(QStringLiteral("show precisa de um ID"));
    const std::optional<JournalEntry> job = findJob(args.first(), false);
    if (!job)
        return 1;
    const auto orDash = [](const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; };
    out(QStringLiteral("ID: ") + job->id);
    out(QStringLiteral("Data: ") + localTime(job->createdAtMs));
    out(QStringLiteral("Impressora: %1 (%2, %3%4)")
            .arg(job->printerName, job->printerAddress, job->printerType,
                 job->printerLanguage.isEmpty() ? QString() : QStringLiteral(", ") + job->printerLanguage));
    out(QStringLiteral("Origem do pedido: ") + job->source + QStringLiteral(" ") + orDash(job->route));
    out(QStringLiteral("Página (Origin): ") + orDash(job->origin));
    out(QStringLiteral("Páginas: %1").arg(job->pages));
    out(QStringLiteral("Bytes: %1").arg(job->byteCount));
    out(QStringLiteral("Situação: ") + statusWord(*job));
    if (!job->error.isEmpty())
        out(QStringLiteral("Erro: ") + job->error);
    if (!job->reprintOf.isEmpty())
        out(QStringLiteral("Reimpressão de: ") + job->reprintOf);
    out(QStringLiteral("Pré-visualização: ") + (job->hasImage ? QStringLiteral("sim") : QStringLiteral("não")));
    return 0;
}

int preview(const QStringList& args)
{
    QString id;
    QString file;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("-o") || a == QLatin1String("--output")) {
            if (i + 1 >= args.size())
                return usage(QStringLiteral("falta o arquivo de -o"));
            file = args.at(++i);
        } else if (id.isEmpty() && !a.startsWith(QLatin1Char('-'))) {
            id = a;
        } else {
            return usage(QStringLiteral("opção inválida para preview: ") + a);
        }
    }
    if (id.isEmpty() || file.isEmpty())
        return usage(QStringLiteral("preview precisa de um ID e de -o ARQUIVO.png"));
    const std::optional<JournalEntry> job = findJob(id, true);
    if (!job)
        return 1;
    const std::optional<QByteArray> png = previewPng(job->data);
    if (!png) {
        err(QStringLiteral("O trabalho %1 não contém uma imagem de etiqueta").arg(id));
        return 1;
    }
    QSaveFile target(file);
    if (!target.open(QIODevice::WriteOnly) || target.write(*png) != png->size() || !target.commit()) {
        err(QStringLiteral("Não foi possível gravar %1: %2").arg(file, target.errorString()));
        return 1;
    }
    out(QStringLiteral("Pré-visualização gravada em %1").arg(file));
    return 0;
}

int reprint(const QStringList& args)
{
    QString id;
    std::optional<QString> printer;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (a == QLatin1String("--printer")) {
            if (i + 1 >= args.size())
                return usage(QStringLiteral("falta o valor de --printer"));
            printer = args.at(++i);
        } else if (id.isEmpty() && !a.startsWith(QLatin1Char('-'))) {
            id = a;
        } else {
            return usage(QStringLiteral("opção inválida para reprint: ") + a);
        }
    }
    if (id.isEmpty())
        return usage(QStringLiteral("reprint precisa de um ID"));

    ConsoleToStderr quiet;
    JobJournal journal(JobJournal::defaultPath());
    PrinterService& service = PrinterService::instance();
    service.initialize();
    service.reloadFromStore();
    service.setJobJournal(&journal);
    PrintJobContext context;
    context.source = QStringLiteral("cli");
    context.route = QStringLiteral("jobs reprint");
    // reprintJob never throws, so waitFor always returns.
    const ReprintResult result = QCoro::waitFor(reprintJob(service, id, printer, context));
    service.setJobJournal(nullptr);
    journal.waitForWrites();
    switch (result.state) {
    case ReprintResult::State::journalOff:
    case ReprintResult::State::jobNotFound:
        err(QStringLiteral("Trabalho não encontrado: %1").arg(id));
        return 1;
    case ReprintResult::State::printerNotFound:
        err(QStringLiteral("Impressora não encontrada: nenhuma impressora salva com o endereço ou nome \"%1\"").arg(result.printerText));
        return 1;
    case ReprintResult::State::failed:
        err(QStringLiteral("Falha ao enviar para a impressora %1: %2").arg(result.printer->address, result.error));
        return 1;
    case ReprintResult::State::printed:
        break;
    }
    out(QStringLiteral("%1 bytes enviados para %2 (%3); novo trabalho %4")
            .arg(result.bytes)
            .arg(result.printer->name, result.printer->address, result.journalId));
    return 0;
}

} // namespace

int runJobsCommand(const QStringList& args)
{
    if (args.isEmpty())
        return usage(QStringLiteral("falta o subcomando"));
    const QString command = args.first();
    const QStringList rest = args.mid(1);
    if (command == QLatin1String("list"))
        return list(rest);
    if (command == QLatin1String("show"))
        return show(rest);
    if (command == QLatin1String("preview"))
        return preview(rest);
    if (command == QLatin1String("reprint"))
        return reprint(rest);
    return usage(QStringLiteral("subcomando desconhecido: ") + command);
}
