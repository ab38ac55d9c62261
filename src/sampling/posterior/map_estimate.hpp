#pragma once
// The maximum-a-posteriori estimate of a posterior: the negative log posterior minimised
// in the model's own parameter space under its bounds by the maximum-likelihood estimator
// (the MAP fit's road), with the model's nll and the log prior at the mode, standard errors
// from the estimator's Hessian of the negative log posterior, and the shrinkage of each
// parameter relative to the plain maximum-likelihood fit. Curvature and shrinkage failures
// are warnings (target kr_inference::posterior) that leave their field absent; they never
// fail the call. An end point on a nearly flat slope (a category the data separate, its
// mode set by the prior alone) is followed to that mode; where the mode lies beyond
// what the gradient resolves in doubles, the estimate is not converged and a warning names
// the direction.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "optimize/objective.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::posterior {

inline constexpr const char* kLogTarget = "kr_inference::posterior";

// -logpdf and -grad of a posterior, for the bounded minimiser. Errors pass unchanged.
class MapObjective final : public kr::optimize::ObjectiveFunction {
 public:
  explicit MapObjective(const Posterior& posterior) : posterior_(posterior) {}
  Result<double> eval(std::span<const double> x) const override;
  Result<std::vector<double>> gradient(std::span<const double> x) const override;

 private:
  const Posterior& posterior_;
};

struct MapEstimateConfig {
  std::optional<std::vector<double>> init;  // start point; absent: the model's parameter_init
  std::uint64_t max_iter = 1000;
  double tol = 1e-8;
  std::uint64_t m = 20;  // L-BFGS memory; 0 lets the minimiser choose
  bool compute_se = true;
  bool compute_shrinkage = true;
};

struct MapEstimateResult {
  std::vector<double> params;
  std::optional<std::vector<double>> se;
  double nll_posterior = 0.0;  // minimised objective at params
  double nll = 0.0;            // the model's own nll at params
  double log_prior = 0.0;      // sum of the normal-prior kernels at params
  std::uint64_t n_iter = 0;
  bool converged = false;
  std::optional<std::vector<std::string>> param_names;  // absent when the model has none
  std::optional<std::vector<double>> shrinkage;         // (map - mle) / mle, or map - mle near 0
};

// The checks of a MAP estimate's start and tolerance against the model, in a fixed order.
Result<void> check_map_config(const kr::core::ModelView& model, const MapEstimateConfig& config);

// A MAP fit of the posterior's model seen as a MAP estimate (map_estimate_of in
// map_route.hpp runs the fit): the fit's point, value, standard errors and verdict, with
// the model's own nll and the log prior there and the shrinkage against the plain fit.
MapEstimateResult map_result_of(const Posterior& posterior, kr::FitResult&& fit, const MapEstimateConfig& config);

// The inverse of a symmetric matrix given as rows (n = number of rows; elements past
// the n-th of a row are ignored): Cholesky with a growing diagonal jitter, then LU of
// the last jittered matrix accepted only with a positive finite diagonal. None when no
// usable inverse comes out; no rows give an empty result.
std::optional<std::vector<std::vector<double>>> invert_spd(const std::vector<std::vector<double>>& rows);

}  // namespace kr::sampling::posterior
