#pragma once
// Long calls run without the interpreter lock and stay interruptible. The work runs on a
// helper thread; the calling thread waits in slices of kInterruptPollMs, taking the lock back
// briefly after each slice to run the interpreter's signal handlers. When a handler raises
// (Ctrl-C gives KeyboardInterrupt) the process-wide cancel flag is set, the work ends at its
// next poll, its result is dropped, and the handler's exception is raised here. No thread is
// left running: the helper is always joined before this returns or raises. When the system
// refuses a new thread, the work runs on one helper made at the first long call and kept for
// that, and stays interruptible.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/background.hpp"

namespace kr::py {

inline constexpr int kInterruptPollMs = 100;

namespace detail {
// Runs call(ctx) as described above; rethrows a C++ exception that escaped it.
void run_released(void (*call)(void* ctx), void* ctx);
// Helper threads running at this moment (for tests).
int live_helper_threads() noexcept;
// Raises KeyboardInterrupt: the work was cancelled while no signal was pending here.
[[noreturn]] void raise_cancelled();

// The phases of a long call. Test builds can raise SIGINT themselves at the start of a
// chosen phase of one call: when the call is entered (set-up), when its work starts
// (run_released, or mark_phase for work done under the lock), or when that work has ended
// and the result is built.
enum class CallPhase : int { none = 0, set_up = 1, work = 2, result = 3 };
#ifdef KR_PY_TEST_HOOKS
void phase_started(CallPhase phase) noexcept;
// The next call of the function object `fn` raises SIGINT at the start of `phase`.
void arm_sigint(const void* fn, CallPhase phase) noexcept;
// When the armed signal was raised (seconds of the monotonic clock), or -1 before that.
double sigint_raised_at() noexcept;
// The /proc stat texts ("total" for the process, then thread ids) read as it was raised;
// empty where the system has no /proc.
std::vector<std::pair<std::string, std::string>> sigint_raised_cpu();
// The work of the next long call that runs `seconds` or longer gets SIGINT at that moment,
// raised by the waiting thread itself, so that the cancel falls at any point of the work
// (a signal from outside is seen at the next slice of kInterruptPollMs).
void arm_sigint_after(double seconds) noexcept;
// The next `count` threads that calls ask for (their helpers, the workers and passes of
// platform::background::start_thread) cannot be made, as under memory pressure.
void refuse_helper_threads(int count) noexcept;
// Entry and exit of every call of a module function (the entry point that names faults).
void call_entered(const void* fn) noexcept;
void call_left(const void* fn) noexcept;
#endif
}  // namespace detail

// Marks the start of the work or of the result building of a call whose work runs under the
// lock (calling Python); run_interruptible marks its own. Nothing outside test builds.
inline void mark_phase([[maybe_unused]] detail::CallPhase phase) noexcept {
#ifdef KR_PY_TEST_HOOKS
  detail::phase_started(phase);
#endif
}

// While a large result is built under the lock: every `every`-th item (a power of two; i =
// every, 2 every, ...) runs the interpreter's signal handlers and raises what they raise
// (KeyboardInterrupt).
void check_signals_every(std::uint64_t i, std::uint64_t every = 65536);

// Runs work() with the interpreter lock released and returns its value; raises the pending
// KeyboardInterrupt (as nanobind::python_error) when the user interrupted it. work() must not
// touch Python objects.
template <class F>
auto run_interruptible(F&& work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    detail::run_released([](void* c) { (*static_cast<std::remove_reference_t<F>*>(c))(); }, &work);
  } else {
    std::optional<R> out;
    auto body = [&] { out.emplace(work()); };
    detail::run_released([](void* c) { (*static_cast<decltype(body)*>(c))(); }, &body);
    return R(std::move(*out));
  }
}

// Runs fn() without the interpreter lock on a worker of its own that a cancel leaves behind,
// for work whose time grows with its input but that cannot look for a cancel as it goes (a
// document read, built or written in one piece). fn must own what it reads (capture by
// value). Returns fn()'s value; raises KeyboardInterrupt when the user interrupted it.
template <class F>
auto run_detached(F fn) {
  auto out = run_interruptible([&] { return kr::platform::background::run_cancellable(std::move(fn)); });
  // Only a cancel fails here, and a cancel of this call raises above.
  if (!out) detail::raise_cancelled();
  return std::move(*out);
}

}  // namespace kr::py
