#pragma once

#include <QString>
#include <QStringList>

// The operator's log export: the daily log files gathered in one ZIP for support.
namespace logarchive {

// Files directly in `directory` (not in sub-folders) whose name ends in ".log" in any
// case, sorted by name. Empty when the folder is missing or holds none.
QStringList logFiles(const QString& directory);

// Writes a ZIP at `zipPath` (replacing what is there) with one deflated entry per file,
// named by the file's own name, holding the bytes the file had when this started (a log
// that grows meanwhile is cut at that length), with Unix permissions 0644 and the current
// time. Throws std::runtime_error with the reason; nothing is left at `zipPath` then.
// Reads and compresses on the calling thread: call it off the event loop.
void writeZip(const QStringList& files, const QString& zipPath);

} // namespace logarchive
