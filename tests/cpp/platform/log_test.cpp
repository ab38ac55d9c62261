/*
 * Checks the logging calls through whichever sink is installed at that moment. The fixture
 * installs a lambda that copies each message into a list; the tests write from one or several
 * threads and then compare the list. The sink outlives a single call and is shared by the threads,
 * so each test ends by removing it.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace log = kr::platform::log;

struct Record {
  log::Level level;
  std::string target;
  std::string message;
};

// Installs a capturing sink for one test and restores the default afterwards.
class LogFacade : public ::testing::Test {
 protected:
  // The capturing lambda holds this fixture's address, so it has to be gone before the fixture is
  // destroyed.
  void TearDown() override { log::set_sink(nullptr); }
  void capture() {
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      // The views are copied into strings because the records are read after the logging call has
      // returned.
      records_.push_back({level, std::string(target), std::string(message)});
    });
  }
  std::mutex mutex_;
  std::vector<Record> records_;
};

TEST_F(LogFacade, SilentByDefaultAndAfterTheSinkIsRemoved) {
  // Nothing installed: messages go nowhere and nothing fails.
  log::warn("kr_inference::mle", "Hessian inversion failed, using diagonal approximation");
  capture();
  log::set_sink(nullptr);
  log::warn("kr_inference::mle", "dropped");
  EXPECT_TRUE(records_.empty());
}

TEST_F(LogFacade, SinkReceivesLevelTargetAndMessage) {
  capture();
  log::warn("kr_inference::mle", "Hessian inversion failed, using diagonal approximation");
  log::info("kr_inference::mle", "ranking 3/10");
  log::write(log::Level::Error, "kr_root", "e");
  ASSERT_EQ(records_.size(), 3u);
  EXPECT_EQ(records_[0].level, log::Level::Warn);
  EXPECT_EQ(records_[0].target, "kr_inference::mle");
  EXPECT_EQ(records_[0].message, "Hessian inversion failed, using diagonal approximation");
  EXPECT_EQ(records_[1].level, log::Level::Info);
  EXPECT_EQ(records_[2].level, log::Level::Error);
  EXPECT_EQ(records_[2].target, "kr_root");
}

TEST_F(LogFacade, ManyThreadsWriteWhileTheSinkChanges) {
  capture();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) log::warn("t", "m");
    });
  }
  // A sink may itself replace the sink without deadlocking the facade.
  log::set_sink([this](log::Level, std::string_view, std::string_view) {
    capture();
  });
  log::warn("t", "swap back");
  // With the writers ended, no late message can land behind "after", which the check on the last
  // record relies on.
  for (auto& th : threads) th.join();
  log::warn("t", "after");
  std::lock_guard lock(mutex_);
  ASSERT_FALSE(records_.empty());
  EXPECT_EQ(records_.back().message, "after");
  // The threads' 8000 messages and the two written here make 8002; at least one goes to the
  // replacing sink, which records nothing.
  EXPECT_LE(records_.size(), 8u * 1000u + 1u);
}

}  // namespace
