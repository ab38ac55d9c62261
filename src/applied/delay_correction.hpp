#pragma once
// Reporting-delay correction: an exponential reporting delay of rate lambda, fitted by
// maximum likelihood from a histogram of lags, scales an observed count up to the
// expected total, with a standard error that carries the uncertainty of lambda.

#include <optional>
#include <span>
#include <utility>

#include "core/error.hpp"

namespace kr::applied {

// Bucket i covers the lags in (upper[i-1], upper[i]] (from 0 for the first) and holds
// `weight` conversions.
struct LagBucket {
  double upper = 0.0;
  double weight = 0.0;
};

class DelayCorrectionModel {
 public:
  // lambda finite and > 0; lambda_se, when present, finite and >= 0.
  static Result<DelayCorrectionModel> make(double lambda, std::optional<double> lambda_se);
  // Grid search of the bucketed likelihood over log(lambda); the standard error comes from
  // its curvature there.
  static Result<DelayCorrectionModel> fit_from_weighted_lag_buckets(std::span<const LagBucket> buckets);

  double lambda() const noexcept { return lambda_; }
  std::optional<double> lambda_se() const noexcept { return lambda_se_; }
  // 1 - exp(-lambda t), inside [0, 1].
  double observed_fraction(double t) const noexcept;
  // (observed_count / F(window), its standard error).
  Result<std::pair<double, double>> correct(double observed_count, double window) const;

 private:
  DelayCorrectionModel(double lambda, std::optional<double> lambda_se) : lambda_(lambda), lambda_se_(lambda_se) {}
  double lambda_;
  std::optional<double> lambda_se_;
};

}  // namespace kr::applied
