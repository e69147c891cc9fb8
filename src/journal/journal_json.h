#pragma once

#include "journal/job_journal.h"

#include <nlohmann/json.hpp>

// A journal row as the API and `jobs list --json` show it, without the bytes: id,
// createdAt (UTC, ISO 8601 with milliseconds), printer {name, address}, source, route,
// origin, pages, bytes, status, error, reprintOf and preview (its URL, or null when the
// job holds no image).
nlohmann::ordered_json journalEntryJson(const JournalEntry& entry);

// "/jobs/<id>/preview.png"
QString journalPreviewPath(const QString& id);
