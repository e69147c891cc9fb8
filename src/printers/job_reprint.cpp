/*
 * Reprints a journaled job. reprintJob reads the job's bytes from the journal off the event loop,
 * reloads the saved printers, and picks the target with lookUp. It then sends the same bytes
 * through the service and reports the first step that stopped it as a ReprintResult state. lookUp
 * searches the default printer first, then the saved ones.
 */
#include "printers/job_reprint.h"

#include "async/off_loop.h"
#include "journal/job_journal.h"

namespace {

// A match on the trimmed address wins over any name match, even one found earlier in the list.
std::optional<PrinterDevice> lookUp(const PrinterService& service, const QString& addressOrName, bool byName)
{
    const QString wanted = addressOrName.trimmed();
    if (wanted.isEmpty())
        return std::nullopt;
    // The default printer is put first, so if it is also saved, its own entry is the one returned.
    QList<PrinterDevice> candidates = service.getAllSavedPrinters();
    if (service.defaultPrinter())
        candidates.prepend(*service.defaultPrinter());
    for (const PrinterDevice& p : candidates)
        if (p.address == wanted)
            return p;
    if (byName)
        for (const PrinterDevice& p : candidates)
            if (p.name.compare(wanted, Qt::CaseInsensitive) == 0)
                return p;
    return std::nullopt;
}

} // namespace

std::optional<PrinterDevice> findSavedPrinter(const PrinterService& service, const QString& addressOrName)
{
    return lookUp(service, addressOrName, true);
}

QCoro::Task<ReprintResult> reprintJob(PrinterService& service, QString id, std::optional<QString> printerText, PrintJobContext context)
{
    ReprintResult result;
    JobJournal* journal = service.jobJournal();
    if (!journal) {
        result.state = ReprintResult::State::journalOff;
        co_return result;
    }
    // The bytes of a job may run to megabytes: read off the event loop.
    auto reading = offloop::run([journal, id] { return journal->find(id, true); });
    // A null journal ends as journalOff before any read is attempted.
    const std::optional<JournalEntry> job = co_await reading;
    if (!job) {
        result.state = ReprintResult::State::jobNotFound;
        co_return result;
    }
    service.reloadFromStore();
    result.printerText = printerText.value_or(job->printerAddress);
    // The job's own printer is known by its address only.
    result.printer = lookUp(service, result.printerText, printerText.has_value());
    if (!result.printer) {
        result.state = ReprintResult::State::printerNotFound;
        co_return result;
    }
    result.bytes = job->data.size();
    // The new print is tied to the old job, and no earlier journal id from the caller's context
    // carries over into it.
    context.reprintOf = job->id;
    context.journalId.clear();
    const PrintOutcome outcome = co_await service.printTo(job->data, *result.printer, std::move(context));
    // An unprinted outcome becomes failed, keeping the transport's error.
    result.state = outcome.printed ? ReprintResult::State::printed : ReprintResult::State::failed;
    result.error = outcome.error;
    result.journalId = outcome.journalId;
    co_return result;
}
