#pragma once
// Media-mix building blocks: the geometric adstock carry-over and the Hill saturation curve.

#include <span>
#include <vector>

#include "core/error.hpp"

namespace kr::applied {

// out[0] = spend[0], out[t] = out[t-1] * decay + spend[t].
Result<std::vector<double>> adstock_geometric(std::span<const double> spend, double decay);
// x^slope / (x^slope + ec^slope), as 1 / ((x / ec)^-slope + 1); 0 at x = 0.
Result<double> hill(double x, double ec, double slope);

}  // namespace kr::applied
