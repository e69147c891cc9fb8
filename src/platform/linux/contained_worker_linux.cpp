/*
 * Puts the Linux limits on the helper itself and moves raw bytes over its standard input and
 * output. applyLimits is meant to run before any untrusted data is read, armCpuBudget before each
 * request, and prepareChannel before the first write, so that a vanished agent shows up as a
 * failed writeOutput.
 */
#include "platform/contained_worker.h"

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

namespace containedworker {

bool applyLimits(std::uint64_t memoryBytes)
{
    const rlimit memory{static_cast<rlim_t>(memoryBytes), static_cast<rlim_t>(memoryBytes)};
    const rlimit noCore{0, 0};
    return ::setrlimit(RLIMIT_AS, &memory) == 0 && ::setrlimit(RLIMIT_CORE, &noCore) == 0;
}

void armCpuBudget(int seconds)
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User plus system seconds used so far, plus one for the truncated fractions. Example: 12 s
    // used and seconds = 30 give a soft limit of 43; zero or negative seconds count as 1, and the
    // result never exceeds the hard limit.
    const rlim_t used = static_cast<rlim_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1);
    rlimit cpu{};
    ::getrlimit(RLIMIT_CPU, &cpu);
    cpu.rlim_cur = used + static_cast<rlim_t>(seconds > 0 ? seconds : 1);
    if (cpu.rlim_max != RLIM_INFINITY && cpu.rlim_cur > cpu.rlim_max)
        cpu.rlim_cur = cpu.rlim_max;
    ::setrlimit(RLIMIT_CPU, &cpu);
}

void prepareChannel()
{
    // The agent closing the channel must end a write with an error, not the process with
    // a signal it would not explain.
    std::signal(SIGPIPE, SIG_IGN);
}

bool readInput(void* data, std::size_t size)
{
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        // A read may return fewer bytes than asked; 0 (end of input) or any error other than EINTR
        // ends with false.
        const ssize_t n = ::read(STDIN_FILENO, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeOutput(const void* data, std::size_t size)
{
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, at, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace containedworker
