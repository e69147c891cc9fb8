#pragma once

#include <QtGlobal>

// Bounds that keep the agent answering when clients misbehave or flood it: how many
// connections and status-stream clients it holds, how slowly a body may arrive, how much
// pixel memory the conversions in flight may take together, how many pages a batch may
// carry and how many print jobs may wait. Read from the settings store when a server
// starts; a key that is not set (or not a positive integer) keeps the default.
struct ServerLimits {
    // "api_conversion_memory_mb": decoded and resampled pixels of all conversions in flight.
    qint64 conversionMemoryBytes = 512LL * 1024 * 1024;
    // "api_conversion_wait_ms": how long a conversion may wait for memory before a 503.
    int conversionWaitMs = 5000;
    // "api_max_stream_clients": open status-stream clients per server.
    int maxStreamClients = 64;
    // "api_max_connections": open connections of the whole process. Without the setting:
    // `defaultMaxConnections` of the descriptor limit.
    int maxConnections = 0;
    // "api_min_body_bytes_per_second" and "api_body_grace_ms": once the grace period has
    // passed, a request body must have arrived at this average rate or the request ends
    // with 408.
    int minBodyBytesPerSecond = 1024;
    int bodyGraceMs = 10000;
    // "api_max_batch_pages": images one batch request may carry.
    int maxBatchPages = 1000;
    // "print_queue_max_jobs": jobs waiting in the leader's print queue (about 200 ms each).
    int maxQueuedPrintJobs = 2000;
    // "print_max_pending_requests": single print requests converting or printing at once.
    int maxPendingPrints = 64;

    static ServerLimits fromSettings();

    // The process's soft limit of open descriptors (RLIMIT_NOFILE).
    static int descriptorLimit();
    // Connections allowed under `descriptorLimit` without the setting: 256, or fewer so as to
    // keep a quarter of the descriptors (at least 64) for everything else the agent opens.
    static int defaultMaxConnections(int descriptorLimit);
};
