#include "settings/file_writing.h"

#include <QSaveFile>

namespace filewriting {

std::optional<QString> replaceFile(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    if (file.write(bytes) != bytes.size())
        return file.errorString();
    // The last bytes sit in the file's buffer until it closes, and a failure to write them
    // then does not stop commit() from renaming a short file over the good one: they are
    // written here, where a failure is seen.
    if (!file.flush())
        return file.errorString();
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace filewriting
