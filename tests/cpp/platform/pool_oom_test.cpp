// Tasks of the pool that run out of memory. The starved threads' allocations fail, so that
// a handler which allocates throws again, as it would once the memory is truly exhausted.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "platform/pool.hpp"
#include "support/allocation_hooks.hpp"

namespace {

namespace pf = kr::platform;
namespace alloc = kr::test::allocation;

// Runs tasks of which the first one to start on a worker thread (not the caller) starves
// its thread and throws bad_alloc; the others return their index. With `starve_caller`
// the calling thread is starved too while the map builds its result. Returns the map's
// result and the index of the task that threw (n when none ran on a worker).
struct OomRun {
  kr::Result<std::vector<std::size_t>> result;
  std::size_t thrower;
};

OomRun run_with_a_starved_worker(bool starve_caller) {
  constexpr std::size_t n = 256;
  const auto caller = std::this_thread::get_id();
  std::atomic<std::size_t> thrower{n};
  auto r = pf::parallel_map(n, [&](std::size_t i) -> std::size_t {
    const auto self = std::this_thread::get_id();
    if (self != caller) {
      std::size_t none = n;
      if (thrower.compare_exchange_strong(none, i)) {
        alloc::starve(0, self);
        if (starve_caller) alloc::starve(1, caller);
        throw std::bad_alloc();
      }
    }
    // Long enough that the workers take part.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return i;
  });
  alloc::feed_all();
  return {std::move(r), thrower.load()};
}

TEST(WorkerPoolOutOfMemory, ATaskThatRunsOutOfMemoryFailsTheMapWithoutAborting) {
  if (pf::current_num_threads() < 2) GTEST_SKIP() << "needs a worker besides the caller";
  // The worker stays starved after its handler ran: the message is built on the caller.
  auto [r, thrower] = run_with_a_starved_worker(false);
  ASSERT_LT(thrower, 256u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kr::ErrorKind::Computation);
  EXPECT_EQ(r.error().message(), "parallel task " + std::to_string(thrower) + " failed: std::bad_alloc");

  // No memory left on the caller either: the text falls back to one that needs none.
  auto [r2, thrower2] = run_with_a_starved_worker(true);
  ASSERT_LT(thrower2, 256u);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().kind(), kr::ErrorKind::Computation);
  EXPECT_EQ(r2.error().message(), "parallel task " + std::to_string(thrower2) + " failed: out of memory");

  // The pool works on afterwards.
  auto ok = pf::parallel_map(8, [](std::size_t i) { return i; });
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 8u);
}

}  // namespace
