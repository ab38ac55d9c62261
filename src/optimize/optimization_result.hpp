#pragma once
// Result of the bounded minimiser.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr::core {
class ArrowMatrix;
}

namespace kr::optimize {

// A Hessian of the objective in the arrow shape and the point it was formed at
// (optimize/held_hessian.hpp).
struct HeldArrowHessian;

struct OptimizationResult {
  std::vector<double> parameters;
  double nll = std::numeric_limits<double>::quiet_NaN();
  bool converged = false;
  std::uint64_t n_iter = 0;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  std::string message;
  double initial_nll = std::numeric_limits<double>::quiet_NaN();
  std::optional<std::vector<double>> final_gradient;
  double edm = std::numeric_limits<double>::quiet_NaN();
  // Parameters held on a knot at the end (increasing): neither one-sided slope descends
  // there, and the edm and gradient test cover the other parameters only.
  std::vector<std::size_t> at_knots;
  // Basins beside the end point that the search across pieces priced below it and did not
  // end lower in (the knots' moves that gain once the others follow and crossed no lower, the
  // runs confined beyond a turning centre that reached below the minimum and were not run
  // from): the evidence that a start elsewhere (a conditional fit's end) may reach a lower
  // free minimum. 0 where it saw none (a piece beside a knot that holds a minimum of its own
  // but rises once the others follow is none).
  std::size_t basins_beside = 0;
  // The Hessian that the Newton polish formed at its end point, where the result took that
  // point (null else). A reader takes it only where its point is the one it asks about.
  std::shared_ptr<const HeldArrowHessian> end_hessian;
};

}  // namespace kr::optimize
