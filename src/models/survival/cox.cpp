#include "models/survival/cox.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>
#include <utility>

#include "core/sort_in_runs.hpp"
#include "core/try.hpp"
#include "models/regression/aliased.hpp"
#include "models/survival/common.hpp"
#include "platform/cancel.hpp"

namespace kr::models::survival {

namespace {

// Rows of a pass between two looks for a cancel (a row costs p^2 with the Hessian).
constexpr std::uint64_t kRowsPerPoll = 4096;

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
  std::vector<double> flat;
  flat.reserve(n * p);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kRowsPerPoll == 0 && kr::platform::cancel::cancelled()) {
      return fail(kr::platform::cancel::cancelled_error());
    }
    if (x[i].size() != p) {
      return fail(Error::validation("X must be rectangular: row " + std::to_string(i) + " has len " +
                                    std::to_string(x[i].size()) + ", expected " + std::to_string(p)));
    }
    for (const double v : x[i]) {
      if (!std::isfinite(v)) return fail(Error::validation("X must contain only finite values"));
    }
    flat.insert(flat.end(), x[i].begin(), x[i].end());
    std::vector<double>().swap(x[i]);  // the rows go as the flat copy grows
  }
  return create(std::move(times), std::move(events), std::move(flat), p, ties);
}

Result<CoxPhModel> CoxPhModel::create(std::vector<double> times, std::vector<bool> events, std::vector<double> x,
                                      std::uint64_t p, CoxTies ties) {
  const auto cancelled = [] { return kr::platform::cancel::cancelled(); };
  const auto poll = [&](std::size_t row) { return row % kRowsPerPoll == 0 && cancelled(); };
  KR_TRY(validate_times_events(times, events.size()));
  const std::size_t n = times.size();
  if (p == 0) return fail(Error::validation("X must have at least 1 feature column"));
  if (x.size() / p != n || x.size() % p != 0) {
    return fail(Error::validation("X must have n rows: expected " + std::to_string(n) + ", got " +
                                  std::to_string(x.size() / p)));
  }
  if (std::none_of(events.begin(), events.end(), [](bool e) { return e; })) {
    return fail(Error::validation("need at least one event"));
  }
  // Column sums row after row: each column's sum adds its values in row order.
  std::vector<double> mean(p, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (poll(i)) return fail(kr::platform::cancel::cancelled_error());
    for (std::size_t j = 0; j < p; ++j) {
      const double v = x[i * p + j];
      if (!std::isfinite(v)) return fail(Error::validation("X must contain only finite values"));
      mean[j] += v;
    }
  }
  for (double& m : mean) m /= static_cast<double>(n);

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const bool sorted = kr::core::sort_in_runs<true>(
      order,
      [&](std::size_t a, std::size_t b) {
        return std::strong_order(times[b], times[a]) < 0;  // descending under the total order
      },
      cancelled);
  if (!sorted) return fail(kr::platform::cancel::cancelled_error());

  CoxPhModel m;
  m.events_.resize(n);
  // Reserved, not filled with zeros first: the first touch of its pages (0.3 s at 10^6 x 50)
  // falls in the polled loop.
  m.x_.reserve(n * p);
  for (std::size_t r = 0; r < n; ++r) {
    if (poll(r)) return fail(kr::platform::cancel::cancelled_error());
    m.events_[r] = events[order[r]];
    const double* from = &x[order[r] * p];
    for (std::size_t j = 0; j < p; ++j) m.x_.push_back(from[j] - mean[j]);
  }
  m.group_starts_.push_back(0);
  for (std::size_t r = 1; r < n; ++r) {
    if (times[order[r]] != times[order[r - 1]]) m.group_starts_.push_back(r);
  }
  m.n_obs_ = n;
  m.n_covariates_ = p;
  m.n_events_ = static_cast<std::uint64_t>(std::count(events.begin(), events.end(), true));
  m.ties_ = ties;
  // The centred covariates against a column of ones: a constant covariate is left as
  // rounding about 0, which is the ones column's multiple.
  const kr::models::regression::RowSource rows = [&m](const kr::models::regression::RowVisitor& visit) {
    visit(0, static_cast<std::size_t>(m.n_obs_), m.x_.data());
  };
  const kr::models::regression::DesignLead lead{true, 0, "the baseline hazard"};
  KR_TRY_ASSIGN(aliased, kr::models::regression::find_aliased_columns(n, p, rows, lead, m.parameter_names()));
  m.aliased_ = std::move(aliased);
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

void CoxPhModel::linear_predictors(std::span<const double> beta, std::vector<double>& eta) const {
  eta.resize(n_obs_);
  for (std::uint64_t i = 0; i < n_obs_; ++i) {
    double e = -0.0;
    for (std::uint64_t j = 0; j < n_covariates_; ++j) e += x_[i * n_covariates_ + j] * beta[j];
    eta[i] = e;
  }
}

// One pass over the risk sets, from the latest time back. The sums of w = exp(eta) over the
// risk set (s0, s1 = sum w x, s2 = sum w x x') and over a group's events (e0, e1, e2) are
// kept in units of exp(shift), shift the largest eta met so far, so that no eta overflows
// or is clamped: the value, its gradient and its Hessian are those of one function for every
// finite beta. `order` 0 gives the value, 1 adds the gradient, 2 the Hessian.
Result<void> CoxPhModel::evaluate(std::span<const double> beta, int order, double& value,
                                  std::vector<double>& grad, std::vector<double>& hess) const {
  // Before the predictors too: a run that meets the cancel error may try further points,
  // each of which must then cost nothing.
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  const std::uint64_t p = n_covariates_;
  std::vector<double> eta;
  linear_predictors(beta, eta);
  const std::size_t p1 = order >= 1 ? p : 0;
  const std::size_t pc = order >= 2 ? p : 0;  // columns of the second moments
  const std::size_t p2 = pc * p;
  double shift = -std::numeric_limits<double>::infinity();
  double s0 = 0.0;
  std::vector<double> s1(p1, 0.0), s2(p2, 0.0), e1(p1), e2(p2), c(p1), a(p1);
  double total = 0.0;
  grad.assign(p1, 0.0);
  hess.assign(p2, 0.0);
  std::uint64_t next_poll = kRowsPerPoll;
  for (std::size_t g = 0; g < group_starts_.size(); ++g) {
    const std::uint64_t begin = group_starts_[g];
    if (begin >= next_poll) {
      if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
      next_poll = begin + kRowsPerPoll;
    }
    const std::uint64_t end = g + 1 < group_starts_.size() ? group_starts_[g + 1] : n_obs_;
    std::fill(e1.begin(), e1.end(), 0.0);
    std::fill(e2.begin(), e2.end(), 0.0);
    std::fill(c.begin(), c.end(), 0.0);
    std::uint64_t k = 0;
    double e0 = 0.0;
    double eta_sum = 0.0;
    for (std::uint64_t i = begin; i < end; ++i) {
      if (eta[i] > shift) {
        const double f = std::exp(shift - eta[i]);
        s0 *= f;
        e0 *= f;
        for (double& v : s1) v *= f;
        for (double& v : e1) v *= f;
        for (double& v : s2) v *= f;
        for (double& v : e2) v *= f;
        shift = eta[i];
      }
      const double w = std::exp(eta[i] - shift);
      const double* xi = &x_[i * p];
      s0 += w;
      for (std::size_t r = 0; r < p1; ++r) s1[r] += w * xi[r];
      for (std::size_t col = 0; col < pc; ++col) {
        for (std::size_t r = 0; r < p; ++r) s2[col * p + r] += w * xi[col] * xi[r];
      }
      if (events_[i]) {
        ++k;
        eta_sum += eta[i];
        e0 += w;
        for (std::size_t r = 0; r < p1; ++r) {
          c[r] += xi[r];
          e1[r] += w * xi[r];
        }
        for (std::size_t col = 0; col < pc; ++col) {
          for (std::size_t r = 0; r < p; ++r) e2[col * p + r] += w * xi[col] * xi[r];
        }
      }
    }
    if (k == 0) continue;
    const double kd = static_cast<double>(k);
    const bool efron = ties_ == CoxTies::Efron;
    const std::uint64_t terms = efron ? k : 1;
    const double mult = efron ? 1.0 : kd;
    total += eta_sum;
    for (std::size_t r = 0; r < p1; ++r) grad[r] -= c[r];
    for (std::uint64_t l = 0; l < terms; ++l) {
      const double f = efron ? static_cast<double>(l) / kd : 0.0;
      const double den = std::fmax(s0 - f * e0, kProbFloor);
      total -= mult * (std::log(den) + shift);
      for (std::size_t r = 0; r < p1; ++r) {
        a[r] = (s1[r] - f * e1[r]) / den;
        grad[r] += mult * a[r];
      }
      for (std::size_t col = 0; col < pc; ++col) {
        for (std::size_t r = 0; r < p; ++r) {
          hess[col * p + r] += mult * ((s2[col * p + r] - f * e2[col * p + r]) / den - a[col] * a[r]);
        }
      }
    }
  }
  // The second moments were formed as w x_c x_r in either order; one triangle stands for
  // both, so the matrix is exactly symmetric.
  for (std::size_t col = 0; col < pc; ++col) {
    for (std::size_t r = col + 1; r < p; ++r) hess[r * p + col] = hess[col * p + r];
  }
  value = -total;
  return {};
}

Result<double> CoxPhModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params));
  double value = 0.0;
  std::vector<double> grad, hess;
  KR_TRY(evaluate(params, 0, value, grad, hess));
  return value;
}

Result<std::vector<double>> CoxPhModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params));
  double value = 0.0;
  std::vector<double> grad, hess;
  KR_TRY(evaluate(params, 1, value, grad, hess));
  return grad;
}

Result<std::vector<double>> CoxPhModel::hessian_nll(std::span<const double> params) const {
  KR_TRY(check_params(params));
  double value = 0.0;
  std::vector<double> grad, hess;
  KR_TRY(evaluate(params, 2, value, grad, hess));
  return hess;
}

std::optional<CoxPhModel> CoxPhModel::unit_scale_view() const {
  std::vector<double> factors = far_column_units(x_, n_obs_, n_covariates_);
  if (factors.empty()) return std::nullopt;
  CoxPhModel view(*this);
  divide_columns(view.x_, n_obs_, factors);
  view.factors_ = std::move(factors);
  return view;
}

std::vector<double> CoxPhModel::to_view(std::span<const double> beta) const {
  return coefficients_to_view(beta, factors_, 0);
}

void CoxPhModel::from_view(kr::optimize::OptimizationResult& minimum) const {
  coefficients_from_view(minimum, factors_, 0);
}

void CoxPhModel::from_view(kr::FitResult& fit) const { coefficients_from_view(fit, factors_, 0); }

std::vector<double> CoxPhModel::parameter_scales() const {
  std::vector<double> sum2(n_covariates_, 0.0);
  for (std::uint64_t i = 0; i < n_obs_; ++i) {
    for (std::uint64_t j = 0; j < n_covariates_; ++j) sum2[j] += x_[i * n_covariates_ + j] * x_[i * n_covariates_ + j];
  }
  std::vector<double> out(n_covariates_, 1.0);
  for (std::uint64_t j = 0; j < n_covariates_; ++j) {
    const double rms = std::sqrt(sum2[j] / static_cast<double>(std::max<std::uint64_t>(n_obs_, 1)));
    if (rms > 0.0 && std::isfinite(rms)) out[j] = 1.0 / rms;
  }
  return out;
}

}  // namespace kr::models::survival
