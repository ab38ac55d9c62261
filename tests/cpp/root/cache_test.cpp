/*
 * Exercises a byte-budgeted cache that maps integer keys to shared buffers and drops the least
 * recently used ones when an insert would exceed the budget. Both insert and get hand back a
 * pointer that outlives eviction, and both make the key the most recent. The tests follow that
 * order through keys_lru_order, which lists the oldest key first.
 */
#include "root/cache.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kr::root {
namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST(BasketCache, BudgetIsFixed) { EXPECT_EQ(BasketCache().max_bytes(), 268435456u); }

TEST(BasketCache, OversizedPayloadIsReturnedUncached) {
  BasketCache c(100);
  c.insert(1, bytes(10, 1));
  // 101 bytes can never fit in 100, so the buffer goes back to the caller and key 1 stays cached.
  auto big = c.insert(2, bytes(101, 2));
  EXPECT_EQ(big->size(), 101u);
  EXPECT_EQ(c.get(2), nullptr);
  EXPECT_EQ(c.len(), 1u);
  // Exactly the budget evicts everything else.
  auto full = c.insert(3, bytes(100, 3));
  EXPECT_EQ(c.keys_lru_order(), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(c.current_bytes(), 100u);
}

TEST(BasketCache, LeastRecentlyUsedIsEvictedFirst) {
  BasketCache c(300);
  c.insert(1, bytes(100, 1));  // A
  c.insert(2, bytes(100, 2));  // B
  ASSERT_NE(c.get(1), nullptr);
  auto held_b = c.get(2);
  ASSERT_NE(c.get(1), nullptr);
  // 300 + 150 bytes exceed the budget; dropping B alone leaves 100 + 150 = 250.
  c.insert(3, bytes(150, 3));  // C evicts B, not A
  EXPECT_EQ(c.get(2), nullptr);
  EXPECT_NE(c.get(1), nullptr);
  EXPECT_EQ(c.keys_lru_order(), (std::vector<std::uint64_t>{3, 1}));
  // A buffer handed out before its eviction keeps its bytes.
  EXPECT_EQ(*held_b, bytes(100, 2));
  // get of the most recent key keeps the order; a miss changes nothing.
  c.get(1);
  c.get(99);
  EXPECT_EQ(c.keys_lru_order(), (std::vector<std::uint64_t>{3, 1}));
}

TEST(BasketCache, ReinsertReplacesAndCountsOnce) {
  BasketCache c(1000);
  c.insert(5, bytes(10, 1));
  c.insert(6, bytes(10, 1));
  c.insert(5, bytes(20, 2));
  EXPECT_EQ(c.len(), 2u);
  // The old 10 bytes of key 5 are subtracted: 10 + 20 = 30.
  EXPECT_EQ(c.current_bytes(), 30u);
  EXPECT_EQ(*c.get(5), bytes(20, 2));
  EXPECT_EQ(c.keys_lru_order(), (std::vector<std::uint64_t>{6, 5}));
}

TEST(BasketCache, ConcurrentUse) {
  BasketCache c(4096);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&c, t] {
      for (std::uint64_t i = 0; i < 2000; ++i) {
        const std::uint64_t k = (i * 7 + t) % 97;
        auto got = c.get(k);
        // Size and fill derive from the key, so a mixed-up buffer shows. All 97 keys would need
        // 10864 bytes, which forces evictions.
        if (!got) got = c.insert(k, bytes(64 + k, static_cast<std::uint8_t>(k)));
        ASSERT_EQ(got->size(), 64 + k);
        ASSERT_EQ((*got)[0], static_cast<std::uint8_t>(k));
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_LE(c.current_bytes(), 4096u);
  std::uint64_t sum = 0;
  for (auto k : c.keys_lru_order()) sum += 64 + k;
  EXPECT_EQ(sum, c.current_bytes());
}

}  // namespace
}  // namespace kr::root
