/*
 * Computes the negative log-likelihood, gradient and Hessian of exponential, Weibull and
 * log-normal models on right-censored times. Each factory validates its input once and keeps only
 * what later evaluations read: two totals for the exponential model, a shared immutable block of
 * times, event flags and log-times for the other two. Every evaluation checks its parameters
 * first, and the Weibull and log-normal ones then sum over the rows while polling for
 * cancellation. The value, gradient and Hessian of a model are successive derivatives of one
 * formula, so a change to one must be carried through the others.
 */
#include "models/survival/parametric.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/math_constants.hpp"
#include "core/try.hpp"
#include "models/survival/common.hpp"

namespace kr::models::survival {

namespace {

Result<LogTimeData> log_time_data(std::vector<double> times, std::vector<bool> events, const char* positive_message) {
  KR_TRY(validate_times_events(times, events.size()));
  for (const double t : times) {
    // The negated comparison also rejects NaN, which t <= 0.0 would let through. Zero has to go as
    // well, since its log is minus infinity.
    if (!(t > 0.0)) return fail(Error::validation(positive_message));
  }
  LogTimeData data;
  data.log_times.reserve(times.size());
  for (const double t : times) data.log_times.push_back(std::log(t));
  // Moved only after the loop above has read the times for their logs.
  data.times = std::move(times);
  data.events = std::move(events);
  return data;
}

// The length is tested first because the next check indexes both entries.
Result<void> check_two_params(std::span<const double> params) {
  if (params.size() != 2) return fail(Error::validation("params length mismatch"));
  if (!std::isfinite(params[0]) || !std::isfinite(params[1])) return fail(Error::validation("params must be finite"));
  return {};
}

// A finite log_sigma is not enough: 800 overflows exp to infinity and -800 underflows to 0, and
// either would break the division by sigma in the callers.
Result<double> lognormal_sigma(std::span<const double> params) {
  KR_TRY(check_two_params(params));
  const double sigma = std::exp(params[1]);
  if (!std::isfinite(sigma) || !(sigma > 0.0)) return fail(Error::validation("sigma must be finite and > 0"));
  return sigma;
}

// The times that every observation admits: its time when it is an event, all later times
// when it is censored.
SharedTimes shared_times(const LogTimeData& data) {
  SharedTimes shared;
  for (std::size_t i = 0; i < data.times.size(); ++i) {
    shared.admit(data.times[i], data.events[i] ? data.times[i] : std::numeric_limits<double>::infinity());
  }
  return shared;
}

}  // namespace

// ---- exponential ----------------------------------------------------------------------

Result<ExponentialSurvivalModel> ExponentialSurvivalModel::create(std::vector<double> times,
                                                                  std::vector<bool> events) {
  KR_TRY(validate_times_events(times, events.size()));
  ExponentialSurvivalModel m;
  m.time_log_unit_ = time_log_unit(times);
  // The likelihood depends on the rows only through these two sums, so evaluations take constant
  // time and need no cancel poll.
  for (const double t : times) m.total_time_ += t;
  for (const bool e : events) m.event_count_ += e ? 1.0 : 0.0;
  return m;
}

namespace {
Result<double> exponential_log_rate(std::span<const double> params) {
  if (params.size() != 1) return fail(Error::validation("params length mismatch"));
  if (!std::isfinite(params[0])) return fail(Error::validation("log_rate must be finite"));
  return params[0];
}
}  // namespace

Result<double> ExponentialSurvivalModel::nll(std::span<const double> params) const {
  auto log_rate = exponential_log_rate(params);
  KR_TRY(log_rate);
  // An event adds log_rate - rate * t to the log-likelihood and a censored row adds -rate * t.
  // Times 2, 3 and 5 with two events give T = 10 and D = 2, so log_rate 0 yields 10.
  return std::exp(*log_rate) * total_time_ - *log_rate * event_count_;
}

Result<std::vector<double>> ExponentialSurvivalModel::grad_nll(std::span<const double> params) const {
  auto log_rate = exponential_log_rate(params);
  KR_TRY(log_rate);
  // Zero where the rate equals D / T, which is 0.2 for T = 10 and D = 2. With D = 0 no finite
  // log_rate makes it zero unless T is 0 too.
  return std::vector<double>{std::exp(*log_rate) * total_time_ - event_count_};
}

Result<std::vector<double>> ExponentialSurvivalModel::hessian_nll(std::span<const double> params) const {
  auto log_rate = exponential_log_rate(params);
  KR_TRY(log_rate);
  // The event term is linear in log_rate, so it drops out here.
  return std::vector<double>{std::exp(*log_rate) * total_time_};
}

// ---- Weibull --------------------------------------------------------------------------

std::string WeibullSurvivalModel::no_maximum_note() const {
  // If every row is censored, raising log_lambda drives all exp(k z) terms towards 0 without end.
  // If all rows are events at one time t, setting log_lambda to ln t and raising log_k lowers nll
  // without bound.
  return shared_times_note(shared_times(*data_), "log_lambda grows", "log_lambda falls", "log_k grows");
}

Result<WeibullSurvivalModel> WeibullSurvivalModel::create(std::vector<double> times, std::vector<bool> events) {
  auto data = log_time_data(std::move(times), std::move(events), "weibull requires times > 0");
  KR_TRY(data);
  WeibullSurvivalModel m;
  // Must precede the next line, which moves the times out of data.
  m.time_log_unit_ = time_log_unit(data->times);
  m.data_ = std::make_shared<const LogTimeData>(std::move(*data));
  return m;
}

Result<double> WeibullSurvivalModel::nll(std::span<const double> params) const {
  KR_TRY(check_two_params(params));
  const double log_k = params[0];
  const double log_lambda = params[1];
  const double k = std::exp(log_k);
  double total = 0.0;
  for (std::size_t i = 0; i < data_->log_times.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    const double z = data_->log_times[i] - log_lambda;
    const double d = data_->events[i] ? 1.0 : 0.0;
    // An event counts log hazard plus log survival, a censored row log survival alone. With k = 2,
    // lambda = 1 and t = 2, exp(k z) is 4, so a censored row adds 4 to nll and an event 4 - 2 ln
    // 2, about 2.61.
    total += d * (log_k - log_lambda + (k - 1.0) * z) - std::exp(k * z);
  }
  return -total;
}

Result<std::vector<double>> WeibullSurvivalModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_two_params(params));
  const double k = std::exp(params[0]);
  const double log_lambda = params[1];
  double g_k = 0.0;
  double g_lambda = 0.0;
  for (std::size_t i = 0; i < data_->log_times.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    const double z = data_->log_times[i] - log_lambda;
    const double d = data_->events[i] ? 1.0 : 0.0;
    const double h = std::exp(k * z);
    g_k += k * z * h - d * (1.0 + k * z);
    g_lambda += k * (d - h);
  }
  return std::vector<double>{g_k, g_lambda};
}

// With u = k z and h = exp(u): d u / d log_k = u and d u / d log_lambda = -k.
Result<std::vector<double>> WeibullSurvivalModel::hessian_nll(std::span<const double> params) const {
  KR_TRY(check_two_params(params));
  const double k = std::exp(params[0]);
  const double log_lambda = params[1];
  double h_kk = 0.0;
  double h_kl = 0.0;
  double h_ll = 0.0;
  for (std::size_t i = 0; i < data_->log_times.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    const double u = k * (data_->log_times[i] - log_lambda);
    const double d = data_->events[i] ? 1.0 : 0.0;
    const double h = std::exp(u);
    h_kk += u * h * (1.0 + u) - d * u;
    // Derivative of the gradient term k (d - h) in log_k: k itself contributes k (d - h) and h
    // contributes -k u h.
    h_kl += k * (d - h - u * h);
    h_ll += k * k * h;
  }
  return std::vector<double>{h_kk, h_kl, h_kl, h_ll};
}

// ---- log-normal -----------------------------------------------------------------------

std::string LogNormalAftModel::no_maximum_note() const {
  return shared_times_note(shared_times(*data_), "mu grows", "mu falls", "log_sigma falls");
}

Result<LogNormalAftModel> LogNormalAftModel::create(std::vector<double> times, std::vector<bool> events) {
  auto data = log_time_data(std::move(times), std::move(events), "lognormal requires times > 0");
  KR_TRY(data);
  LogNormalAftModel m;
  m.time_log_unit_ = time_log_unit(data->times);
  m.data_ = std::make_shared<const LogTimeData>(std::move(*data));
  return m;
}

Result<double> LogNormalAftModel::nll(std::span<const double> params) const {
  auto sigma = lognormal_sigma(params);
  KR_TRY(sigma);
  const double mu = params[0];
  const double log_sigma = std::log(*sigma);
  double total = 0.0;
  for (std::size_t i = 0; i < data_->log_times.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    const double z = (data_->log_times[i] - mu) / *sigma;
    if (data_->events[i]) {
      // The last term, -ln t, turns the density of ln T into that of T. It is free of the
      // parameters, so the gradient and Hessian have no counterpart.
      total += -0.5 * z * z - log_sigma - kr::core::kHalfLn2Pi - data_->log_times[i];
    } else {
      // Works on the log scale because the tail itself underflows to 0 for large z, for example at
      // z = 40.
      total += log_normal_upper_tail(z);
    }
  }
  return -total;
}

Result<std::vector<double>> LogNormalAftModel::grad_nll(std::span<const double> params) const {
  auto sigma = lognormal_sigma(params);
  KR_TRY(sigma);
  const double mu = params[0];
  double g_mu = 0.0;
  double g_sigma = 0.0;
  for (std::size_t i = 0; i < data_->log_times.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    const double z = (data_->log_times[i] - mu) / *sigma;
    if (data_->events[i]) {
      g_mu += -z / *sigma;
      // No division by sigma, since the derivative is in log_sigma. For z = 2 and sigma = 0.5 an
      // event adds -3 here and -4 to g_mu.
      g_sigma += 1.0 - z * z;
    } else {
      const double mills = normal_mills_ratio(z);
      g_mu += -mills / *sigma;
      g_sigma += -z * mills;
    }
  }
  return std::vector<double>{g_mu, g_sigma};
}

// With z = (ln t - mu) / sigma: dz/dmu = -1/sigma, dz/dlog_sigma = -z. An event adds
// z^2 / 2 + log_sigma; a censored time adds -ln Q(z), whose derivative in z is the inverse
// Mills ratio m and whose second derivative is m (m - z).
Result<std::vector<double>> LogNormalAftModel::hessian_nll(std::span<const double> params) const {
  auto sigma = lognormal_sigma(params);
  KR_TRY(sigma);
  const double mu = params[0];
  double h_mm = 0.0;
  double h_ms = 0.0;
  double h_ss = 0.0;
  for (std::size_t i = 0; i < data_->log_times.size(); ++i) {
    KR_TRY(poll_cancel_every_rows(i));
    const double z = (data_->log_times[i] - mu) / *sigma;
    if (data_->events[i]) {
      h_mm += 1.0;
      h_ms += 2.0 * z;
      h_ss += 2.0 * z * z;
    } else {
      const double m = normal_mills_ratio(z);
      const double dm = m * (m - z);
      h_mm += dm;
      h_ms += dm * z + m;
      h_ss += z * m + z * z * dm;
    }
  }
  const double inv = 1.0 / *sigma;
  // The loop leaves out the 1 / sigma that each derivative in mu brings, so h_mm takes it twice,
  // h_ms once and h_ss not at all.
  return std::vector<double>{h_mm * inv * inv, h_ms * inv, h_ms * inv, h_ss};
}

}  // namespace kr::models::survival
