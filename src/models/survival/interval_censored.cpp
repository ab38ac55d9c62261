#include "models/survival/interval_censored.hpp"

#include <cmath>
#include <utility>

#include "core/math_constants.hpp"
#include "core/try.hpp"
#include "models/survival/common.hpp"
#include "platform/number_text.hpp"

namespace kr::models::survival {

namespace {

constexpr double kLogFloor = -300.0;
// Probabilities at or below this (about e^-300.9) add nothing to the gradients.
constexpr double kDropBelow = 2e-131;
// Above this survival, S / (1 - S) is replaced by its limit 1 / H.
constexpr double kNearOne = 0.999999999999999;

std::string at_index(const char* text, std::size_t i) { return std::string(text) + " at index " + std::to_string(i); }

double log_or_neg_inf(double t) { return t > 0.0 ? std::log(t) : -INFINITY; }

Result<IntervalData> interval_data(std::vector<double> lower, std::vector<double> upper,
                                   std::vector<CensoringType> kind) {
  KR_TRY(validate_interval_data(lower, upper, kind));
  IntervalData d;
  d.log_lower.reserve(lower.size());
  d.log_upper.reserve(upper.size());
  for (const double t : lower) d.log_lower.push_back(log_or_neg_inf(t));
  for (const double t : upper) d.log_upper.push_back(log_or_neg_inf(t));
  d.lower = std::move(lower);
  d.upper = std::move(upper);
  d.kind = std::move(kind);
  return d;
}

// S / (1 - S) with its limit 1 / H once S rounds close to 1.
double survival_odds(double h, double s) { return s > kNearOne ? 1.0 / h : s / (1.0 - s); }

// ---- Weibull terms (scale on the log axis: eta) ----------------------------------------

struct WeibullShape {
  double log_k;
  double k;
};

double weibull_term(const IntervalData& d, std::size_t i, WeibullShape s, double eta) {
  const auto H = [&](double log_t) { return std::exp(s.k * (log_t - eta)); };
  switch (d.kind[i]) {
    case CensoringType::Exact: {
      const double z = d.log_lower[i] - eta;
      return s.log_k - eta + (s.k - 1.0) * z - std::exp(s.k * z);
    }
    case CensoringType::Right:
      return d.lower[i] == 0.0 ? 0.0 : -H(d.log_lower[i]);
    case CensoringType::Left:
      return std::fmax(std::log1p(-std::exp(-H(d.log_upper[i]))), kLogFloor);
    case CensoringType::Interval:
      if (d.lower[i] == 0.0) return std::fmax(std::log1p(-std::exp(-H(d.log_upper[i]))), kLogFloor);
      {
        const double hl = H(d.log_lower[i]);
        const double hu = H(d.log_upper[i]);
        return std::fmax(std::log1p(-std::exp(hl - hu)) - hl, kLogFloor);
      }
  }
  return 0.0;
}

// (d nll / d log_k, d nll / d eta) of observation i.
std::pair<double, double> weibull_grad(const IntervalData& d, std::size_t i, WeibullShape s, double eta) {
  const double k = s.k;
  switch (d.kind[i]) {
    case CensoringType::Exact: {
      const double z = d.log_lower[i] - eta;
      const double h = std::exp(k * z);
      return {k * z * h - 1.0 - k * z, k * (1.0 - h)};
    }
    case CensoringType::Right: {
      if (d.lower[i] == 0.0) return {0.0, 0.0};
      const double z = d.log_lower[i] - eta;
      const double h = std::exp(k * z);
      return {k * z * h, -k * h};
    }
    case CensoringType::Left: {
      const double zu = d.log_upper[i] - eta;
      const double hu = std::exp(k * zu);
      const double rho = survival_odds(hu, std::exp(-hu));
      return {-k * zu * hu * rho, k * hu * rho};
    }
    case CensoringType::Interval: {
      const double zu = d.log_upper[i] - eta;
      const double hu = std::exp(k * zu);
      const double su = std::exp(-hu);
      if (d.lower[i] == 0.0) {
        const double den = 1.0 - su;
        if (den <= kDropBelow) return {0.0, 0.0};
        return {-k * zu * hu * su / den, k * hu * su / den};
      }
      const double zl = d.log_lower[i] - eta;
      const double hl = std::exp(k * zl);
      const double sl = std::exp(-hl);
      const double den = sl - su;
      if (den <= kDropBelow) return {0.0, 0.0};
      return {-k * (zu * hu * su - zl * hl * sl) / den, -k * (hl * sl - hu * su) / den};
    }
  }
  return {0.0, 0.0};
}

}  // namespace

Result<CensoringType> parse_censoring_type(std::string_view text) {
  if (text == "exact") return CensoringType::Exact;
  if (text == "right") return CensoringType::Right;
  if (text == "left") return CensoringType::Left;
  if (text == "interval") return CensoringType::Interval;
  return fail(Error::validation("unknown censoring type: '" + std::string(text) + "'"));
}

Result<void> validate_interval_data(std::span<const double> time_lower, std::span<const double> time_upper,
                                    std::span<const CensoringType> censor_type) {
  if (time_lower.empty()) return fail(Error::validation("data must be non-empty"));
  if (time_upper.size() != time_lower.size() || censor_type.size() != time_lower.size()) {
    return fail(Error::validation("time_lower/time_upper/censor_type length mismatch"));
  }
  for (std::size_t i = 0; i < time_lower.size(); ++i) {
    const double l = time_lower[i];
    const double u = time_upper[i];
    if (!std::isfinite(l) || !std::isfinite(u)) return fail(Error::validation(at_index("non-finite time", i)));
    switch (censor_type[i]) {
      case CensoringType::Exact:
        if (l <= 0.0) return fail(Error::validation(at_index("exact obs must have time > 0", i)));
        break;
      case CensoringType::Right:
        if (l < 0.0) return fail(Error::validation(at_index("right-censored time must be >= 0", i)));
        break;
      case CensoringType::Left:
        if (u <= 0.0) return fail(Error::validation(at_index("left-censored time_upper must be > 0", i)));
        break;
      case CensoringType::Interval:
        if (l < 0.0 || l >= u) {
          return fail(Error::validation(at_index("interval obs requires 0 <= time_lower < time_upper", i)));
        }
        break;
    }
  }
  return {};
}

// ---- exponential ----------------------------------------------------------------------

Result<IntervalCensoredExponentialModel> IntervalCensoredExponentialModel::create(
    std::vector<double> time_lower, std::vector<double> time_upper, std::vector<CensoringType> censor_type) {
  KR_TRY(validate_interval_data(time_lower, time_upper, censor_type));
  IntervalCensoredExponentialModel m;
  m.data_.lower = std::move(time_lower);
  m.data_.upper = std::move(time_upper);
  m.data_.kind = std::move(censor_type);
  return m;
}

Result<double> IntervalCensoredExponentialModel::nll(std::span<const double> params) const {
  if (params.size() != 1) return fail(Error::validation("params length mismatch"));
  const double log_rate = params[0];
  const double r = std::exp(log_rate);
  double total = 0.0;
  for (std::size_t i = 0; i < data_.kind.size(); ++i) {
    const double l = data_.lower[i];
    const double u = data_.upper[i];
    switch (data_.kind[i]) {
      case CensoringType::Exact: total += log_rate - r * l; break;
      case CensoringType::Right: total += -r * l; break;
      case CensoringType::Left: total += std::fmax(std::log1p(-std::exp(-r * u)), kLogFloor); break;
      case CensoringType::Interval:
        total += std::fmax(-r * l + std::log1p(-std::exp(-r * u + r * l)), kLogFloor);
        break;
    }
  }
  return -total;
}

Result<std::vector<double>> IntervalCensoredExponentialModel::grad_nll(std::span<const double> params) const {
  if (params.size() != 1) return fail(Error::validation("params length mismatch"));
  const double r = std::exp(params[0]);
  double g = 0.0;
  for (std::size_t i = 0; i < data_.kind.size(); ++i) {
    const double l = data_.lower[i];
    const double u = data_.upper[i];
    switch (data_.kind[i]) {
      case CensoringType::Exact: g += r * l - 1.0; break;
      case CensoringType::Right: g += r * l; break;
      case CensoringType::Left: {
        const double ru = r * u;
        g += -ru * survival_odds(ru, std::exp(-ru));
        break;
      }
      case CensoringType::Interval: {
        const double sl = std::exp(-r * l);
        const double su = std::exp(-r * u);
        const double den = sl - su;
        if (den > kDropBelow) g += -(u * su - l * sl) * r / den;
        break;
      }
    }
  }
  return std::vector<double>{g};
}

// ---- Weibull --------------------------------------------------------------------------

Result<IntervalCensoredWeibullModel> IntervalCensoredWeibullModel::create(std::vector<double> time_lower,
                                                                          std::vector<double> time_upper,
                                                                          std::vector<CensoringType> censor_type) {
  auto d = interval_data(std::move(time_lower), std::move(time_upper), std::move(censor_type));
  KR_TRY(d);
  IntervalCensoredWeibullModel m;
  m.data_ = std::move(*d);
  return m;
}

Result<double> IntervalCensoredWeibullModel::nll(std::span<const double> params) const {
  if (params.size() != 2) return fail(Error::validation("params length mismatch"));
  const WeibullShape s{params[0], std::exp(params[0])};
  double total = 0.0;
  for (std::size_t i = 0; i < data_.kind.size(); ++i) total += weibull_term(data_, i, s, params[1]);
  return -total;
}

Result<std::vector<double>> IntervalCensoredWeibullModel::grad_nll(std::span<const double> params) const {
  if (params.size() != 2) return fail(Error::validation("params length mismatch"));
  const WeibullShape s{params[0], std::exp(params[0])};
  std::vector<double> g{0.0, 0.0};
  for (std::size_t i = 0; i < data_.kind.size(); ++i) {
    const auto [gk, gs] = weibull_grad(data_, i, s, params[1]);
    g[0] += gk;
    g[1] += gs;
  }
  return g;
}

// ---- Weibull AFT ----------------------------------------------------------------------

Result<IntervalCensoredWeibullAftModel> IntervalCensoredWeibullAftModel::create(
    std::vector<double> time_lower, std::vector<double> time_upper, std::vector<CensoringType> censor_type,
    std::vector<double> covariates, std::uint64_t p) {
  KR_TRY(validate_interval_data(time_lower, time_upper, censor_type));
  const std::uint64_t n = time_lower.size();
  if (p == 0) return fail(Error::validation("covariates must have at least 1 column"));
  const unsigned __int128 expected = static_cast<unsigned __int128>(n) * p;
  if (expected != covariates.size()) {
    return fail(Error::validation("covariates length mismatch: expected " + std::to_string(n) + "\u00d7" +
                                  std::to_string(p) + "=" + decimal_u128(expected) + ", got " +
                                  std::to_string(covariates.size())));
  }
  for (const double v : covariates) {
    if (!std::isfinite(v)) return fail(Error::validation("covariates must contain only finite values"));
  }
  for (std::uint64_t j = 0; j < p; ++j) {
    double sum = 0.0;
    for (std::uint64_t i = 0; i < n; ++i) sum += covariates[i * p + j];
    const double mean = sum / static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i) covariates[i * p + j] -= mean;
  }
  auto d = interval_data(std::move(time_lower), std::move(time_upper), std::move(censor_type));
  KR_TRY(d);
  IntervalCensoredWeibullAftModel m;
  m.data_ = std::move(*d);
  m.covariates_ = std::move(covariates);
  m.n_obs_ = n;
  m.n_covariates_ = p;
  return m;
}

std::vector<std::string> IntervalCensoredWeibullAftModel::parameter_names() const {
  std::vector<std::string> names{"log_k"};
  for (std::uint64_t j = 0; j < n_covariates_; ++j) names.push_back(beta_name(j));
  return names;
}

Bounds IntervalCensoredWeibullAftModel::parameter_bounds() const {
  Bounds b{{-10.0, 10.0}};
  b.resize(1 + n_covariates_, {-30.0, 30.0});
  return b;
}

Result<double> IntervalCensoredWeibullAftModel::nll(std::span<const double> params) const {
  if (params.size() != 1 + n_covariates_) return fail(Error::validation("params length mismatch"));
  const WeibullShape s{params[0], std::exp(params[0])};
  const std::span<const double> beta = params.subspan(1);
  double total = 0.0;
  for (std::uint64_t i = 0; i < n_obs_; ++i) {
    double eta = -0.0;
    for (std::uint64_t j = 0; j < n_covariates_; ++j) eta += covariates_[i * n_covariates_ + j] * beta[j];
    total += weibull_term(data_, i, s, eta);
  }
  return -total;
}

Result<std::vector<double>> IntervalCensoredWeibullAftModel::grad_nll(std::span<const double> params) const {
  if (params.size() != 1 + n_covariates_) return fail(Error::validation("params length mismatch"));
  const WeibullShape s{params[0], std::exp(params[0])};
  const std::span<const double> beta = params.subspan(1);
  std::vector<double> g(1 + n_covariates_, 0.0);
  for (std::uint64_t i = 0; i < n_obs_; ++i) {
    const double* row = &covariates_[i * n_covariates_];
    double eta = -0.0;
    for (std::uint64_t j = 0; j < n_covariates_; ++j) eta += row[j] * beta[j];
    const auto [gk, gs] = weibull_grad(data_, i, s, eta);
    g[0] += gk;
    for (std::uint64_t j = 0; j < n_covariates_; ++j) g[1 + j] += row[j] * gs;
  }
  return g;
}

// ---- log-normal -----------------------------------------------------------------------

Result<IntervalCensoredLogNormalModel> IntervalCensoredLogNormalModel::create(
    std::vector<double> time_lower, std::vector<double> time_upper, std::vector<CensoringType> censor_type) {
  auto d = interval_data(std::move(time_lower), std::move(time_upper), std::move(censor_type));
  KR_TRY(d);
  IntervalCensoredLogNormalModel m;
  m.data_ = std::move(*d);
  return m;
}

Result<double> IntervalCensoredLogNormalModel::nll(std::span<const double> params) const {
  if (params.size() != 2) return fail(Error::validation("params length mismatch"));
  const double mu = params[0];
  const double sigma = std::exp(params[1]);
  const auto z = [&](double log_t) { return (log_t - mu) / sigma; };
  bool sigma_checked = false;
  double total = 0.0;
  for (std::size_t i = 0; i < data_.kind.size(); ++i) {
    switch (data_.kind[i]) {
      case CensoringType::Exact: {
        if (!sigma_checked) {
          if (!(sigma > 0.0) || !std::isfinite(sigma)) {
            return fail(Error::validation("sigma must be finite and > 0, got " + kr::platform::plain_float(sigma)));
          }
          sigma_checked = true;
        }
        const double zl = z(data_.log_lower[i]);
        total += -0.5 * zl * zl - std::log(sigma) - kr::core::kHalfLn2Pi - data_.log_lower[i];
        break;
      }
      case CensoringType::Right:
        total += std::log(std::fmax(normal_upper_tail(z(data_.log_lower[i])), kProbFloor));
        break;
      case CensoringType::Left:
        total += std::log(std::fmax(normal_lower_tail(z(data_.log_upper[i])), kProbFloor));
        break;
      case CensoringType::Interval:
        total += std::log(std::fmax(
            normal_lower_tail(z(data_.log_upper[i])) - normal_lower_tail(z(data_.log_lower[i])), kProbFloor));
        break;
    }
  }
  return -total;
}

Result<std::vector<double>> IntervalCensoredLogNormalModel::grad_nll(std::span<const double> params) const {
  if (params.size() != 2) return fail(Error::validation("params length mismatch"));
  const double mu = params[0];
  const double sigma = std::exp(params[1]);
  const auto z = [&](double log_t) { return (log_t - mu) / sigma; };
  double g_mu = 0.0;
  double g_sigma = 0.0;
  for (std::size_t i = 0; i < data_.kind.size(); ++i) {
    switch (data_.kind[i]) {
      case CensoringType::Exact: {
        const double zl = z(data_.log_lower[i]);
        g_mu += -zl / sigma;
        g_sigma += 1.0 - zl * zl;
        break;
      }
      case CensoringType::Right: {
        if (data_.lower[i] == 0.0) break;
        const double zl = z(data_.log_lower[i]);
        const double m = normal_density(zl) / std::fmax(normal_upper_tail(zl), kProbFloor);
        g_mu += -m / sigma;
        g_sigma += -zl * m;
        break;
      }
      case CensoringType::Left:
      case CensoringType::Interval: {
        const double zu = z(data_.log_upper[i]);
        const double pu = normal_density(zu);
        const bool with_lower = data_.kind[i] == CensoringType::Interval && data_.lower[i] > 0.0;
        if (with_lower) {
          const double zl = z(data_.log_lower[i]);
          const double pl = normal_density(zl);
          const double prob = std::fmax(normal_lower_tail(zu) - normal_lower_tail(zl), kProbFloor);
          g_mu += (pu - pl) / (sigma * prob);
          g_sigma += (zu * pu - zl * pl) / prob;
        } else {
          const double prob = std::fmax(normal_lower_tail(zu), kProbFloor);
          g_mu += pu / (sigma * prob);
          g_sigma += zu * pu / prob;
        }
        break;
      }
    }
  }
  return std::vector<double>{g_mu, g_sigma};
}

}  // namespace kr::models::survival
