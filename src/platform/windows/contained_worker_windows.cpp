/*
 * Runs the Windows side of a worker that talks over its standard streams. Memory and CPU limits
 * are left to an enclosing job object, so applyLimits only turns off the system's error dialogs,
 * and the budget and channel hooks do nothing. readInput and writeOutput move an exact byte count
 * in chunks of at most 1 MiB.
 */
#include "platform/contained_worker.h"

#include <windows.h>

namespace containedworker {

// The agent's job object holds the memory and CPU limits.
bool applyLimits(std::uint64_t)
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    return true;
}

void armCpuBudget(int) {}

void prepareChannel() {}

bool readInput(void* data, std::size_t size)
{
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        DWORD read = 0;
        const DWORD chunk = static_cast<DWORD>(size > (1u << 20) ? (1u << 20) : size);
        // A read of zero bytes means the input ended before size bytes arrived, which counts as
        // failure; short reads just loop.
        if (!ReadFile(in, at, chunk, &read, nullptr) || read == 0)
            return false;
        at += read;
        size -= read;
    }
    return true;
}

bool writeOutput(const void* data, std::size_t size)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(size > (1u << 20) ? (1u << 20) : size);
        if (!WriteFile(out, at, chunk, &written, nullptr) || written == 0)
            return false;
        at += written;
        size -= written;
    }
    return true;
}

} // namespace containedworker
