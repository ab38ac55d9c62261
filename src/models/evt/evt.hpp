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
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"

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

  const std::vector<double>& data() const noexcept { return data_; }

  // All three bounds are guards.
  std::vector<bool> guard_bounds() const { return {true, true, true}; }
  // Further starts for a run that ended at x (see above).
  std::vector<std::vector<double>> plateau_restarts(std::span<const double> x) const;

  // The level exceeded on average once every `return_period` blocks.
  static Result<double> return_level(std::span<const double> params, double return_period);

 private:
  GevModel() = default;
  std::vector<double> data_;
  double centre_ = 0.0;  // mean of the data
  double spread_ = 1.0;  // their standard deviation (1 for a constant sample)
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
