#pragma once
// Extreme-value likelihoods on the model contract: the generalised extreme value
// distribution of block maxima (mu, log_sigma, xi) and the generalised Pareto distribution
// of threshold excesses (log_sigma, xi). A point outside the support has nll equal to the
// largest finite double and a zero gradient. sigma = exp(clamp(log_sigma, -700, 700)).
//
// The bounds of location and log-scale are numerical guards placed relative to the data's
// own location and spread, so that a fit gives the same answer whatever the data's units,
// and the shape's lower guard is xi = -1, below which the likelihood has no maximum (the
// density is unbounded at the upper end point); a fit that ends on a guard reports no
// finite maximum. When a run ends, the driver
// also runs from the probability-weighted-moment estimates (and, from a guard, from the
// Gumbel or exponential form) and keeps the best end point: a single outlier can send the
// moment start towards the shape guard while the ordinary local maximum lies elsewhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::models::evt {

class GevModel {
 public:
  static Result<GevModel> make(std::vector<double> data);

  std::uint64_t dim() const noexcept { return 3; }
  std::vector<std::string> parameter_names() const;
  // Gumbel moment start; when that start leaves a data value outside the support, the
  // shape starts at 0 (unbounded support) instead of 0.1.
  std::vector<double> parameter_init() const;
  kr::core::Bounds parameter_bounds() const;
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;
  // Second derivatives in closed form, column after column; none (an error) for |xi| < 1e-3,
  // where they lose their digits, or outside the support, where differences take over. Near
  // the support's upper end (xi < 0) the curvature grows as 1 / t^2 and a difference step that
  // moves the end past the largest value reads the outside (8 of 48 GEV fits near xi = -0.8
  // said not converged at the optimum on such a Hessian).
  Result<std::vector<double>> hessian_nll(std::span<const double> x) const;

  const std::vector<double>& data() const noexcept { return data_; }

  // All three bounds are guards.
  std::vector<bool> guard_bounds() const { return {true, true, true}; }
  // Further starts for a run that ended at x (see above).
  std::vector<std::vector<double>> plateau_restarts(std::span<const double> x) const;

  // The level exceeded on average once every `return_period` blocks.
  static Result<double> return_level(std::span<const double> params, double return_period);

  // Data are fitted as the same model on the data less a shift c (their mean to a whole number
  // of units s) and divided by a power of two s near their spread (the likelihood is the user's
  // own less n ln s): in the user's units the location's curvature n / sigma^2 leaves the
  // doubles beyond about 1e154 or 1e-154, and well inside the steps of the difference Hessians
  // and the absolute gradient and Newton tests are those of unit-size coordinates (maxima of
  // spread 1e-5 stalled; data at 1e4 spreads from 0 said not converged on 7 of 20 fits, and the
  // location's error was off by up to 1800-fold beyond 1e5). None where s = 1 and c = 0, where
  // the view is the model itself.
  std::optional<GevModel> unit_scale_view() const;
  double view_factor() const noexcept { return factor_; }
  // Parameters of the user's model to the view's and back; a result of the view's fit to
  // the user's units (location times s plus c and its row of the covariance times s, log-scale
  // plus ln s, values plus n ln s).
  std::vector<double> to_view(std::span<const double> x) const;
  void from_view(kr::FitResult& fit) const;
  void from_view(kr::optimize::OptimizationResult& minimum) const;

 private:
  GevModel() = default;
  std::vector<double> data_;
  double centre_ = 0.0;  // mean of the data
  double spread_ = 1.0;  // their standard deviation (1 for a constant sample)
  double sd_ = 0.0;      // their standard deviation as computed (0 for a constant sample)
  double factor_ = 1.0;  // the view's data are the user's less offset_, divided by this power of two
  double offset_ = 0.0;
};

class GpdModel {
 public:
  static Result<GpdModel> make(std::vector<double> exceedances);

  std::uint64_t dim() const noexcept { return 2; }
  std::vector<std::string> parameter_names() const;
  std::vector<double> parameter_init() const;
  kr::core::Bounds parameter_bounds() const;
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;
  // As GevModel's.
  Result<std::vector<double>> hessian_nll(std::span<const double> x) const;

  const std::vector<double>& exceedances() const noexcept { return exceedances_; }

  std::vector<bool> guard_bounds() const { return {true, true}; }
  std::vector<std::vector<double>> plateau_restarts(std::span<const double> x) const;

  // The excess below which a fraction p of exceedances falls.
  static Result<double> quantile(std::span<const double> params, double p);

 private:
  GpdModel() = default;
  std::vector<double> exceedances_;
  double scale_ = 1.0;  // mean of the exceedances
};

}  // namespace kr::models::evt
