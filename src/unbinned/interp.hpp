#pragma once
// Template interpolation of the event-level side: one quantity moves from its nominal
// value towards a down (alpha = -1) or up (alpha = +1) template value, with the
// derivative by alpha. The values follow the binned model's kernels of the same codes.
//   Code0:  piecewise linear, slope (nominal - down) below 0 and (up - nominal) from 0 on.
//   Code4p: linear outside [-1, 1]; inside, the sixth-order polynomial that joins the two
//           linear pieces with matching value and first derivative at alpha = +-1.

#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kr::unbinned::interp {

enum class HistoSysInterpCode { Code0, Code4p };

// (value, d value / d alpha). Fails unless alpha and the three templates are finite.
Result<std::pair<double, double>> histosys_interp(HistoSysInterpCode code, double alpha, double down, double nominal,
                                                  double up);

}  // namespace kr::unbinned::interp

namespace kr::unbinned::pdf {

// One template systematic of a morphing density: down and up templates (one value per
// bin or kernel) and the code applied entry by entry.
struct HistogramSystematic {
  std::vector<double> down;
  std::vector<double> up;
  interp::HistoSysInterpCode code;
};

}  // namespace kr::unbinned::pdf
