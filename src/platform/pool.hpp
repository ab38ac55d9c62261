#pragma once
// The process-wide worker pool. All parallel work of the library runs on one pool,
// built once per process: by set_threads, or else lazily by the first parallel call,
// sized from KORVALIS_NUM_THREADS or else the number of logical processors. Once
// built its size never changes. A parallel call from a thread outside the pool hands
// its tasks to the pool and blocks until all are done; a call from inside a task
// runs nested on the same pool.
//
// This header stays light: the pool itself (oneTBB) lives in pool.cpp.

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "platform/cancel.hpp"

namespace kr::platform {

// The pool's own environment setting: a positive decimal integer ("+8" and "8" alike).
// Anything else (unset, empty, 0, not a number, out of range) means the number of
// logical processors.
inline constexpr const char* kThreadsEnvVar = "KORVALIS_NUM_THREADS";

// Upper bound on the pool size; larger requests (set_threads or the environment) are
// lowered to it.
inline constexpr std::size_t kMaxThreads = 4096;

// Builds the pool with `threads` threads (at most kMaxThreads). 0 returns false at once
// and touches nothing; false also when the pool already exists (its size is kept) or
// could not be built; true when this call built it.
bool set_threads(std::uint64_t threads) noexcept;

// Number of threads of the pool; builds the pool (default size) when it does not exist.
std::size_t current_num_threads() noexcept;

// True while the calling thread runs a task of the pool (the thread that handed the tasks
// over included, since it works while it waits): work started there stays sequential.
bool in_pool_task() noexcept;

namespace detail {

// Runs call(ctx, i) once for every i in [0, n_tasks) on the pool (built on first use)
// and returns when all have finished. `call` must not throw. Should the pool be
// unavailable, the tasks run on the calling thread instead.
void run_indexed(std::size_t n_tasks, void (*call)(void* ctx, std::size_t index), void* ctx) noexcept;

// Thread count that `text` (the environment value) asks for, or 0 when it asks for
// none; capped at kMaxThreads.
std::size_t parse_thread_count(const char* text) noexcept;

template <class R>
struct TaskResult {
  using value_type = R;
  static constexpr bool is_result = false;
};
template <class T>
struct TaskResult<kr::Result<T>> {
  using value_type = T;
  static constexpr bool is_result = true;
};

inline kr::Error task_exception_error(std::size_t index, const char* what) {
  return kr::Error::computation("parallel task " + std::to_string(index) + " failed: " + what);
}

// Text of a task failure whose own message could not be built (memory exhausted). It is
// written into `buffer`, whose capacity was reserved before the tasks ran, so that it
// needs no allocation.
inline kr::Error task_out_of_memory_error(std::size_t index, std::string& buffer) noexcept {
  buffer.clear();
  buffer.append("parallel task ");
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, index);
  buffer.append(digits, static_cast<std::size_t>(end - digits));
  buffer.append(" failed: out of memory");
  return kr::Error::computation(std::move(buffer));
}

// The error of a task whose exception was kept in `caught`. The handler that caught it
// only kept the pointer: building a message there could throw again when the exception
// was an exhausted memory.
inline kr::Error task_exception_error(std::size_t index, const std::exception_ptr& caught,
                                      std::string& out_of_memory_buffer) noexcept {
  try {
    try {
      std::rethrow_exception(caught);
    } catch (const std::exception& e) {
      return task_exception_error(index, e.what());
    } catch (...) {
      return task_exception_error(index, "unknown exception");
    }
  } catch (...) {
    return task_out_of_memory_error(index, out_of_memory_buffer);
  }
}

}  // namespace detail

// Runs fn(0), ..., fn(n_tasks - 1) on the pool and returns their results in task order.
// fn(i) returns a T or a kr::Result<T>. Every task runs to its end whatever the others
// do (a task that starts after a cancel request fails with the cancelled error instead); when some fail, the error of the lowest failing index is returned. An exception
// escaping fn becomes a Computation error of that task. The tasks' results do not
// depend on the number of threads as long as fn(i) depends only on i.
template <class F>
auto parallel_map(std::size_t n_tasks, F&& fn)
    -> kr::Result<std::vector<typename detail::TaskResult<std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>>::value_type>> {
  using Traits = detail::TaskResult<std::remove_cvref_t<std::invoke_result_t<F&, std::size_t>>>;
  using T = typename Traits::value_type;
  static_assert(!std::is_void_v<T>, "parallel_map tasks must return a value");
  // A task's exception is kept as it was caught; its message is built after the join.
  using Slot = std::variant<std::monostate, T, kr::Error, std::exception_ptr>;

  std::vector<Slot> slots(n_tasks);
  // Room for the out-of-memory text, taken before any task can exhaust the memory.
  std::string out_of_memory_buffer;
  out_of_memory_buffer.reserve(64);
  // Tasks that a cancel request kept from starting leave their slot empty and say so here (an
  // error made for each of 10^6 such tasks was 10^6 allocations after the cancel).
  std::atomic<bool> skipped{false};
  struct Context {
    std::remove_reference_t<F>* fn;
    Slot* slots;
    std::atomic<bool>* skipped;
  } ctx{&fn, slots.data(), &skipped};

  detail::run_indexed(
      n_tasks,
      [](void* raw, std::size_t i) {
        auto& c = *static_cast<Context*>(raw);
        // Nothing in the handlers may allocate: the exception may be an exhausted memory.
        try {
          // After a cancel request the tasks not yet started end at once.
          if (kr::platform::cancel::cancelled()) {
            c.skipped->store(true, std::memory_order_relaxed);
            return;
          }
          if constexpr (Traits::is_result) {
            auto r = (*c.fn)(i);
            if (r) {
              c.slots[i].template emplace<1>(std::move(*r));
            } else {
              c.slots[i].template emplace<2>(std::move(r.error()));
            }
          } else {
            c.slots[i].template emplace<1>((*c.fn)(i));
          }
        } catch (...) {
          c.slots[i].template emplace<3>(std::current_exception());
        }
      },
      &ctx);

  for (std::size_t i = 0; i < n_tasks; ++i) {
    if (slots[i].index() == 2) return kr::fail(std::move(std::get<2>(slots[i])));
    if (slots[i].index() == 3) return kr::fail(detail::task_exception_error(i, std::get<3>(slots[i]), out_of_memory_buffer));
    if (slots[i].index() == 0) {
      if (skipped.load(std::memory_order_relaxed)) return kr::fail(kr::platform::cancel::cancelled_error());
      return kr::fail(detail::task_exception_error(i, "no result"));
    }
  }
  std::vector<T> out;
  out.reserve(n_tasks);
  for (auto& s : slots) out.push_back(std::move(std::get<1>(s)));
  return out;
}

}  // namespace kr::platform
