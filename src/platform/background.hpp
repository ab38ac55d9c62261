#pragma once
// Work that may outlive the call that started it, so that a cancel request is answered at
// once: a long step that cannot poll runs on a worker thread of its own that a cancel leaves
// behind, and a large result dropped on a cancel is freed on a thread of its own. Either
// thread owns everything it touches; no caller waits for it.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "platform/cancel.hpp"

namespace kr::platform::background {

// How long a large value dropped on a cancel waits before it is freed.
inline constexpr std::chrono::milliseconds kAfterCancel{300};

namespace detail {
// Threads that start_thread refuses before it makes one again (set by tests only).
inline std::atomic<int> g_refused_threads{0};

// The values handed to release() and not yet freed. A call that sizes its work by the memory
// available first has them freed (settle()): held on, they were counted against it, and a call
// made again at once after a Ctrl-C built its result beside the old one.
struct Releases {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t pending = 0;
  std::uint64_t hurried = 0;  // raised by settle(): a release waiting out its delay frees at once
};
// Never destroyed: a release's thread may outlive the module's static objects.
inline Releases& releases() {
  static Releases* const queue = new Releases;
  return *queue;
}
}  // namespace detail

// The next `count` threads asked of start_thread are refused, as under memory pressure: tests
// take the paths of work that finds no thread to spare.
inline void refuse_threads(int count) noexcept { detail::g_refused_threads.store(count); }

// A thread running body(). Throws std::system_error when the system (or refuse_threads)
// refuses it, std::bad_alloc when its state cannot be allocated; body is then not run.
template <class F>
std::thread start_thread(F&& body) {
  for (int left = detail::g_refused_threads.load(); left > 0;) {
    if (detail::g_refused_threads.compare_exchange_weak(left, left - 1))
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  return std::thread(std::forward<F>(body));
}

// Destroys `value` on a thread of its own (on this one when no thread can be started),
// `after` from now: freeing gigabytes slows the process's other threads while it runs (the
// kernel's page tables), which a cancelled call lets answer first.
// A call that needs memory (settle()) has the value freed at once, and waits for it.
template <class T>
void release(T&& value, std::chrono::milliseconds after = std::chrono::milliseconds(0)) {
  using V = std::remove_cvref_t<T>;
  auto owned = std::make_unique<V>(std::forward<T>(value));
  detail::Releases& queue = detail::releases();
  std::uint64_t seen = 0;  // a settle() after this hurries the value
  {
    const std::lock_guard<std::mutex> lock(queue.mutex);
    ++queue.pending;
    seen = queue.hurried;
  }
  auto freed = [&queue] {
    const std::lock_guard<std::mutex> lock(queue.mutex);
    --queue.pending;
    queue.changed.notify_all();
  };
  // Called from destructors: nothing may escape.
  try {
    start_thread([held = std::move(owned), after, seen, freed, &queue]() mutable {
      if (after.count() > 0) {
        std::unique_lock<std::mutex> lock(queue.mutex);
        queue.changed.wait_for(lock, after, [&] { return queue.hurried != seen; });
      }
      held.reset();
      freed();
    }).detach();
  } catch (const std::system_error&) {
    // The thread was not started: the lambda, and `owned` with it, is freed here.
    freed();
  } catch (const std::bad_alloc&) {
    freed();
  }
}

// Frees every value handed to release() and not yet freed, and waits until they are: called
// where a call sizes its work by the memory available (available_memory_bytes), so that what a
// cancelled call left behind is neither counted against the next call nor held beside it.
inline void settle() noexcept {
  detail::Releases& queue = detail::releases();
  std::unique_lock<std::mutex> lock(queue.mutex);
  if (queue.pending == 0) return;
  ++queue.hurried;
  queue.changed.notify_all();
  queue.changed.wait(lock, [&] { return queue.pending == 0; });
}

// Left by an exception (Ctrl-C on the way), the scope hands `value` (millions of rows read in,
// say) to release() instead of freeing it on the way to the caller's answer. Declare it after
// the value.
template <class T>
class ReleaseOnUnwind {
 public:
  explicit ReleaseOnUnwind(T& value) : value_(value) {}
  ~ReleaseOnUnwind() {
    if (std::uncaught_exceptions() > unwinding_) release(std::move(value_), kAfterCancel);
  }
  ReleaseOnUnwind(const ReleaseOnUnwind&) = delete;
  ReleaseOnUnwind& operator=(const ReleaseOnUnwind&) = delete;

 private:
  T& value_;
  int unwinding_ = std::uncaught_exceptions();
};

// Runs fn() on a worker thread while this thread polls the cancel flag every `poll`; returns
// fn()'s value, or cancelled_error() as soon as a cancel is requested (the worker then ends
// alone, its polls of the cancel flag answering true, and its value is dropped). fn must own
// what it reads: capture by value. When no thread can be started, fn() runs here and returns
// its value; its polls then see the cancel of the call that runs it, and a step that does not
// poll runs to its end.
template <class F>
auto run_cancellable(F fn, std::chrono::milliseconds poll = std::chrono::milliseconds(5))
    -> kr::Result<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  struct State {
    explicit State(F f) : fn(std::move(f)) {}
    F fn;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::optional<R> value;
    std::exception_ptr error;
    std::atomic<bool> abandoned{false};  // the call gave the worker up; its polls see a cancel
  };
  if (cancel::cancelled()) return fail(cancel::cancelled_error());
  auto state = std::make_shared<State>(std::move(fn));
  try {
    start_thread([state] {
      cancel::detail::t_abandoned = &state->abandoned;
      try {
        state->value.emplace(state->fn());
      } catch (...) {
        state->error = std::current_exception();
      }
      cancel::detail::t_abandoned = nullptr;
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return state->fn();
  } catch (const std::bad_alloc&) {
    return state->fn();
  }
  std::unique_lock<std::mutex> lock(state->mutex);
  while (!state->done_cv.wait_for(lock, poll, [&] { return state->done; })) {
    if (cancel::cancelled()) {
      state->abandoned.store(true, std::memory_order_relaxed);
      return fail(cancel::cancelled_error());
    }
  }
  if (state->error) std::rethrow_exception(state->error);
  return std::move(*state->value);
}

}  // namespace kr::platform::background
