/*
 * Checks unsigned 64-bit arithmetic that clamps at the largest value where the plain operators
 * would wrap, and the conversion of a double to such a count. Tables of inputs and exact results
 * drive both tests, with rows at and around the limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/saturating.hpp"

using kr::core::saturating_add;
using kr::core::saturating_mul;
using kr::core::saturating_u64;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

}  // namespace

TEST(Saturating, SumsAndProductsStopAtTheLargestCount) {
  struct Case {
    std::uint64_t a, b, sum, product;
  };
  const Case cases[] = {
      {0, kMax, kMax, 0},                                     // a zero factor never overflows
      {3, 5, 8, 15},
      {kMax - 1, 1, kMax, kMax - 1},                          // both just fit
      {kMax - 1, 2, kMax, kMax},                              // unchecked, the sum wraps to 0
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 33, kMax},  // 2^64 wraps to 0
      {(std::uint64_t{1} << 32) - 1, (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 33, kMax},  // 2^64 - 1 fits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    // Both orders, so that the zero and the larger operand are met on either side.
    EXPECT_EQ(saturating_add(c.b, c.a), c.sum) << c.b << " + " << c.a;
    EXPECT_EQ(saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(saturating_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
  }
}

TEST(Saturating, AFloatAsACountTruncatesAndSaturates) {
  struct Case {
    double x;
    std::uint64_t count;
  };
  // Converting a NaN or an out-of-range double to an integer is undefined in C++, so these must be
  // caught before the cast. Just below 2^64 doubles lie 2048 apart, hence 2^64 - 2048 = kMax -
  // 2047.
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {-0.0, 0},
      {-0.9, 0},  // toward zero, not a wrap of -1
      {0.9, 0},
      {2.99, 2},
      {0x1p53 + 2.0, (std::uint64_t{1} << 53) + 2},
      {std::nextafter(0x1p64, 0.0), kMax - 2047},  // the largest double below 2^64 is exact
      {0x1p64, kMax},
      {1e300, kMax},
      {std::numeric_limits<double>::infinity(), kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(saturating_u64(c.x), c.count) << c.x;
}
