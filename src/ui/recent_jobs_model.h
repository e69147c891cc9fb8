#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

class JobJournal;
class PrinterService;

// The newest journaled jobs of one printer for the queue page's "Últimas etiquetas" list:
// time, pages, status (with the error of a failed job) and a thumbnail drawn from the bytes
// sent. It follows the journal's signals (a job written, the journal cleared), never a
// timer; reading and drawing happen off the event loop.
class RecentJobsModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // The printer whose jobs are listed (its address); empty lists nothing.
    Q_PROPERTY(QString printerAddress READ printerAddress WRITE setPrinterAddress NOTIFY printerAddressChanged)
    Q_PROPERTY(int limit READ limit WRITE setLimit NOTIFY limitChanged)
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)
    // A reprint is on its way.
    Q_PROPERTY(bool reprinting READ reprinting NOTIFY reprintingChanged)
public:
    enum Role {
        JobIdRole = Qt::UserRole + 1,
        TimeTextRole,
        PagesRole,
        StatusRole,     // "printed", "failed", "queued"
        StatusTextRole, // "Impressa", "Falhou", "Na fila"
        ErrorRole,
        ThumbnailRole,  // a data: URL of the preview PNG; empty when the job has none
        ReprintOfRole,
    };

    // The program's: the process's printer service and its journal.
    explicit RecentJobsModel(QObject* parent = nullptr);
    RecentJobsModel(PrinterService& service, QObject* parent = nullptr);
    ~RecentJobsModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    QString printerAddress() const { return m_printerAddress; }
    void setPrinterAddress(const QString& address);
    int limit() const { return m_limit; }
    void setLimit(int limit);
    bool reprinting() const { return m_reprinting; }

    // Reads the journal again (also what its signals do).
    Q_INVOKABLE void refresh();
    // Prints the job's bytes again on the printer it went to; `reprintFinished` tells how
    // it went.
    Q_INVOKABLE void reprint(const QString& jobId);

signals:
    void printerAddressChanged();
    void limitChanged();
    void countChanged();
    void reprintingChanged();
    // The list was read again (tests wait for it).
    void refreshed();
    void reprintFinished(bool ok, const QString& title, const QString& message);

private:
    struct Row {
        QString id;
        qint64 createdAtMs = 0;
        int pages = 1;
        QString status;
        QString error;
        QString reprintOf;
        QString thumbnail;
    };
    void _connectJournal();
    void _apply(quint64 generation, QList<Row> rows);

    QPointer<PrinterService> m_service;
    QPointer<JobJournal> m_journal;
    QString m_printerAddress;
    int m_limit = 5;
    QList<Row> m_rows;
    quint64 m_generation = 0;
    bool m_reprinting = false;
};
