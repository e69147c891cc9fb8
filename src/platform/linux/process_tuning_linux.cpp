#include "platform/process_tuning.h"

#include <malloc.h>

#include <cstdlib>
#include <ctime>

namespace platform {

void tuneAllocatorForServing()
{
    // glibc maps blocks over 128 KB on their own and unmaps them on free; above the
    // threshold set here they come from the heap and are reused. The trim threshold keeps
    // that much free memory at the top of the heap instead of giving it back at once. Both
    // are bounded so an idle agent still returns memory after a burst of huge images.
    constexpr int kMmapThreshold = 32 * 1024 * 1024;
    constexpr int kTrimThreshold = 64 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    // One heap for every thread. Each worker thread would otherwise get a heap of its own,
    // and the free memory at the top of those is never handed back (neither by the trim
    // threshold, which stays above it, nor by releaseFreeMemory(), which only reaches the
    // main heap's top): after a burst at 16 connections the agent stayed 30 MB bigger for
    // good. Sharing costs some throughput at 16 connections, none that shows at 1 to 4.
    mallopt(M_ARENA_MAX, 1);
}

void settleLocalTimeZone()
{
    // ":/etc/localtime" names the same file the library falls back to without TZ, but as
    // an explicit setting it is loaded once instead of checked again on every call.
    if (std::getenv("TZ") == nullptr)
        setenv("TZ", ":/etc/localtime", 0);
    tzset();
}

} // namespace platform
