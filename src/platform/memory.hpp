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

}  // namespace kr::platform
