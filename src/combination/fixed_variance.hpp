#pragma once
// The closed-form weighted mean (every systematic at its nominal size), its result
// record, the numerical fit of the eigenbasis gamma-variance objective, and the pieces
// every result builder shares.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "combination/objective.hpp"
#include "combination/prepared.hpp"
#include "combination/records.hpp"
#include "optimize/lbfgsb_optimizer.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::combination {

struct FixedVarianceSolution {
  double mu_hat = 0.0;
  double sigma = 0.0;
  double chi2 = 0.0;
};

struct NumericalGvmFit {
  optimize::OptimizationResult optimization;
  std::vector<Vector> systematic_pulls;  // per uncertain systematic, in the measurement basis
  std::vector<double> profiled_variance_scales;
  std::vector<double> theta_l2_norms;
};

// Minimiser settings of the best fits and of the fixed-mu fits of the numerical solver,
// and of the bracketing and refinement fits of the paper interval search.
optimize::LbfgsbOptimizer best_fit_settings();
optimize::LbfgsbOptimizer bracketing_settings();
optimize::LbfgsbOptimizer refinement_settings();

// settings.minimize, except that a run stopped by a cancel request returns the cancelled
// error itself (the minimiser wraps the errors of its iterations in its own message), and
// that beside a precisely known measurement the fit runs in precise coordinates
// (precise_coordinates.hpp).
Result<optimize::OptimizationResult> run_minimizer(const optimize::LbfgsbOptimizer& settings,
                                                   const optimize::ObjectiveFunction& objective,
                                                   std::span<const double> x0, const optimize::Bounds& bounds);

// A best fit that ends on a bound of its box (mu's search interval, a nuisance parameter's
// or a log-variance's guard) is no optimum of the model: its converged flag is cleared and
// the message says which parameter.
void unconverged_on_a_guard_bound(optimize::OptimizationResult& opt, const optimize::Bounds& bounds);

// The chi-square quantile with one degree of freedom at ci_level.
double chi2_quantile_1df(double ci_level);
// z with P(|Z| <= z) = ci_level for a standard normal Z: the interval's half-width in sigmas.
double normal_quantile_two_sided(double ci_level);
// The chi-square p-value of chi2 with df degrees of freedom: none for n < 2 measurements,
// 1 when chi2 <= 0.
std::optional<double> chi2_p_value(std::size_t n, double chi2);

Result<FixedVarianceSolution> fixed_variance_solution(const PreparedSpec& prepared);
Result<MeasurementCombinationResult> fixed_variance_result(PreparedSpec prepared, double ci_level);
Result<NumericalGvmFit> numerical_gvm_fit(const PreparedSpec& prepared, const optimize::ObjectiveFunction& objective,
                                          const optimize::Bounds& bounds);

// The parts of a gamma-variance result that differ between the solvers.
struct GvmResultParts {
  double mu_hat = 0.0;
  double ci_level = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double chi2 = 0.0;
  std::string gof_method;
  bool converged = false;
  OptimizerDiagnostics optimizer;
  std::vector<Vector> thetas;  // measurement basis, one per uncertain systematic
  std::vector<double> variance_scales;
  std::vector<double> theta_l2_norms;
};

// A result computed in units of k (PreparedSpec::scaled) back in the caller's units: the
// mu-valued fields times k, everything else is unit-free.
void unscale_result(MeasurementCombinationResult& result, double k);

// Runs solve(prepared in its unit scale, k) and gives the result in the caller's units.
template <class Solve>
Result<MeasurementCombinationResult> solve_in_unit_scale(PreparedSpec prepared, Solve&& solve) {
  const double k = unit_scale(*prepared.shared);
  if (k == 1.0) return solve(std::move(prepared), 1.0);
  auto r = solve(prepared.scaled(k), k);
  if (r) unscale_result(*r, k);
  return r;
}

// The record of a gamma-variance solver: interval, goodness of fit, validity and Bartlett
// diagnostics from the fitted nuisance vectors and scales.
MeasurementCombinationResult gvm_result(const PreparedSpec& prepared, GvmResultParts parts);
// The result of a numerical fit and its profile interval (lower, upper) at ci_level: the
// goodness-of-fit and optimizer records carry the solver's names.
MeasurementCombinationResult numerical_gvm_result_from_fit(const PreparedSpec& prepared, NumericalGvmFit fit,
                                                           std::pair<double, double> interval, double ci_level,
                                                           std::string gof_method, std::string optimizer_method);

}  // namespace kr::combination
