#pragma once
// Long calls run without the interpreter lock and stay interruptible. The work runs on a
// helper thread; the calling thread waits in slices of kInterruptPollMs, taking the lock back
// briefly after each slice to run the interpreter's signal handlers. When a handler raises
// (Ctrl-C gives KeyboardInterrupt) the process-wide cancel flag is set, the work ends at its
// next poll, its result is dropped, and the handler's exception is raised here. No thread is
// left running: the helper is always joined before this returns or raises.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace kr::py {

inline constexpr int kInterruptPollMs = 100;

namespace detail {
// Runs call(ctx) as described above; rethrows a C++ exception that escaped it.
void run_released(void (*call)(void* ctx), void* ctx);
// Helper threads running at this moment (for tests).
int live_helper_threads() noexcept;
}  // namespace detail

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

}  // namespace kr::py
