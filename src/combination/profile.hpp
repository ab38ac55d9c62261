#pragma once
// Profile-likelihood intervals of mu by bounded minimisation at fixed mu: the two ends
// are searched independently (bracketing by growing steps, then a safeguarded false
// position on the square root of the rise) as a fork-join pair on the pool.

#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/objective.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::combination {

// The minimisation over every parameter but mu, which is held at `mu`.
Result<optimize::OptimizationResult> profile_at_mu_with_optimizer(const optimize::ObjectiveFunction& objective,
                                                                  const optimize::Bounds& bounds,
                                                                  std::vector<double> seed, double mu,
                                                                  const optimize::LbfgsbOptimizer& settings);

// A start vector for a fixed-mu fit at mu_star between the inner point g and the outer u.
std::vector<double> interpolate_profile_seed(const std::vector<double>& inner, const std::vector<double>& outer,
                                             double mu_star, double g, double u, double scale, double eps_max);

// One end of the numerical interval (direction -1 or +1).
Result<double> find_profile_bound(const optimize::ObjectiveFunction& objective, const optimize::Bounds& bounds,
                                  const optimize::LbfgsbOptimizer& settings, const std::vector<double>& x_hat,
                                  double mu_hat, double f_hat, int direction, double scale, double target,
                                  double eps_max);

// Both ends of the interval where the profile stays below f_hat + q/2.
Result<std::pair<double, double>> profile_ci_mu(const optimize::ObjectiveFunction& objective,
                                                const optimize::Bounds& bounds, const std::vector<double>& x_hat,
                                                double sigma, double f_hat, double q, double eps_max);

// A start point near one end of the interval: the vector and its mu.
struct GuidePoint {
  std::vector<double> x;
  double mu = 0.0;
};

struct ProfileBoundResult {
  double bound = 0.0;
  std::size_t n_fits = 0;  // fixed-mu minimisations the search ran
};

// One end of the guided search: an optional first probe at the guide point, bracketing
// from the latest inner point with cheap fits, refinement with tight ones.
Result<ProfileBoundResult> find_profile_bound_paper(const optimize::ObjectiveFunction& objective,
                                                    const optimize::Bounds& bounds,
                                                    const optimize::LbfgsbOptimizer& bracketing,
                                                    const optimize::LbfgsbOptimizer& refinement, double mu_hat,
                                                    double f_hat, int direction, double scale, double target,
                                                    const std::vector<double>& start,
                                                    const std::optional<GuidePoint>& guide, double eps_max);

}  // namespace kr::combination
