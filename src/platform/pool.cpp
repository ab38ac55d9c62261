#include "platform/pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

namespace kr::platform {
namespace {

struct Pool {
  std::size_t threads = 1;
  // Lets the arena use `threads` threads even above the processor count.
  std::unique_ptr<oneapi::tbb::global_control> control;
  // One slot is kept for the calling thread, which works while it waits.
  std::unique_ptr<oneapi::tbb::task_arena> arena;
};

std::mutex g_build_mutex;
// Built once and never destroyed: worker threads may still be parked at exit.
std::atomic<Pool*> g_pool{nullptr};

thread_local bool t_in_task = false;

// Sets the in-task flag for the length of one task, restoring the previous value.
struct TaskMark {
  bool previous = t_in_task;
  TaskMark() { t_in_task = true; }
  ~TaskMark() { t_in_task = previous; }
  TaskMark(const TaskMark&) = delete;
  TaskMark& operator=(const TaskMark&) = delete;
};

// Caller holds g_build_mutex and has checked that no pool exists. Throws when oneTBB
// cannot build it.
Pool* build_locked(std::size_t threads) {
  auto pool = std::make_unique<Pool>();
  pool->threads = threads;
  pool->control = std::make_unique<oneapi::tbb::global_control>(
      oneapi::tbb::global_control::max_allowed_parallelism, threads);
  pool->arena = std::make_unique<oneapi::tbb::task_arena>(static_cast<int>(threads), 1);
  pool->arena->initialize();
  Pool* p = pool.release();
  g_pool.store(p, std::memory_order_release);
  return p;
}

std::size_t default_threads() noexcept {
  if (std::size_t n = detail::parse_thread_count(std::getenv(kThreadsEnvVar))) return n;
  const int cpus = oneapi::tbb::info::default_concurrency();
  return std::clamp<std::size_t>(cpus > 0 ? static_cast<std::size_t>(cpus) : 1, 1, kMaxThreads);
}

Pool* ensure_pool() noexcept {
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return p;
  std::lock_guard lock(g_build_mutex);
  if (Pool* p = g_pool.load(std::memory_order_acquire)) return p;
  try {
    return build_locked(default_threads());
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

bool set_threads(std::uint64_t threads) noexcept {
  if (threads == 0) return false;
  std::lock_guard lock(g_build_mutex);
  if (g_pool.load(std::memory_order_acquire)) return false;
  try {
    build_locked(static_cast<std::size_t>(std::min<std::uint64_t>(threads, kMaxThreads)));
    return true;
  } catch (...) {
    return false;
  }
}

bool in_pool_task() noexcept { return t_in_task; }

std::size_t current_num_threads() noexcept {
  Pool* p = ensure_pool();
  return p ? p->threads : 1;
}

namespace detail {

std::size_t parse_thread_count(const char* text) noexcept {
  if (text == nullptr) return 0;
  const char* s = text;
  if (*s == '+') ++s;
  if (*s == '\0') return 0;
  std::size_t value = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return 0;
    const std::size_t digit = static_cast<std::size_t>(*s - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return 0;  // overflow
    value = value * 10 + digit;
  }
  return std::min(value, kMaxThreads);
}

void run_indexed(std::size_t n_tasks, void (*call)(void* ctx, std::size_t index), void* ctx) noexcept {
  Pool* pool = ensure_pool();  // any parallel call builds the pool, even an empty one
  if (n_tasks == 0) return;
  // Marks what ran, so that whatever the pool could not run is finished here.
  std::unique_ptr<std::atomic<bool>[]> done;
  try {
    done.reset(new std::atomic<bool>[n_tasks]);
  } catch (...) {
    pool = nullptr;
  }
  if (pool != nullptr && n_tasks > 1) {
    for (std::size_t i = 0; i < n_tasks; ++i) done[i].store(false, std::memory_order_relaxed);
    try {
      pool->arena->execute([&] {
        oneapi::tbb::this_task_arena::isolate([&] {
          oneapi::tbb::parallel_for(
              oneapi::tbb::blocked_range<std::size_t>(0, n_tasks, 1),
              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                const TaskMark mark;
                for (std::size_t i = r.begin(); i != r.end(); ++i) {
                  call(ctx, i);
                  done[i].store(true, std::memory_order_release);
                }
              },
              oneapi::tbb::simple_partitioner());
        });
      });
    } catch (...) {
      // Fall through: the tasks that did not run are run below.
    }
    for (std::size_t i = 0; i < n_tasks; ++i) {
      if (!done[i].load(std::memory_order_acquire)) call(ctx, i);
    }
    return;
  }
  // One task, or no pool: run on the calling thread.
  for (std::size_t i = 0; i < n_tasks; ++i) call(ctx, i);
}

}  // namespace detail
}  // namespace kr::platform
