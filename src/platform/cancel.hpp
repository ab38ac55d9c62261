#pragma once
// Cancellation of long calls. One process-wide flag: the binding layer raises it when the
// user interrupts (Ctrl-C) a call that runs without the interpreter lock, and the work polls
// it between units of work (draws and trajectory doublings, toys, scan points, fit iterations,
// ODE steps) and ends with cancelled_error(). Polling is one relaxed atomic load.

#include <atomic>

#include "core/error.hpp"

namespace kr::platform::cancel {

namespace detail {
extern std::atomic<bool> g_requested;
// On a worker that background::run_cancellable left running: the flag its call set when it
// gave the worker up (nullptr on every other thread).
inline thread_local const std::atomic<bool>* t_abandoned = nullptr;
// On a calling thread that runs its call's work itself (no thread could be spared for it): the
// binding layer's look for a signal, which requests the cancel when one came (nullptr on every
// other thread).
struct InlineLook {
  bool (*look)(void* ctx) noexcept;
  void* ctx;
};
inline thread_local const InlineLook* t_inline_look = nullptr;
}  // namespace detail

// True once a cancel was requested and not yet cleared, on a worker whose call has given it up
// after a cancel (its work stops at its next poll instead of running to its end), and on a
// calling thread running its work itself once its look finds a signal.
inline bool cancelled() noexcept {
  if (detail::g_requested.load(std::memory_order_relaxed)) return true;
  const std::atomic<bool>* abandoned = detail::t_abandoned;
  if (abandoned != nullptr && abandoned->load(std::memory_order_relaxed)) return true;
  const detail::InlineLook* inline_look = detail::t_inline_look;
  return inline_look != nullptr && inline_look->look(inline_look->ctx);
}

// Asks every running long call to stop at its next poll.
void request() noexcept;

// Clears the request; the binding layer calls it once the interrupted work has ended.
void clear() noexcept;

// The error a cancelled unit of work returns.
kr::Error cancelled_error();

// True when `error` is the one cancelled_error() returns.
bool is_cancelled_error(const kr::Error& error) noexcept;

}  // namespace kr::platform::cancel
