#pragma once
// Per-value effects of the instructions, shared by every interpreter so that the
// row and column paths give the same bits.

#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kr::root::expr::ops {

inline constexpr double kEqTolerance = 2.220446049250313e-16;  // 2^-52

inline bool truth(double v) { return v != 0.0; }  // NaN is true
inline double boolean(bool b) { return b ? 1.0 : 0.0; }
// The correctly rounded square root (NaN below zero) without the library's errno path.
inline double sqrt_ieee(double x) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(x)));
#else
  return std::sqrt(x);
#endif
}

// cond ? t : e without a branch (selections are often unpredictable).
inline double choose(bool cond, double t, double e) {
  const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(cond);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(t) & mask) | (std::bit_cast<std::uint64_t>(e) & ~mask));
}

inline double op_not(double a) { return boolean(a == 0.0); }
inline double op_eq(double a, double b) { return boolean(std::fabs(a - b) < kEqTolerance); }
inline double op_ne(double a, double b) { return boolean(std::fabs(a - b) >= kEqTolerance); }
inline double op_lt(double a, double b) { return boolean(a < b); }
inline double op_le(double a, double b) { return boolean(a <= b); }
inline double op_gt(double a, double b) { return boolean(a > b); }
inline double op_ge(double a, double b) { return boolean(a >= b); }
// A NaN first operand yields the second; operands that compare equal yield the first.
inline double op_min(double a, double b) { return std::isnan(a) ? b : (b < a ? b : a); }
inline double op_max(double a, double b) { return std::isnan(a) ? b : (b > a ? b : a); }

}  // namespace kr::root::expr::ops
