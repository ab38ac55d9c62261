#pragma once
// The unit in which a fit of data far from unit size runs: a power of two near the data's
// standard deviation, so that dividing by it is exact and the likelihood in that unit is the
// caller's less ln(unit) per value.

#include <cmath>
#include <cstdlib>
#include <span>

namespace kr::core {

// The power of two near the population standard deviation of the finite values of v when its
// binary exponent lies beyond +-far_exponent; 1 otherwise, for fewer than two finite values and
// for no spread. The moments are taken on the values divided by a power of two near the largest
// (exact), so that no square leaves the doubles.
inline double far_unit(std::span<const double> v, int far_exponent) {
  double top = 0.0;
  double count = 0.0;
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    top = std::fmax(top, std::fabs(x));
    count += 1.0;
  }
  if (!(top > 0.0) || count < 2.0) return 1.0;
  const double pre = std::ldexp(1.0, std::ilogb(top));
  double sum = 0.0;
  for (double x : v)
    if (std::isfinite(x)) sum += x / pre;
  const double mean = sum / count;
  double ss = 0.0;
  for (double x : v)
    if (std::isfinite(x)) ss += (x / pre - mean) * (x / pre - mean);
  const double sd = std::sqrt(ss / count);
  if (!(sd > 0.0)) return 1.0;
  const int e = std::ilogb(sd) + std::ilogb(pre);
  return std::abs(e) > far_exponent ? std::ldexp(1.0, e) : 1.0;
}

}  // namespace kr::core
