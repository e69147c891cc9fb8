#pragma once

// Process-wide settings for a long-running server, applied once at start-up before any
// thread exists.
namespace platform {

// Keeps freed request-sized buffers (label images, PNG bodies, encoded jobs: a few hundred
// KB to a few MB) in the heap instead of returning them to the kernel after each request.
// Otherwise every request maps fresh pages and pays a page fault per 4 KB touched, which
// costs more than the conversion itself.
void tuneAllocatorForServing();

// Makes local-time lookups (a timestamp on every log line) cheap. With no TZ in the
// environment the C library looks at the system zone file again on every conversion; here
// it reads it once. A change of the system zone is seen at the next start.
void settleLocalTimeZone();

} // namespace platform
