// Work left behind by a cancel: a step on a worker returns its value, or the cancelled error
// at once while the worker is still busy (the worker then ends alone); a released value is
// destroyed on another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "platform/background.hpp"
#include "platform/cancel.hpp"

namespace {

namespace background = kr::platform::background;
namespace cancel = kr::platform::cancel;
using Clock = std::chrono::steady_clock;

void wait_for(const std::atomic<bool>& flag) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!flag.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A flag shared with a step on a worker, false until set.
std::shared_ptr<std::atomic<bool>> new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// A thread that requests a cancel once `started` is set.
std::thread request_once_started(const std::shared_ptr<std::atomic<bool>>& started) {
  return std::thread([started] {
    wait_for(*started);
    cancel::request();
  });
}

TEST(Background, RunCancellableReturnsValueOrLeavesWorkerOnCancel) {
  cancel::clear();
  auto value = background::run_cancellable([] { return 42; });
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
  EXPECT_THROW((void)background::run_cancellable([]() -> int { throw std::runtime_error("step failed"); }),
               std::runtime_error);

  // A step that cannot poll: it waits for `go`, then marks `finished`.
  auto go = new_flag();
  auto started = new_flag();
  auto finished = new_flag();
  std::thread requester = request_once_started(started);
  const auto t0 = Clock::now();
  auto stopped = background::run_cancellable([go, started, finished] {
    started->store(true);
    wait_for(*go);
    finished->store(true);
    return 1;
  });
  const auto waited = Clock::now() - t0;
  requester.join();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(cancel::is_cancelled_error(stopped.error()));
  EXPECT_FALSE(finished->load());  // answered while the step still ran
  EXPECT_LT(waited, std::chrono::seconds(5));
  cancel::clear();
  go->store(true);
  wait_for(*finished);
  EXPECT_TRUE(finished->load());

  // A request made before the call: nothing starts.
  cancel::request();
  bool ran = false;
  auto refused = background::run_cancellable([&ran] { return ran = true; });
  cancel::clear();
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(ran);
}

TEST(Background, WorkerLeftByACancelSeesItAtItsPolls) {
  // A step that polls the cancel flag between units of work (a document read item by item):
  // once its call has given it up, its polls answer true even after the call's own cancel is
  // cleared, and it stops there instead of running to its end.
  cancel::clear();
  auto started = new_flag();
  auto cleared = new_flag();
  auto stopped_early = new_flag();
  auto ended = new_flag();
  std::thread requester = request_once_started(started);
  auto out = background::run_cancellable([started, cleared, stopped_early, ended] {
    started->store(true);
    wait_for(*cleared);  // its polls come after the call has answered
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
      if (cancel::cancelled()) {
        stopped_early->store(true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ended->store(true);
    return 0;
  });
  requester.join();
  ASSERT_FALSE(out.has_value());
  cancel::clear();  // the call has answered; the next call may start
  EXPECT_FALSE(cancel::cancelled());  // on this thread the flag is clear again
  cleared->store(true);
  wait_for(*ended);
  EXPECT_TRUE(ended->load());
  EXPECT_TRUE(stopped_early->load());
}

TEST(Background, WithoutAThreadTheStepRunsHereAndSeesTheCancel) {
  // No thread can be started (as under memory pressure): the step runs on the calling thread,
  // returns its value and its exceptions, and its polls see a cancel of the call that runs it.
  cancel::clear();
  const std::thread::id caller = std::this_thread::get_id();
  background::refuse_threads(1);
  auto here = background::run_cancellable([caller] { return std::this_thread::get_id() == caller; });
  ASSERT_TRUE(here.has_value());
  EXPECT_TRUE(*here);
  background::refuse_threads(1);
  EXPECT_THROW((void)background::run_cancellable([]() -> int { throw std::runtime_error("step failed"); }),
               std::runtime_error);

  auto started = new_flag();
  std::thread requester = request_once_started(started);
  background::refuse_threads(1);
  const auto t0 = Clock::now();
  auto stopped = background::run_cancellable([started] {
    started->store(true);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && !cancel::cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cancel::cancelled();
  });
  requester.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  ASSERT_TRUE(stopped.has_value());  // its own value: the step ended at its poll
  EXPECT_TRUE(*stopped);
  cancel::clear();
  // The refusals were all taken: the next step has a worker again.
  auto there = background::run_cancellable([caller] { return std::this_thread::get_id() == caller; });
  ASSERT_TRUE(there.has_value());
  EXPECT_FALSE(*there);
}

struct Noted {
  std::shared_ptr<std::atomic<bool>> on_other_thread;
  std::shared_ptr<std::atomic<bool>> destroyed;
  std::thread::id owner;
  Noted(std::shared_ptr<std::atomic<bool>> other, std::shared_ptr<std::atomic<bool>> gone)
      : on_other_thread(std::move(other)), destroyed(std::move(gone)), owner(std::this_thread::get_id()) {}
  Noted(Noted&& o) noexcept = default;
  ~Noted() {
    if (!destroyed) return;  // moved from
    on_other_thread->store(std::this_thread::get_id() != owner);
    destroyed->store(true);
  }
};

TEST(Background, ReleaseDestroysOnAnotherThread) {
  auto other = std::make_shared<std::atomic<bool>>(false);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  background::release(Noted(other, gone));
  wait_for(*gone);
  EXPECT_TRUE(gone->load());
  EXPECT_TRUE(other->load());

  // No thread to spare: destroyed here, before release returns.
  auto here = std::make_shared<std::atomic<bool>>(true);
  auto freed = std::make_shared<std::atomic<bool>>(false);
  background::refuse_threads(1);
  background::release(Noted(here, freed));
  EXPECT_TRUE(freed->load());
  EXPECT_FALSE(here->load());
}

TEST(Background, ReleaseOnUnwindFreesOnAnotherThreadOnlyOnAnException) {
  auto other = std::make_shared<std::atomic<bool>>(false);
  auto gone = std::make_shared<std::atomic<bool>>(false);
  std::optional<Noted> kept;
  {
    kept.emplace(other, gone);
    const background::ReleaseOnUnwind<std::optional<Noted>> drop(kept);
  }
  EXPECT_FALSE(gone->load());  // left normally: the value stays where it is
  EXPECT_TRUE(kept.has_value());
  try {
    const background::ReleaseOnUnwind<std::optional<Noted>> drop(kept);
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  wait_for(*gone);
  EXPECT_TRUE(gone->load());
  EXPECT_TRUE(other->load());
}

}  // namespace
