// ============================================================================
// SWITCH-OVER POINT. Until the process-wide pool (src/platform/pool.hpp) and the
// evaluation mode (src/compute) land, this file keeps the two settings itself:
//   - the pool is only recorded (no threads are started here);
//   - the evaluation mode is a relaxed atomic byte, 0 = fast, 1 = parity.
// When they land, replace each body below with the one call into kr_platform /
// kr_compute; nothing else in bindings/ needs to change.
// ============================================================================
#include "settings_backend.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace kr::py::backend {

namespace {

std::mutex pool_mutex;
std::size_t pool_size = 0;  // guarded by pool_mutex; 0 = not built

std::atomic<std::uint8_t> eval_mode{0};

}  // namespace

bool build_pool(std::size_t threads) noexcept {
  if (threads == 0) return false;
  std::lock_guard<std::mutex> lock(pool_mutex);
  if (pool_size != 0) return false;
  pool_size = threads;
  return true;
}

std::size_t pool_threads() noexcept {
  std::lock_guard<std::mutex> lock(pool_mutex);
  return pool_size;
}

bool eval_mode_is_parity() noexcept { return eval_mode.load(std::memory_order_relaxed) == 1; }

void set_eval_mode_parity(bool parity) noexcept {
  eval_mode.store(parity ? 1 : 0, std::memory_order_relaxed);
}

}  // namespace kr::py::backend
