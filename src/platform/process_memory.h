#pragma once

#include <QtGlobal>

namespace platform {

// Memory of this process that is resident right now (the resident set on Linux, the working
// set on Windows), in bytes; -1 when the system does not tell.
qint64 residentMemoryBytes();

// Hands back to the system the free memory the allocator keeps for reuse (freed image
// buffers of a burst of requests, spread over the worker threads' heaps). For a quiet
// moment: the allocator is locked while it runs.
void releaseFreeMemory();

} // namespace platform
