#include "http/server_limits.h"

#include "settings/settings_store.h"

#include <QString>

#include <sys/resource.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace {

// A positive integer setting, or nothing when absent, of another type or out of range.
std::optional<qint64> positiveSetting(const SettingsStore& store, const char* key)
{
    const std::optional<qint64> value = store.getInt(QString::fromLatin1(key));
    if (!value || *value <= 0)
        return std::nullopt;
    return value;
}

int clampToInt(qint64 value)
{
    return static_cast<int>(std::min<qint64>(value, std::numeric_limits<int>::max()));
}

} // namespace

int ServerLimits::descriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024 * 1024;
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, std::numeric_limits<int>::max()));
}

// Open connections allowed without the setting. Local pages, programs and the cluster's peers
// need a few dozen at most (an idle one gives way to a newcomer at the bound), and every
// connection costs a descriptor and its buffers: a flood must not make the agent hold a
// thousand of them because the descriptor limit would allow it. Room is left for a couple of
// hundred clients that trickle their requests until they are cut off, so that they do not
// lock out everyone else meanwhile. A low descriptor limit lowers it further, keeping a
// quarter of the descriptors (at least 64) for everything else the agent opens.
constexpr int kDefaultConnectionCap = 256;

int ServerLimits::defaultMaxConnections(int descriptorLimit)
{
    const int reserve = std::max(64, descriptorLimit / 4);
    return std::min(kDefaultConnectionCap, std::max(16, descriptorLimit - reserve));
}

ServerLimits ServerLimits::fromSettings()
{
    ServerLimits limits;
    limits.maxConnections = defaultMaxConnections(descriptorLimit());
    SettingsStore& store = SettingsStore::instance();
    if (!store.isOpen())
        return limits;
    if (const auto mb = positiveSetting(store, "api_conversion_memory_mb"))
        limits.conversionMemoryBytes = std::min<qint64>(*mb, 1024 * 1024) * 1024 * 1024;
    if (const auto v = positiveSetting(store, "api_conversion_wait_ms"))
        limits.conversionWaitMs = clampToInt(*v);
    if (const auto v = positiveSetting(store, "api_max_stream_clients"))
        limits.maxStreamClients = clampToInt(*v);
    if (const auto v = positiveSetting(store, "api_max_connections")) {
        // Never up to the descriptor limit itself: the agent needs descriptors for its files,
        // printer sockets and threads whatever the clients do.
        limits.maxConnections = std::min(clampToInt(*v), std::max(16, descriptorLimit() - 32));
    }
    if (const auto v = positiveSetting(store, "api_min_body_bytes_per_second"))
        limits.minBodyBytesPerSecond = clampToInt(*v);
    if (const auto v = positiveSetting(store, "api_body_grace_ms"))
        limits.bodyGraceMs = clampToInt(*v);
    if (const auto v = positiveSetting(store, "api_max_batch_pages"))
        limits.maxBatchPages = clampToInt(*v);
    if (const auto v = positiveSetting(store, "print_queue_max_jobs"))
        limits.maxQueuedPrintJobs = clampToInt(*v);
    if (const auto v = positiveSetting(store, "print_max_pending_requests"))
        limits.maxPendingPrints = clampToInt(*v);
    return limits;
}
