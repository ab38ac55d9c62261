#pragma once
// Checked arithmetic on counts: sums and products that stop at the largest count instead of
// wrapping, and floats taken as counts without the undefined cast beyond the range.

#include <cstdint>
#include <limits>

namespace kr::core {

// a * b, or the largest count where the product does not fit.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// a + b, or the largest count where the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// A float as a count, truncated toward zero: NaN, zero and negative values give 0, values
// from 2^64 on (infinity included) the largest count.
inline std::uint64_t saturating_u64(double x) noexcept {
  if (!(x > 0.0)) return 0;
  if (x >= 0x1p64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

}  // namespace kr::core
