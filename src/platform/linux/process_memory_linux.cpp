#include "platform/process_memory.h"

#include <QFile>
#include <QList>

#include <malloc.h>
#include <unistd.h>

namespace platform {

qint64 residentMemoryBytes()
{
    // statm: total program size, then resident pages.
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().simplified().split(' ');
    if (fields.size() < 2)
        return -1;
    bool ok = false;
    const qint64 pages = fields.at(1).toLongLong(&ok);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (!ok || pageSize <= 0)
        return -1;
    return pages * pageSize;
}

void releaseFreeMemory()
{
    // Also returns whole free pages from the middle of every arena, not only the top.
    malloc_trim(0);
}

} // namespace platform
