/*
 * Reports the process's working set in bytes (-1 when the query fails) and returns free C runtime
 * heap memory to the system.
 */
#include "platform/process_memory.h"

#include <windows.h>
#include <malloc.h>
#include <psapi.h>

namespace platform {

qint64 residentMemoryBytes()
{
    PROCESS_MEMORY_COUNTERS counters{};
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return -1;
    return qint64(counters.WorkingSetSize);
}

void releaseFreeMemory()
{
    _heapmin();
}

} // namespace platform
