#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Ceilings for a helper process that handles untrusted data.
struct ContainmentLimits {
    // Address space (Linux: RLIMIT_AS) or committed memory (Windows: job object).
    std::uint64_t memoryBytes = 1024ull * 1024 * 1024;
    // CPU time for one request: the helper re-arms it before each one (Linux: the soft
    // RLIMIT_CPU; Windows: the job's per-process time, fixed for its lifetime).
    int cpuSecondsPerRequest = 30;
};

// A child process whose standard input and output are a private channel to this process,
// started with the limits above. Reads and writes take an absolute deadline, so a child that
// hangs can never hold its caller longer than that.
//
// Thread safety: one thread talks to a process at a time; terminate() may be called from
// any thread (it only signals; the owner reaps the child in the destructor).
class ContainedProcess {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~ContainedProcess() = default;

    // False when the deadline passed or the channel broke (the child died).
    virtual bool writeAll(const void* data, std::size_t size, Clock::time_point deadline) = 0;
    virtual bool readExact(void* data, std::size_t size, Clock::time_point deadline) = 0;

    // Ends the child at once; later reads and writes fail.
    virtual void terminate() = 0;

    // How the child ended, for the logs ("sinal 9", "código 1", "em execução").
    virtual std::string exitDescription() = 0;

    // Starts `program` with `arguments`. Null with `error` set when it cannot be started.
    // Windows applies the limits through a job object; on Linux the helper applies them
    // itself before reading anything (see contained_worker.h).
    static std::unique_ptr<ContainedProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                                   const ContainmentLimits& limits, std::string& error);
};

} // namespace platform
