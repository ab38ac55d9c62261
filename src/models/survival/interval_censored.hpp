#pragma once
// Parametric survival models whose observations are each exact, right-, left- or
// interval-censored: exponential, Weibull, log-normal and the Weibull accelerated-
// failure-time model with centred covariates. Built once, immutable afterwards.

#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/aliased.hpp"
#include "core/error.hpp"
#include "core/fit_result.hpp"
#include "core/model.hpp"
#include "models/survival/parametric.hpp"
#include "optimize/optimization_result.hpp"

namespace kr::models::survival {

enum class CensoringType : std::uint8_t { Exact = 0, Right = 1, Left = 2, Interval = 3 };

// Exact, case-sensitive "exact", "right", "left" or "interval";
// otherwise "unknown censoring type: '<text>'".
Result<CensoringType> parse_censoring_type(std::string_view text);

// The one check of every interval-censored constructor (first failure wins).
Result<void> validate_interval_data(std::span<const double> time_lower, std::span<const double> time_upper,
                                    std::span<const CensoringType> censor_type);

// The observations as given, plus the logarithms of the times (-inf where a time is <= 0).
struct IntervalData {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<CensoringType> kind;
  std::vector<double> log_lower;
  std::vector<double> log_upper;
  // time_log_unit of the times the rows use: the lower ends of all but left-censored rows,
  // the upper ends of left- and interval-censored ones.
  double log_unit = 0.0;
};

// Rate r = exp(log_rate).
class IntervalCensoredExponentialModel : public ExponentialParameters {
 public:
  static Result<IntervalCensoredExponentialModel> create(std::vector<double> time_lower,
                                                         std::vector<double> time_upper,
                                                         std::vector<CensoringType> censor_type);
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // "no finite maximum: ..." when the data alone leave the likelihood without one (see
  // shared_times_note), else empty.
  std::string no_maximum_note() const;

 private:
  std::shared_ptr<const IntervalData> data_;  // shared by copies: the rows never change
};

// Shape k = exp(log_k), scale lambda = exp(log_lambda).
class IntervalCensoredWeibullModel : public WeibullParameters {
 public:
  static Result<IntervalCensoredWeibullModel> create(std::vector<double> time_lower, std::vector<double> time_upper,
                                                     std::vector<CensoringType> censor_type);
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // "no finite maximum: ..." when the data alone leave the likelihood without one (see
  // shared_times_note), else empty.
  std::string no_maximum_note() const;

 private:
  std::shared_ptr<const IntervalData> data_;  // shared by copies: the rows never change
};

// (mu, log_sigma) of log T.
class IntervalCensoredLogNormalModel : public LogNormalParameters {
 public:
  static Result<IntervalCensoredLogNormalModel> create(std::vector<double> time_lower,
                                                       std::vector<double> time_upper,
                                                       std::vector<CensoringType> censor_type);
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // "no finite maximum: ..." when the data alone leave the likelihood without one (see
  // shared_times_note), else empty.
  std::string no_maximum_note() const;

 private:
  std::shared_ptr<const IntervalData> data_;  // shared by copies: the rows never change
};

// Weibull accelerated-failure-time model: log scale log_lambda + x_i . beta over the
// centred covariates, so log_lambda is the log scale at the covariate means and
// multiplying every time by c shifts only log_lambda, by ln c. Parameters
// (log_k, log_lambda, beta_1 .. beta_p); log_lambda starts at the mean log time of the data
// and may move 30 either side of it, so start and bounds move with the time unit too.
class IntervalCensoredWeibullAftModel {
 public:
  // `covariates` holds n x p values row by row.
  static Result<IntervalCensoredWeibullAftModel> create(std::vector<double> time_lower,
                                                        std::vector<double> time_upper,
                                                        std::vector<CensoringType> censor_type,
                                                        std::vector<double> covariates, std::uint64_t p);
  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const;
  Bounds parameter_bounds() const;
  // 1 for log_k and log_lambda, the inverse root mean square of its centred covariate for
  // each coefficient: the minimiser's preconditioner.
  std::vector<double> parameter_scales() const;
  // Every bound is a numerical guard only: a fit that ends on one has no optimum there.
  std::vector<bool> guard_bounds() const { return std::vector<bool>(dim(), true); }
  std::uint64_t dim() const { return 2 + n_covariates_; }
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // "no finite maximum: ..." when the data alone leave the likelihood without one (see
  // shared_times_note), else empty.
  std::string no_maximum_note() const;
  // The coefficients whose covariates are combinations of those before them or constant
  // (log_lambda takes the constant), held at 0.
  std::span<const kr::core::AliasedCoefficient> aliased_coefficients() const noexcept { return aliased_; }

  // Covariates far from unit size (a column times 1e100) put the coefficients' curvatures
  // 1e200 from those of log_k and log_lambda, and fits from there said converged well above
  // the optimum. Where a centred column's root mean square lies beyond 2^+-8, the model is
  // fitted as the same model with that column divided by a power of two near it (exact; its
  // coefficient moves by the same factor, the likelihood stays). None otherwise.
  std::optional<IntervalCensoredWeibullAftModel> unit_scale_view() const;
  // Parameters of the user's model to the view's (each coefficient times its column's
  // factor) and a result of the view's fit back (coefficients, their errors and covariance
  // rows over the factor, their gradient times it).
  std::vector<double> to_view(std::span<const double> params) const;
  void from_view(kr::FitResult& fit) const;
  void from_view(kr::optimize::OptimizationResult& minimum) const;

 private:
  // Root mean square of each centred covariate.
  std::vector<double> covariate_rms() const;

  std::shared_ptr<const IntervalData> data_;  // shared by copies: the rows never change
  std::vector<double> covariates_;  // centred, row-major
  std::uint64_t n_obs_ = 0;
  std::uint64_t n_covariates_ = 0;
  double log_time_centre_ = 0.0;  // mean of the logs of the positive times the rows use
  std::vector<double> factors_;   // the view's columns are the user's divided by these (none: 1)
  std::vector<kr::core::AliasedCoefficient> aliased_;
};

}  // namespace kr::models::survival
