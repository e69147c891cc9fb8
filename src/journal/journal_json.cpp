#include "journal/journal_json.h"

#include <QDateTime>

namespace {

nlohmann::ordered_json textOrNull(const QString& text)
{
    return text.isEmpty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(text.toStdString());
}

} // namespace

QString journalPreviewPath(const QString& id)
{
    return QStringLiteral("/jobs/") + id + QStringLiteral("/preview.png");
}

nlohmann::ordered_json journalEntryJson(const JournalEntry& entry)
{
    nlohmann::ordered_json printer;
    printer["name"] = entry.printerName.toStdString();
    printer["address"] = entry.printerAddress.toStdString();
    nlohmann::ordered_json row;
    row["id"] = entry.id.toStdString();
    row["createdAt"] = QDateTime::fromMSecsSinceEpoch(entry.createdAtMs, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
    row["printer"] = std::move(printer);
    row["source"] = entry.source.toStdString();
    row["route"] = textOrNull(entry.route);
    row["origin"] = textOrNull(entry.origin);
    row["pages"] = entry.pages;
    row["bytes"] = entry.byteCount;
    row["status"] = entry.status.toStdString();
    row["error"] = textOrNull(entry.error);
    row["reprintOf"] = textOrNull(entry.reprintOf);
    row["preview"] = entry.hasImage ? nlohmann::ordered_json(journalPreviewPath(entry.id).toStdString()) : nlohmann::ordered_json(nullptr);
    return row;
}
