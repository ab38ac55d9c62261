#pragma once
// When a point is on a guard bound: within 1e-3 of the box's width of that end (a run that
// creeps towards a guard along a nearly flat slope stops short of it once the slope is below
// the tolerance), or within rounding of it. One definition for the fit's verdict and for the
// models that restart from a guard.

#include <cmath>

namespace kr::core {

inline bool near_guard_end(double x, double lo, double hi, double end) {
  const double width = hi - lo;
  const double near = std::isfinite(width) ? 1e-3 * width : 0.0;
  return std::isfinite(end) && std::fabs(x - end) <= std::fmax(1e-9 * std::fmax(1.0, std::fabs(end)), near);
}

}  // namespace kr::core
