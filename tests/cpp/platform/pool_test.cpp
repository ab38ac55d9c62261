/*
 * Checks the worker pool behind parallel_map, along with its size setter and the parser of its
 * environment value. Expected results come from serial_walks, which runs the same tasks on one
 * thread without the pool. The tests on WorkerPool run in the test process and share whatever pool
 * it has. The WorkerPoolLifecycle tests need a process with no pool yet, so their bodies run in
 * child processes that gather failures as text and report them through finish.
 */
#include "platform/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"

namespace {

namespace pf = kr::platform;

// A task whose result depends on its index only: a short random walk of its own stream.
double walk(std::size_t i) {
  // Each task seeds its own generator, task 3 with 45 for instance, so no state is shared and the
  // thread that runs it cannot change the sum.
  auto rng = pf::ChaCha12Rng::seed_from_u64(42 + i);
  double x = 0.0;
  for (int k = 0; k < 200; ++k) x += pf::standard_normal(rng);
  return x;
}

std::vector<double> serial_walks(std::size_t n) {
  std::vector<double> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(walk(i));
  return v;
}

TEST(WorkerPool, ResultsComeBackInTaskOrderAndMatchASerialRun) {
  for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) {
    auto r = pf::parallel_map(n, [](std::size_t i) { return walk(i); });
    ASSERT_TRUE(r.has_value()) << n;
    // Exact equality of doubles holds here because each walk adds the same draws in the same order
    // on both sides; only the placing of results by task index is left to the pool.
    EXPECT_EQ(*r, serial_walks(n)) << n;
  }
  EXPECT_GE(pf::current_num_threads(), 1u);
}

TEST(WorkerPool, AFailingTaskCancelsNothingAndTheFirstErrorInTaskOrderWins) {
  constexpr std::size_t n = 200;
  // Tasks on different threads write here, hence atomics. They cannot be moved, so the vector gets
  // its full size at construction.
  std::vector<std::atomic<int>> ran(n);
  auto r = pf::parallel_map(n, [&](std::size_t i) -> kr::Result<int> {
    ran[i].fetch_add(1);
    // Tasks 37, 90 and 150 all fail, and 37 must win whichever finishes first. Task 150 differs
    // from it in kind as well as in message.
    if (i == 150) return kr::fail(kr::Error::validation("task 150"));
    if (i == 37) return kr::fail(kr::Error::computation("task 37"));
    if (i == 90) throw std::runtime_error("boom");
    return static_cast<int>(i);
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kr::ErrorKind::Computation);
  EXPECT_EQ(r.error().message(), "task 37");
  // A count of exactly 1 shows that no task was skipped after a failure and none ran twice.
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(ran[i].load(), 1) << "task " << i;
}

TEST(WorkerPool, ExceptionsBecomeErrorsOfTheirTask) {
  auto r = pf::parallel_map(10, [](std::size_t i) -> int {
    if (i == 4) throw std::runtime_error("bad input");
    if (i == 6) throw 17;
    return 0;
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), kr::ErrorKind::Computation);
  // A thrown exception gets a prefix with its task index, whereas an error returned by a task,
  // such as "task 37" above, keeps its message unchanged.
  EXPECT_EQ(r.error().message(), "parallel task 4 failed: bad input");

  // Needs a map of its own: above, the error of task 4 hides that of task 6. An int carries no
  // what() text, so a fixed one stands in.
  auto only_unknown = pf::parallel_map(3, [](std::size_t i) -> int {
    if (i == 2) throw 17;
    return 0;
  });
  ASSERT_FALSE(only_unknown.has_value());
  EXPECT_EQ(only_unknown.error().message(), "parallel task 2 failed: unknown exception");
}

TEST(WorkerPool, MoveOnlyResultsAndNestedCalls) {
  auto r = pf::parallel_map(16, [](std::size_t i) -> kr::Result<std::unique_ptr<std::vector<double>>> {
    // A task may itself fan out on the same pool.
    auto inner = pf::parallel_map(8, [i](std::size_t j) { return walk(i * 8 + j); });
    if (!inner) return kr::fail(inner.error());
    return std::make_unique<std::vector<double>>(std::move(*inner));
  });
  ASSERT_TRUE(r.has_value());
  // Inner task j of outer task i is walk i * 8 + j, so 16 x 8 tasks cover walks 0 to 127 once
  // each; i = 2, j = 3 is walk 19.
  const auto flat = serial_walks(128);
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_EQ(r->at(i)->size(), 8u);
    for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ((*r->at(i))[j], flat[i * 8 + j]);
  }
}

TEST(WorkerPool, ConcurrentCallersFromOutsideThePool) {
  std::vector<std::thread> callers;
  // Ints rather than bools: vector<bool> packs its elements into shared words, and callers writing
  // neighbouring flags would race.
  std::vector<int> ok(4, 0);
  const auto expected = serial_walks(300);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the other captures
    // outlive the threads through the joins below.
    callers.emplace_back([&, t] {
      auto r = pf::parallel_map(300, [](std::size_t i) { return walk(i); });
      ok[t] = r.has_value() && *r == expected;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok, std::vector<int>(4, 1));
}

TEST(WorkerPool, EnvironmentValueRules) {
  struct Case {
    const char* text;
    std::size_t threads;
  };
  // A result of 0 means that the text gives no usable count. Leading zeros stay decimal ("0012" is
  // 12, not octal 10). A count that is merely too large is capped, but one beyond 64 bits is
  // refused.
  const Case cases[] = {
      {nullptr, 0}, {"", 0},    {"0", 0},  {"4", 4},   {"+4", 4},       {"-4", 0},   {" 4", 0},
      {"4 ", 0},    {"4.0", 0}, {"x", 0},  {"+", 0},   {"0012", 12},    {"4096", 4096},
      {"4097", pf::kMaxThreads},           {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pf::detail::parse_thread_count(c.text), c.threads) << (c.text ? c.text : "(unset)");
  }
}

// The pool is built once per process, so its life cycle is checked in fresh child
// processes. Each child prints what went wrong and exits non-zero.
class WorkerPoolLifecycle : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child, instead of only forking a
  // process in which earlier tests may have built the pool.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each child body must end here, since a child that runs past its statement counts as not having
// died. _Exit skips static destructors and need not flush streams, hence the explicit flush.
[[noreturn]] void finish(const std::string& failure) {
  if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
  std::fflush(stderr);
  std::_Exit(failure.empty() ? 0 : 1);
}

// Passing checks add nothing, so the joined string is empty exactly when all of them held. A
// failed gtest expectation in the child would not reach the parent, but the exit code does.
std::string check(bool ok, const char* what) { return ok ? std::string() : std::string(what) + "; "; }

// The refused 0 must leave the pool unbuilt, or the call with 4 after it could not succeed.
TEST_F(WorkerPoolLifecycle, SetThreadsBuildsOnceAndKeepsTheFirstSize) {
  EXPECT_EXIT(
      {
        std::string f;
        f += check(!pf::set_threads(0), "set_threads(0) returned true");
        f += check(pf::set_threads(4), "set_threads(4) after 0 returned false");
        f += check(pf::current_num_threads() == 4, "pool size is not 4");
        f += check(!pf::set_threads(8), "set_threads(8) on a built pool returned true");
        f += check(pf::current_num_threads() == 4, "pool size changed");
        auto r = pf::parallel_map(64, [](std::size_t i) { return walk(i); });
        f += check(r && *r == serial_walks(64), "results differ on 4 threads");
        finish(f);
      },
      ::testing::ExitedWithCode(0), "");
}

// Even a map of zero tasks fixes the size. The variable has to be set before the first pool call,
// as it is not consulted again for a built pool.
TEST_F(WorkerPoolLifecycle, FirstParallelCallBuildsThePoolFromTheEnvironment) {
  EXPECT_EXIT(
      {
        setenv("KORVALIS_NUM_THREADS", "3", 1);
        std::string f;
        auto r = pf::parallel_map(0, [](std::size_t i) { return i; });
        f += check(r.has_value() && r->empty(), "empty map failed");
        f += check(!pf::set_threads(2), "set_threads(2) after parallel work returned true");
        f += check(pf::current_num_threads() == 3, "pool size is not the environment's 3");
        finish(f);
      },
      ::testing::ExitedWithCode(0), "");
}

// hardware_concurrency may return 0 when the count is unknown; then only the lower bound is
// checked.
TEST_F(WorkerPoolLifecycle, UnusableEnvironmentValueFallsBackToTheProcessorCount) {
  EXPECT_EXIT(
      {
        setenv("KORVALIS_NUM_THREADS", "0", 1);
        std::string f;
        const std::size_t n = pf::current_num_threads();
        const unsigned hw = std::thread::hardware_concurrency();
        f += check(n >= 1 && (hw == 0 || n <= hw), "size is not the processor count");
        finish(f);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WorkerPoolLifecycle, OneThreadGivesTheSameResults) {
  EXPECT_EXIT(
      {
        std::string f;
        f += check(pf::set_threads(1), "set_threads(1) returned false");
        auto r = pf::parallel_map(500, [](std::size_t i) { return walk(i); });
        f += check(r && *r == serial_walks(500), "results differ on 1 thread");
        std::set<std::thread::id> ids;
        std::mutex m;
        auto r2 = pf::parallel_map(50, [&](std::size_t) {
          // The set needs the lock precisely when the pool breaks the rule under test and runs
          // tasks on several threads.
          std::lock_guard lock(m);
          ids.insert(std::this_thread::get_id());
          return 0;
        });
        f += check(r2 && ids.size() == 1, "a one-thread pool ran tasks on several threads");
        finish(f);
      },
      ::testing::ExitedWithCode(0), "");
}

// Here the largest 64-bit value is accepted and capped, not refused.
TEST_F(WorkerPoolLifecycle, AbsurdSizesAreCapped) {
  EXPECT_EXIT(
      {
        std::string f;
        f += check(pf::set_threads(~std::uint64_t{0}), "set_threads(2^64-1) returned false");
        f += check(pf::current_num_threads() == pf::kMaxThreads, "size not capped");
        finish(f);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
