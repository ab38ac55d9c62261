// The bounded index draw on fixed words: every expected index is worked out by hand from
// the products (u * n) / 2^32 and (u * n) / 2^64.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/chacha_rng.hpp"
#include "platform/variates.hpp"

namespace {

struct Words {
  std::vector<std::uint64_t> words;
  std::size_t used = 0;
  std::uint64_t next() { return words.at(used++); }
};

std::uint64_t draw(Words& w, std::uint64_t n) {
  return kr::platform::uniform_index_from([&] { return static_cast<std::uint32_t>(w.next()); },
                                          [&] { return w.next(); }, n);
}

TEST(UniformIndex, KnownAnswersOn32BitWords) {
  struct Case {
    std::uint64_t n;
    std::vector<std::uint64_t> words;
    std::uint64_t index;
    std::size_t used;
  };
  const std::vector<Case> cases = {
      {10, {0x80000000u}, 5, 1},               // 10 * 2^31 = 5 * 2^32, low half 0
      {3, {0xffffffffu}, 2, 1},                // low half 2^32 - 3 equals the threshold: no second word
      {3, {0x55555556u}, 1, 1},                // 3 * 0x55555556 = 0x1_00000002
      {0x80000001u, {1u, 0xffffffffu}, 1, 2},  // low 0x80000001 > 0x7fffffff; v*n high half 0x80000000 overflows
      {0x80000001u, {1u, 0u}, 0, 2},           // second word 0: no carry
      {1, {0xdeadbeefu}, 0, 1},
      {0xffffffffu, {0xffffffffu}, 0xfffffffeu, 1},  // product 2^64 - 2^33 + 1: high 0xfffffffe, low 1
  };
  for (const Case& c : cases) {
    Words w{c.words};
    EXPECT_EQ(draw(w, c.n), c.index) << "n = " << c.n;
    EXPECT_EQ(w.used, c.used) << "n = " << c.n;
  }
}

TEST(UniformIndex, KnownAnswersOn64BitWords) {
  const std::uint64_t two32 = std::uint64_t{1} << 32;
  // n = 2^32: the index is the top 32 bits of u, never a correction.
  Words a{{0x0123456789abcdefULL}};
  EXPECT_EQ(draw(a, two32), 0x01234567ULL);
  EXPECT_EQ(a.used, 1U);
  // n = 2^63 + 1, u = 1: low half 2^63 + 1 exceeds 2^64 - n = 2^63 - 1; v = 2^64 - 1 gives
  // high half 2^63 (floor((2^64 - 1)(2^63 + 1) / 2^64)), whose sum with the low half carries.
  const std::uint64_t n = (std::uint64_t{1} << 63) + 1;
  Words b{{1, ~std::uint64_t{0}}};
  EXPECT_EQ(draw(b, n), 1U);
  EXPECT_EQ(b.used, 2U);
  Words c{{1, 0}};
  EXPECT_EQ(draw(c, n), 0U);
  EXPECT_EQ(c.used, 2U);
  Words d{{0}};
  EXPECT_EQ(draw(d, 0), 0U);
  EXPECT_EQ(d.used, 0U);
}

TEST(UniformIndex, StreamDrawStaysInRangeAndUsesTheStreamsWords) {
  auto rng = kr::platform::ChaCha12Rng::seed_from_u64(7);
  auto twin = kr::platform::ChaCha12Rng::seed_from_u64(7);
  std::vector<std::uint64_t> counts(7, 0);
  for (int i = 0; i < 70000; ++i) {
    const std::uint64_t k = kr::platform::uniform_index(rng, 7);
    ASSERT_LT(k, 7U);
    ++counts[k];
    // With n = 7 a second word is needed only when the low half exceeds 2^32 - 7.
    const std::uint64_t m = static_cast<std::uint64_t>(twin.next_u32()) * 7;
    if ((m & 0xffffffffULL) > (std::uint64_t{1} << 32) - 7) twin.next_u32();
    EXPECT_TRUE(k == (m >> 32) || k == (m >> 32) + 1);
  }
  for (std::uint64_t c : counts) EXPECT_NEAR(static_cast<double>(c), 10000.0, 500.0);
}

}  // namespace
