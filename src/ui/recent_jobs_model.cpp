#include "ui/recent_jobs_model.h"

#include "async/off_loop.h"
#include "journal/job_journal.h"
#include "journal/preview_png.h"
#include "logging/crash_guard.h"
#include "printers/job_reprint.h"
#include "printers/printer_service.h"

#include <QDateTime>

#include <qcoro/qcorofuture.h>

RecentJobsModel::RecentJobsModel(QObject* parent)
    : RecentJobsModel(PrinterService::instance(), parent)
{
}

RecentJobsModel::RecentJobsModel(PrinterService& service, QObject* parent)
    : QAbstractListModel(parent)
    , m_service(&service)
{
    _connectJournal();
}

RecentJobsModel::~RecentJobsModel() = default;

void RecentJobsModel::_connectJournal()
{
    JobJournal* journal = m_service ? m_service->jobJournal() : nullptr;
    if (journal == m_journal)
        return;
    if (m_journal)
        disconnect(m_journal, nullptr, this, nullptr);
    m_journal = journal;
    if (!m_journal)
        return;
    connect(m_journal, &JobJournal::jobRecorded, this, &RecentJobsModel::refresh);
    connect(m_journal, &JobJournal::cleared, this, &RecentJobsModel::refresh);
}

int RecentJobsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QHash<int, QByteArray> RecentJobsModel::roleNames() const
{
    return {{JobIdRole, "jobId"},   {TimeTextRole, "timeText"},   {PagesRole, "pages"},         {StatusRole, "status"},
            {StatusTextRole, "statusText"}, {ErrorRole, "error"}, {ThumbnailRole, "thumbnail"}, {ReprintOfRole, "reprintOf"}};
}

QVariant RecentJobsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= m_rows.size())
        return {};
    const Row& row = m_rows.at(index.row());
    switch (role) {
    case JobIdRole:
        return row.id;
    case TimeTextRole: {
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(row.createdAtMs);
        return when.date() == QDate::currentDate() ? when.toString(QStringLiteral("HH:mm:ss"))
                                                   : when.toString(QStringLiteral("dd/MM HH:mm"));
    }
    case PagesRole:
        return row.pages;
    case StatusRole:
        return row.status;
    case StatusTextRole:
        if (row.status == QLatin1String("printed"))
            return QStringLiteral("Impressa");
        if (row.status == QLatin1String("failed"))
            return QStringLiteral("Falhou");
        if (row.status == QLatin1String("queued"))
            return QStringLiteral("Na fila");
        return row.status;
    case ErrorRole:
        return row.error;
    case ThumbnailRole:
        return row.thumbnail;
    case ReprintOfRole:
        return row.reprintOf;
    default:
        return {};
    }
}

void RecentJobsModel::setPrinterAddress(const QString& address)
{
    if (address == m_printerAddress)
        return;
    m_printerAddress = address;
    emit printerAddressChanged();
    refresh();
}

void RecentJobsModel::setLimit(int limit)
{
    limit = std::clamp(limit, 1, 50);
    if (limit == m_limit)
        return;
    m_limit = limit;
    emit limitChanged();
    refresh();
}

void RecentJobsModel::refresh()
{
    _connectJournal();
    const quint64 generation = ++m_generation;
    if (!m_journal || m_printerAddress.isEmpty()) {
        _apply(generation, {});
        return;
    }
    CrashGuard::detach(
        [](QPointer<RecentJobsModel> self, QPointer<JobJournal> journal, QString address, int limit, quint64 generation) -> QCoro::Task<> {
            // The list and the thumbnails are read and drawn on a worker; the journal
            // outlives the window, which is closed before the application core goes.
            JobJournal* source = journal.data();
            if (!source)
                co_return;
            auto reading = offloop::run([source, address, limit] {
                QList<Row> rows;
                for (const JournalEntry& e : source->listForPrinter(address, limit)) {
                    Row row{e.id, e.createdAtMs, e.pages, e.status, e.error, e.reprintOf, {}};
                    if (e.hasImage) {
                        if (const std::optional<JournalEntry> full = source->find(e.id, true))
                            if (const std::optional<QByteArray> png = previewPng(full->data))
                                row.thumbnail = QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png->toBase64());
                    }
                    rows.append(std::move(row));
                }
                return rows;
            });
            QList<Row> rows = co_await reading;
            if (self)
                self->_apply(generation, std::move(rows));
        }(this, m_journal, m_printerAddress, m_limit, generation),
        QStringLiteral("RecentJobsModel.refresh"));
}

void RecentJobsModel::_apply(quint64 generation, QList<Row> rows)
{
    // An answer overtaken by a later refresh is dropped.
    if (generation != m_generation)
        return;
    const int before = int(m_rows.size());
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
    if (before != m_rows.size())
        emit countChanged();
    emit refreshed();
}

void RecentJobsModel::reprint(const QString& jobId)
{
    if (m_reprinting || !m_service)
        return;
    m_reprinting = true;
    emit reprintingChanged();
    CrashGuard::detach(
        [](QPointer<RecentJobsModel> self, QPointer<PrinterService> service, QString id) -> QCoro::Task<> {
            if (!service)
                co_return;
            PrintJobContext context;
            context.source = QStringLiteral("window");
            context.route = QStringLiteral("reimpressão");
            const ReprintResult result = co_await reprintJob(*service, id, std::nullopt, context);
            if (!self)
                co_return;
            self->m_reprinting = false;
            emit self->reprintingChanged();
            switch (result.state) {
            case ReprintResult::State::printed:
                emit self->reprintFinished(true, QStringLiteral("Etiqueta reenviada"),
                                           QStringLiteral("%1 bytes enviados para %2").arg(result.bytes).arg(result.printer->name));
                break;
            case ReprintResult::State::failed:
                emit self->reprintFinished(false, QStringLiteral("Falha na reimpressão"), result.error);
                break;
            case ReprintResult::State::printerNotFound:
                emit self->reprintFinished(false, QStringLiteral("Impressora não encontrada"),
                                           QStringLiteral("Nenhuma impressora salva com o endereço \"%1\"").arg(result.printerText));
                break;
            case ReprintResult::State::jobNotFound:
            case ReprintResult::State::journalOff:
                emit self->reprintFinished(false, QStringLiteral("Falha na reimpressão"),
                                           QStringLiteral("A etiqueta não está mais no histórico"));
                break;
            }
        }(this, m_service, jobId),
        QStringLiteral("RecentJobsModel.reprint"));
}
