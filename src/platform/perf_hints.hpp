#pragma once
// Process-wide hints that models read to choose between evaluation paths.

#include <atomic>
#include <cstdint>

namespace kr::platform::perf_hints {

// Number of chains of the multi-chain MAMS run in progress, 0 when none. Written by the
// run on its calling thread, read by model evaluations with relaxed loads.
inline std::atomic<std::uint64_t> mams_chain_hint{0};

}  // namespace kr::platform::perf_hints
