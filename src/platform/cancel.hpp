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
}  // namespace detail

// True once a cancel was requested and not yet cleared.
inline bool cancelled() noexcept { return detail::g_requested.load(std::memory_order_relaxed); }

// Asks every running long call to stop at its next poll.
void request() noexcept;

// Clears the request; the binding layer calls it once the interrupted work has ended.
void clear() noexcept;

// The error a cancelled unit of work returns.
kr::Error cancelled_error();

// True when `error` is the one cancelled_error() returns.
bool is_cancelled_error(const kr::Error& error) noexcept;

}  // namespace kr::platform::cancel
