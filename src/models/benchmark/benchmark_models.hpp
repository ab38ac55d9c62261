#pragma once
// Small models with closed-form densities that check the samplers and estimators on
// geometries of known shape: Neal's funnel (centred and non-centred), the standard normal
// in d dimensions and the mean of normal data with a known standard deviation.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"

namespace kr::models::benchmark {

// The part the three models of a given dimension share: d unbounded parameters starting at 0.
class UnboundedModel {
 public:
  std::uint64_t dim() const noexcept { return dim_; }
  std::vector<double> parameter_init() const { return std::vector<double>(dim_, 0.0); }
  kr::core::Bounds parameter_bounds() const;

 protected:
  explicit UnboundedModel(std::uint64_t dim) : dim_(dim) {}
  // The length must be dim ("expected {} parameters, got {}"), every entry finite.
  Result<void> check_params(std::span<const double> x) const;
  // check_params, then a gradient buffer of dim entries.
  Result<void> check_params_and_grad(std::span<const double> x, std::span<double> g) const;
  std::uint64_t dim_;
};

// (y, x[1..d-1]): y ~ N(0, 3), x[i] | y ~ N(0, exp(y / 2)); nll with every constant.
class FunnelModel : public UnboundedModel {
 public:
  // d >= 2.
  static Result<FunnelModel> make(std::uint64_t dim);
  std::vector<std::string> parameter_names() const;
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;
  // nll and grad_nll in one call, the gradient written into g (dim entries).
  Result<double> nll_grad_into(const FunnelModel& state, std::span<const double> x, std::span<double> g) const;

 private:
  explicit FunnelModel(std::uint64_t dim) : UnboundedModel(dim) {}
};

// (v, z[1..d-1]): v ~ N(0, 3), z[i] ~ N(0, 1); no constants.
class FunnelNcpModel : public UnboundedModel {
 public:
  static Result<FunnelNcpModel> make(std::uint64_t dim);
  std::vector<std::string> parameter_names() const;
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;
  // nll and grad_nll in one call, the gradient written into g (dim entries).
  Result<double> nll_grad_into(const FunnelNcpModel& state, std::span<const double> x, std::span<double> g) const;

 private:
  explicit FunnelNcpModel(std::uint64_t dim) : UnboundedModel(dim) {}
};

// x ~ N(0, I_d); nll = |x|^2 / 2.
class StdNormalModel : public UnboundedModel {
 public:
  static Result<StdNormalModel> make(std::uint64_t dim);
  std::vector<std::string> parameter_names() const;
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;
  // nll and grad_nll in one call, the gradient written into g (dim entries).
  Result<double> nll_grad_into(const StdNormalModel& state, std::span<const double> x, std::span<double> g) const;

 private:
  explicit StdNormalModel(std::uint64_t dim) : UnboundedModel(dim) {}
};

// y_i ~ N(mu, sigma) with sigma known; nll = sum (y_i - mu)^2 / (2 sigma^2), no constant.
class GaussianMeanModel {
 public:
  static Result<GaussianMeanModel> make(std::vector<double> y, double sigma);
  std::uint64_t dim() const noexcept { return 1; }
  std::vector<std::string> parameter_names() const { return {"mu"}; }
  std::vector<double> parameter_init() const { return {y_mean_}; }
  kr::core::Bounds parameter_bounds() const;
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;

 private:
  GaussianMeanModel(std::vector<double> y, double inv_var, double y_mean)
      : y_(std::move(y)), inv_var_(inv_var), y_mean_(y_mean) {}
  std::vector<double> y_;
  double inv_var_;
  double y_mean_;
};

}  // namespace kr::models::benchmark
