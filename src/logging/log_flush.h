#pragma once

// The daily logs write through a buffer (one system call per many lines) yet reach their
// files promptly: the first line buffered after a flush arms one short timer on the
// application's thread, which flushes every log, so a person following a file sees each
// line within kDelayMs and a crash loses at most that much. Everything is flushed again
// when the application object goes away.
namespace logflush {

inline constexpr int kDelayMs = 500;

// A line was appended to a log without being flushed. Safe on any thread, cheap when the
// timer is already armed. Without a QCoreApplication the lines wait for the buffer to fill,
// an explicit flush, or the end of the process.
void lineBuffered();

// Flushes the application, error, event and resource logs now.
void flushAll();

} // namespace logflush
