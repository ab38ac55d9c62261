#pragma once
// The eight-schools model in non-centred form: J groups with observed effects y_j and
// known standard errors sigma_j; parameters (mu, tau, theta_raw_0..J-1), group effect
// mu + tau theta_raw_j, theta_raw_j ~ N(0, 1), mu ~ N(0, prior_mu_sigma), tau half-Cauchy
// with scale prior_tau_scale. nll without normalising constants. In centred form (the
// samplers' hard case: a funnel between tau and the effects) the parameters are (mu, tau,
// theta_0..J-1), theta_j ~ N(mu, tau), tau > 0.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"

namespace kr::models::eight_schools {

class EightSchoolsModel {
 public:
  // Proper priors on the mean and the spread: no direction of separation.
  static constexpr bool may_separate = false;
  static Result<EightSchoolsModel> make(std::vector<double> y, std::vector<double> sigma, double prior_mu_sigma,
                                        double prior_tau_scale, bool centred = false);

  std::uint64_t dim() const noexcept { return y_.size() + 2; }
  std::vector<std::string> parameter_names() const;
  std::vector<double> parameter_init() const;
  kr::core::Bounds parameter_bounds() const;
  Result<double> nll(std::span<const double> x) const;
  Result<std::vector<double>> grad_nll(std::span<const double> x) const;

 private:
  EightSchoolsModel() = default;
  Result<void> check_length(std::span<const double> x) const;
  Result<double> centred_nll(std::span<const double> x) const;
  Result<std::vector<double>> centred_grad(std::span<const double> x) const;

  std::vector<double> y_;
  std::vector<double> sigma_;
  std::vector<double> precision_;
  double prior_mu_sigma_ = 5.0;
  double prior_tau_scale_ = 5.0;
  bool centred_ = false;
};

}  // namespace kr::models::eight_schools
