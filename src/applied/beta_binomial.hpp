#pragma once
// Beta-binomial model of conversion rates across units: each unit's rate is drawn from
// Beta(alpha, beta) and its conversions are binomial given the rate. Fitted by moments
// from rates with sample sizes (or from counts), updated conjugately with new counts.

#include <cstdint>
#include <span>

#include "core/error.hpp"

namespace kr::applied {

class BetaBinomialModel {
 public:
  // alpha, then beta, must be finite and > 0.
  static Result<BetaBinomialModel> make(double alpha, double beta);
  static Result<BetaBinomialModel> fit(std::span<const double> conversion_rates,
                                       std::span<const std::uint64_t> sample_sizes);
  static Result<BetaBinomialModel> fit_from_counts(std::span<const std::uint64_t> successes,
                                                   std::span<const std::uint64_t> trials);
  Result<BetaBinomialModel> posterior(std::uint64_t successes, std::uint64_t trials) const;

  double alpha() const noexcept { return alpha_; }
  double beta() const noexcept { return beta_; }
  double mean() const noexcept;
  double variance() const noexcept;
  double overdispersion() const noexcept;
  // Mean and variance of the conversions among `trials` new trials.
  double predictive_mean(std::uint64_t trials) const noexcept;
  double predictive_variance(std::uint64_t trials) const noexcept;

 private:
  BetaBinomialModel(double alpha, double beta) : alpha_(alpha), beta_(beta) {}
  struct Shares {
    double p;
    double q;
  };
  Shares shares() const noexcept;
  double sum_ratio(double k) const noexcept;
  double alpha_;
  double beta_;
};

}  // namespace kr::applied
