#pragma once
// The process-wide settings that the settings functions of korvalis._core reach: the
// worker pool of kr_platform and the evaluation mode of kr_compute. The binding layer
// calls only these; settings_backend.cpp is the one place that maps them onto the
// libraries.

#include <cstddef>

namespace kr::py::backend {

// Build the process-wide worker pool with exactly `threads` workers (threads > 0) and wait
// until they have started. False when the pool already exists (from an earlier call or
// from parallel work) or cannot be built; never throws.
bool build_pool(std::size_t threads) noexcept;

// Worker count of the process-wide pool, 0 while it has not been built.
std::size_t pool_threads() noexcept;

// The evaluation mode: false is "fast" (the value at load), true is "parity".
bool eval_mode_is_parity() noexcept;
void set_eval_mode_parity(bool parity) noexcept;

}  // namespace kr::py::backend
