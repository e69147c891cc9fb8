#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Files the agent writes beside its settings (converted pages, exports, copies of jobs).
namespace filewriting {

// Replaces `path` with `bytes` as a whole: written to a temporary file in the same folder,
// flushed, synced and renamed over the old file. On any failure (a full disk, a file-size
// limit, a folder that cannot be written) the old file stays as it was, the temporary file
// is removed and the reason is returned; nullopt once the new file is in place.
std::optional<QString> replaceFile(const QString& path, const QByteArray& bytes);

} // namespace filewriting
