#pragma once
// Extreme-value likelihoods on the model contract: the generalised extreme value
// distribution of block maxima (mu, log_sigma, xi) and the generalised Pareto distribution
// of threshold excesses (log_sigma, xi). A point outside the support has nll equal to the
// largest finite double and a zero gradient. sigma = exp(clamp(log_sigma, -700, 700)).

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

  // The level exceeded on average once every `return_period` blocks.
  static Result<double> return_level(std::span<const double> params, double return_period);

 private:
  GevModel() = default;
  std::vector<double> data_;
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

  // The excess below which a fraction p of exceedances falls.
  static Result<double> quantile(std::span<const double> params, double p);

 private:
  GpdModel() = default;
  std::vector<double> exceedances_;
};

}  // namespace kr::models::evt
