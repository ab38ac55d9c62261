#pragma once
// The process-wide evaluation mode: 0 = "fast" (the value at load), 1 = "parity".
// It decides which Poisson sum the prepared binned evaluation uses (plain or
// compensated) and whether the Python profile scan runs its robust restarts.
// Read and written with relaxed ordering; a change takes effect at the next
// evaluation that reads it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kr::compute {

enum class EvalMode : std::uint8_t { Fast = 0, Parity = 1 };

inline std::atomic<std::uint8_t> EVAL_MODE{0};

inline EvalMode eval_mode() noexcept {
  return EVAL_MODE.load(std::memory_order_relaxed) == 1 ? EvalMode::Parity : EvalMode::Fast;
}
inline void set_eval_mode(EvalMode mode) noexcept {
  EVAL_MODE.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
}
inline bool is_parity_mode() noexcept { return eval_mode() == EvalMode::Parity; }

// "fast" or "parity", matched exactly (no case folding, no trimming).
inline std::optional<EvalMode> eval_mode_from_name(std::string_view name) noexcept {
  if (name == "fast") return EvalMode::Fast;
  if (name == "parity") return EvalMode::Parity;
  return std::nullopt;
}
inline std::string_view eval_mode_name(EvalMode mode) noexcept {
  return mode == EvalMode::Parity ? "parity" : "fast";
}

}  // namespace kr::compute
