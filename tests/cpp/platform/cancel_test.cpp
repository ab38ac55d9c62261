// The cancel flag: a request makes the pool's tasks not yet started fail with the cancelled
// error, which the binding layer turns into KeyboardInterrupt; clearing it restores normal runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>

#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace {

namespace cancel = kr::platform::cancel;

TEST(Cancel, RequestStopsPoolTasksAndClearRestores) {
  cancel::clear();
  EXPECT_FALSE(cancel::cancelled());
  std::atomic<std::size_t> ran{0};
  auto fine = kr::platform::parallel_map(64, [&](std::size_t i) { ++ran; return i; });
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(ran.load(), 64u);

  cancel::request();
  EXPECT_TRUE(cancel::cancelled());
  ran = 0;
  auto stopped = kr::platform::parallel_map(64, [&](std::size_t i) { ++ran; return i; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(cancel::is_cancelled_error(stopped.error()));
  EXPECT_EQ(ran.load(), 0u);
  EXPECT_EQ(stopped.error().display(), "Computation error: cancelled by the user");

  cancel::clear();
  EXPECT_FALSE(cancel::cancelled());
  EXPECT_FALSE(cancel::is_cancelled_error(kr::Error::computation("something else")));
  EXPECT_FALSE(cancel::is_cancelled_error(kr::Error::validation("cancelled by the user")));
}

}  // namespace
