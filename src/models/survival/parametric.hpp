#pragma once
// Parametric survival models of right-censored times without covariates: exponential,
// Weibull and the intercept-only log-normal accelerated-failure-time model. Built once,
// immutable afterwards; every operation only reads the model.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"

namespace kr::models::survival {

// The parameter conventions shared by the right- and interval-censored models of one
// family: start values, names, bounds and dimension.
// The log rate, log scale or mu starts at the log of the time unit u (time_log_unit: 0 for
// times of ordinary size) and may move 30 (mu 100) either side of it, so that times in
// seconds or in years reach the same optimum, moved by ln u, inside the same guards.
struct ExponentialParameters {
  std::vector<double> parameter_init() const { return {0.0 - time_log_unit_}; }
  std::vector<std::string> parameter_names() const { return {"log_rate"}; }
  Bounds parameter_bounds() const { return {{-time_log_unit_ - 30.0, -time_log_unit_ + 30.0}}; }
  std::uint64_t dim() const { return 1; }
  // The bounds are numerical guards: a fit that ends on one has found no optimum.
  std::vector<bool> guard_bounds() const { return std::vector<bool>(dim(), true); }

 protected:
  double time_log_unit_ = 0.0;
};

struct WeibullParameters {
  std::vector<double> parameter_init() const { return {0.0, time_log_unit_}; }
  std::vector<std::string> parameter_names() const { return {"log_k", "log_lambda"}; }
  Bounds parameter_bounds() const { return {{-10.0, 10.0}, {time_log_unit_ - 30.0, time_log_unit_ + 30.0}}; }
  std::uint64_t dim() const { return 2; }
  // The bounds are numerical guards: a fit that ends on one has found no optimum.
  std::vector<bool> guard_bounds() const { return std::vector<bool>(dim(), true); }

 protected:
  double time_log_unit_ = 0.0;
};

struct LogNormalParameters {
  std::vector<double> parameter_init() const { return {time_log_unit_, 0.0}; }
  std::vector<std::string> parameter_names() const { return {"mu", "log_sigma"}; }
  Bounds parameter_bounds() const { return {{time_log_unit_ - 100.0, time_log_unit_ + 100.0}, {-10.0, 10.0}}; }
  std::uint64_t dim() const { return 2; }
  // The bounds are numerical guards: a fit that ends on one has found no optimum.
  std::vector<bool> guard_bounds() const { return std::vector<bool>(dim(), true); }

 protected:
  double time_log_unit_ = 0.0;
};

// Reduced at construction to the total time T and the event count D.
class ExponentialSurvivalModel : public ExponentialParameters {
 public:
  static Result<ExponentialSurvivalModel> create(std::vector<double> times, std::vector<bool> events);

  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // Second derivatives of nll in closed form, column after column.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;

  double total_time() const noexcept { return total_time_; }
  double event_count() const noexcept { return event_count_; }

 private:
  double total_time_ = 0.0;
  double event_count_ = 0.0;
};

// Event flags and log-times of strictly positive times; shared layout of the Weibull and
// log-normal models.
struct LogTimeData {
  std::vector<double> times;
  std::vector<bool> events;
  std::vector<double> log_times;
};

// Shape k = exp(log_k), scale lambda = exp(log_lambda).
class WeibullSurvivalModel : public WeibullParameters {
 public:
  static Result<WeibullSurvivalModel> create(std::vector<double> times, std::vector<bool> events);

  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // Second derivatives of nll in closed form, column after column.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  // "no finite maximum: ..." when the data alone leave the likelihood without one (see
  // shared_times_note), else empty.
  std::string no_maximum_note() const;

 private:
  std::shared_ptr<const LogTimeData> data_;  // shared by copies: the rows never change
};

// log T = mu + sigma e with e standard normal; sigma = exp(log_sigma).
class LogNormalAftModel : public LogNormalParameters {
 public:
  static Result<LogNormalAftModel> create(std::vector<double> times, std::vector<bool> events);

  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  // Second derivatives of nll in closed form, column after column.
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;
  // "no finite maximum: ..." when the data alone leave the likelihood without one (see
  // shared_times_note), else empty.
  std::string no_maximum_note() const;

 private:
  std::shared_ptr<const LogTimeData> data_;  // shared by copies: the rows never change
};

}  // namespace kr::models::survival
