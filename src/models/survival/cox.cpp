#include "models/survival/cox.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <numeric>
#include <utility>

#include "core/try.hpp"
#include "models/survival/common.hpp"

namespace kr::models::survival {

namespace {

constexpr double kEtaClamp = 700.0;

}  // namespace

Result<CoxPhModel> CoxPhModel::create(std::vector<double> times, std::vector<bool> events,
                                      std::vector<std::vector<double>> x, CoxTies ties) {
  KR_TRY(validate_times_events(times, events.size()));
  const std::size_t n = times.size();
  if (x.empty() || x.front().empty()) return fail(Error::validation("X must have at least 1 feature column"));
  const std::size_t p = x.front().size();
  if (x.size() != n) {
    return fail(Error::validation("X must have n rows: expected " + std::to_string(n) + ", got " +
                                  std::to_string(x.size())));
  }
  if (std::none_of(events.begin(), events.end(), [](bool e) { return e; })) {
    return fail(Error::validation("need at least one event"));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i].size() != p) {
      return fail(Error::validation("X must be rectangular: row " + std::to_string(i) + " has len " +
                                    std::to_string(x[i].size()) + ", expected " + std::to_string(p)));
    }
    for (const double v : x[i]) {
      if (!std::isfinite(v)) return fail(Error::validation("X must contain only finite values"));
    }
  }

  std::vector<double> flat(n * p);
  for (std::size_t i = 0; i < n; ++i) std::copy(x[i].begin(), x[i].end(), flat.begin() + i * p);
  for (std::size_t j = 0; j < p; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += flat[i * p + j];
    const double mean = sum / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) flat[i * p + j] -= mean;
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::strong_order(times[b], times[a]) < 0;  // descending under the total order
  });

  CoxPhModel m;
  m.events_.resize(n);
  m.x_.resize(n * p);
  for (std::size_t r = 0; r < n; ++r) {
    m.events_[r] = events[order[r]];
    std::copy_n(flat.begin() + order[r] * p, p, m.x_.begin() + r * p);
  }
  m.group_starts_.push_back(0);
  for (std::size_t r = 1; r < n; ++r) {
    if (times[order[r]] != times[order[r - 1]]) m.group_starts_.push_back(r);
  }
  m.n_obs_ = n;
  m.n_covariates_ = p;
  m.n_events_ = static_cast<std::uint64_t>(std::count(events.begin(), events.end(), true));
  m.ties_ = ties;
  return m;
}

std::vector<std::string> CoxPhModel::parameter_names() const {
  std::vector<std::string> names;
  names.reserve(n_covariates_);
  for (std::uint64_t j = 0; j < n_covariates_; ++j) names.push_back(beta_name(j));
  return names;
}

Result<void> CoxPhModel::check_params(std::span<const double> params) const {
  if (params.size() != n_covariates_) return fail(Error::validation("params length mismatch"));
  for (const double v : params) {
    if (!std::isfinite(v)) return fail(Error::validation("params must be finite"));
  }
  return {};
}

void CoxPhModel::linear_predictors(std::span<const double> beta, std::vector<double>& eta,
                                   std::vector<double>& w) const {
  eta.resize(n_obs_);
  w.resize(n_obs_);
  for (std::uint64_t i = 0; i < n_obs_; ++i) {
    double e = -0.0;
    for (std::uint64_t j = 0; j < n_covariates_; ++j) e += x_[i * n_covariates_ + j] * beta[j];
    eta[i] = e;
    w[i] = std::exp(std::min(std::max(e, -kEtaClamp), kEtaClamp));
  }
}

Result<double> CoxPhModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params));
  std::vector<double> eta;
  std::vector<double> w;
  linear_predictors(params, eta, w);
  double s0 = 0.0;
  double total = 0.0;
  for (std::size_t g = 0; g < group_starts_.size(); ++g) {
    const std::uint64_t begin = group_starts_[g];
    const std::uint64_t end = g + 1 < group_starts_.size() ? group_starts_[g + 1] : n_obs_;
    std::uint64_t k = 0;
    double eta_sum = 0.0;
    double e0 = 0.0;
    for (std::uint64_t i = begin; i < end; ++i) {
      s0 += w[i];
      if (events_[i]) {
        ++k;
        eta_sum += eta[i];
        e0 += w[i];
      }
    }
    if (k == 0) continue;
    const double kd = static_cast<double>(k);
    double contribution = eta_sum;
    if (ties_ == CoxTies::Efron) {
      for (std::uint64_t l = 0; l < k; ++l) {
        contribution -= std::log(std::fmax(s0 - (static_cast<double>(l) / kd) * e0, kProbFloor));
      }
    } else {
      contribution -= kd * std::log(s0);
    }
    total += contribution;
  }
  return -total;
}

Result<std::vector<double>> CoxPhModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params));
  const std::uint64_t p = n_covariates_;
  std::vector<double> eta;
  std::vector<double> w;
  linear_predictors(params, eta, w);
  double s0 = 0.0;
  std::vector<double> s1(p, 0.0);
  std::vector<double> score(p, 0.0);
  std::vector<double> c(p);
  std::vector<double> e1(p);
  for (std::size_t g = 0; g < group_starts_.size(); ++g) {
    const std::uint64_t begin = group_starts_[g];
    const std::uint64_t end = g + 1 < group_starts_.size() ? group_starts_[g + 1] : n_obs_;
    std::fill(c.begin(), c.end(), 0.0);
    std::fill(e1.begin(), e1.end(), 0.0);
    std::uint64_t k = 0;
    double e0 = 0.0;
    for (std::uint64_t i = begin; i < end; ++i) {
      const double* xi = &x_[i * p];
      s0 += w[i];
      for (std::uint64_t j = 0; j < p; ++j) s1[j] += w[i] * xi[j];
      if (events_[i]) {
        ++k;
        e0 += w[i];
        for (std::uint64_t j = 0; j < p; ++j) {
          c[j] += xi[j];
          e1[j] += w[i] * xi[j];
        }
      }
    }
    if (k == 0) continue;
    const double kd = static_cast<double>(k);
    if (ties_ == CoxTies::Efron) {
      for (std::uint64_t j = 0; j < p; ++j) {
        double a = 0.0;
        for (std::uint64_t l = 0; l < k; ++l) {
          const double f = static_cast<double>(l) / kd;
          a += (s1[j] - f * e1[j]) / std::fmax(s0 - f * e0, kProbFloor);
        }
        score[j] += c[j] - a;
      }
    } else {
      const double den = std::fmax(s0, kProbFloor);
      for (std::uint64_t j = 0; j < p; ++j) score[j] += c[j] - kd * s1[j] / den;
    }
  }
  for (double& v : score) v = -v;
  return score;
}

Result<std::vector<double>> CoxPhModel::hessian_nll(std::span<const double> params) const {
  KR_TRY(check_params(params));
  const std::uint64_t p = n_covariates_;
  std::vector<double> eta;
  std::vector<double> w;
  linear_predictors(params, eta, w);
  // Running sums over the risk set (s*), and over a group's events (e*); second moments
  // are kept in full p x p.
  double s0 = 0.0;
  std::vector<double> s1(p, 0.0), s2(p * p, 0.0), e1(p), e2(p * p), a(p);
  std::vector<double> h(p * p, 0.0);
  for (std::size_t g = 0; g < group_starts_.size(); ++g) {
    const std::uint64_t begin = group_starts_[g];
    const std::uint64_t end = g + 1 < group_starts_.size() ? group_starts_[g + 1] : n_obs_;
    std::fill(e1.begin(), e1.end(), 0.0);
    std::fill(e2.begin(), e2.end(), 0.0);
    std::uint64_t k = 0;
    double e0 = 0.0;
    for (std::uint64_t i = begin; i < end; ++i) {
      const double* xi = &x_[i * p];
      s0 += w[i];
      for (std::uint64_t c = 0; c < p; ++c) {
        s1[c] += w[i] * xi[c];
        for (std::uint64_t r = 0; r < p; ++r) s2[c * p + r] += w[i] * xi[c] * xi[r];
      }
      if (events_[i]) {
        ++k;
        e0 += w[i];
        for (std::uint64_t c = 0; c < p; ++c) {
          e1[c] += w[i] * xi[c];
          for (std::uint64_t r = 0; r < p; ++r) e2[c * p + r] += w[i] * xi[c] * xi[r];
        }
      }
    }
    if (k == 0) continue;
    const double kd = static_cast<double>(k);
    const std::uint64_t terms = ties_ == CoxTies::Efron ? k : 1;
    const double mult = ties_ == CoxTies::Efron ? 1.0 : kd;
    for (std::uint64_t l = 0; l < terms; ++l) {
      const double f = ties_ == CoxTies::Efron ? static_cast<double>(l) / kd : 0.0;
      const double den = std::fmax(s0 - f * e0, kProbFloor);
      for (std::uint64_t c = 0; c < p; ++c) a[c] = (s1[c] - f * e1[c]) / den;
      for (std::uint64_t c = 0; c < p; ++c) {
        for (std::uint64_t r = 0; r < p; ++r) {
          h[c * p + r] += mult * ((s2[c * p + r] - f * e2[c * p + r]) / den - a[c] * a[r]);
        }
      }
    }
  }
  return h;
}

}  // namespace kr::models::survival
