#pragma once
// The value checks of the PK constructors and evaluations (NaN fails both).

#include <cmath>

namespace kr::models::pk {

inline bool positive_finite(double x) { return std::isfinite(x) && x > 0.0; }
inline bool nonnegative_finite(double x) { return std::isfinite(x) && x >= 0.0; }

}  // namespace kr::models::pk
