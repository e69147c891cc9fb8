#pragma once

#include <cstddef>
#include <cstdint>

// The helper's side of platform/contained_process.h: limits it puts on itself before it
// reads any untrusted data, and its channel to the agent (standard input and output).
namespace containedworker {

// Memory ceiling (address space on Linux) that cannot be raised again, and no core files.
// Windows: nothing to do, the agent's job object holds the limits. False when refused.
bool applyLimits(std::uint64_t memoryBytes);

// At most `seconds` more CPU time from now; past it the system ends the process. Re-armed
// before every request so that a long-lived helper is not charged for earlier work.
void armCpuBudget(int seconds);

// Standard input and output as a binary channel. readInput is false at end of input (the
// agent went away) or on an error; writeOutput false when the agent is gone.
void prepareChannel();
bool readInput(void* data, std::size_t size);
bool writeOutput(const void* data, std::size_t size);

} // namespace containedworker
