#pragma once
// The machine's physical memory, the bound on what one call may hope to allocate.

#include <cstdint>

namespace kr::platform {

// Bytes of physical memory; the largest 64-bit value when the system does not say.
std::uint64_t physical_memory_bytes() noexcept;

// Bytes the system can give without swapping (MemAvailable of /proc/meminfo; the physical
// memory when the system does not say), at most what an address-space limit of the process
// leaves beyond what it has mapped. Values a cancelled call left to background::release are
// freed first (and waited for), so they are neither counted nor held beside the caller's work.
std::uint64_t available_memory_bytes() noexcept;

// Gives what the allocator holds free, in the arena of every thread, back to the system. A
// thread's arena keeps the pages of large temporaries it freed (the allocator raises its
// thresholds after the first such free), so runs side by side on the pool's threads, each
// with temporaries of the model's size, leave the process resident at their sum long after;
// called where such a batch of runs ends. Nothing is given back where the arenas hold little
// free (a batch of small runs pays no system calls), nor where the C library has no such call.
void release_free_memory() noexcept;

}  // namespace kr::platform
