#pragma once
// The unit in which a fit of data far from unit size runs: a power of two near the data's
// standard deviation, so that dividing by it is exact and the likelihood in that unit is the
// caller's less ln(unit) per value.

#include <cmath>
#include <cstdlib>
#include <span>

namespace kr::core {

// The mean and population standard deviation of the finite values of v in the unit `pre`, a
// power of two near the largest of them (dividing by it is exact, so that no square leaves
// the doubles); false for fewer than two finite values or none but zeros.
struct ScaledMoments {
  double pre = 1.0;
  double mean = 0.0;
  double sd = 0.0;
};

inline bool scaled_moments(std::span<const double> v, ScaledMoments& out) {
  double top = 0.0;
  double count = 0.0;
  for (double x : v) {
    if (!std::isfinite(x)) continue;
    top = std::fmax(top, std::fabs(x));
    count += 1.0;
  }
  if (!(top > 0.0) || count < 2.0) return false;
  out.pre = std::ldexp(1.0, std::ilogb(top));
  double sum = 0.0;
  for (double x : v)
    if (std::isfinite(x)) sum += x / out.pre;
  out.mean = sum / count;
  double ss = 0.0;
  for (double x : v)
    if (std::isfinite(x)) ss += (x / out.pre - out.mean) * (x / out.pre - out.mean);
  out.sd = std::sqrt(ss / count);
  return true;
}

// The power of two near the population standard deviation of the finite values of v when its
// binary exponent lies beyond +-far_exponent; 1 otherwise, for fewer than two finite values and
// for no spread.
inline double far_unit(std::span<const double> v, int far_exponent) {
  ScaledMoments m;
  if (!scaled_moments(v, m) || !(m.sd > 0.0)) return 1.0;
  const int e = std::ilogb(m.sd) + std::ilogb(m.pre);
  return std::abs(e) > far_exponent ? std::ldexp(1.0, e) : 1.0;
}

// The mean of the finite values of v when it lies beyond 2^far_exponent of their population
// standard deviation from zero (data read from a distant zero: heights above sea level, a
// series moved by 1e5); 0 otherwise, for fewer than two finite values and for no spread.
inline double far_centre(const ScaledMoments& m, int far_exponent) {
  if (!(m.sd > 0.0)) return 0.0;
  return std::fabs(m.mean) > std::ldexp(m.sd, far_exponent) ? m.mean * m.pre : 0.0;
}
inline double far_centre(std::span<const double> v, int far_exponent) {
  ScaledMoments m;
  if (!scaled_moments(v, m)) return 0.0;
  return far_centre(m, far_exponent);
}

}  // namespace kr::core
