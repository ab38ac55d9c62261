#include "models/survival/fine_gray.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numeric>
#include <utility>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "core/sort_in_runs.hpp"
#include "core/try.hpp"
#include "models/regression/aliased.hpp"
#include "models/survival/common.hpp"
#include "platform/cancel.hpp"
#include "platform/memory.hpp"

namespace kr::models::survival {

namespace {

bool time_less(double a, double b) { return std::strong_order(a, b) < 0; }

bool cancel_asked() { return kr::platform::cancel::cancelled(); }

// Rank of a code among tied times: target cause, then competing causes, then censored.
int tie_rank(std::uint32_t code, std::uint32_t target_cause) {
  if (code == target_cause) return 0;
  return code != 0 ? 1 : 2;
}

}  // namespace

Result<FineGrayModel> FineGrayModel::create(std::span<const double> times, std::span<const std::uint32_t> events,
                                            std::span<const std::vector<double>> x, std::uint32_t target_cause) {
  const std::size_t n = times.size();
  if (n == 0) return fail(Error::validation("times must be non-empty"));
  if (events.size() != n || x.size() != n) return fail(Error::validation("times/events/x length mismatch"));
  if (target_cause == 0) return fail(Error::validation("target_cause must be > 0"));
  const std::size_t p = x.front().size();
  if (p == 0) return fail(Error::validation("covariates must have at least 1 column"));
  // Each Newton step solves a p x p system (p^3 work); with p >= n the partial likelihood
  // has no unique maximum anyway.
  if (p >= n) {
    return fail(Error::validation("need more observations than covariates: n = " + std::to_string(n) + ", p = " +
                                  std::to_string(p)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (x[i].size() != p) {
      return fail(Error::validation("x row " + std::to_string(i) + " has " + std::to_string(x[i].size()) +
                                    " columns, expected " + std::to_string(p)));
    }
    for (const double v : x[i]) {
      if (!std::isfinite(v)) return fail(Error::validation("x row " + std::to_string(i) + " has non-finite values"));
    }
  }
  KR_TRY(validate_times_finite_nonnegative(times));
  // Every pass keeps the risk-set sums of the p x p second moments from each row on: the
  // memory they take is checked before any is allocated.
  const unsigned __int128 cells = static_cast<unsigned __int128>(n + 1) * (static_cast<unsigned __int128>(p) * p + p + 1) +
                                  static_cast<unsigned __int128>(n) * (p + 4);
  const unsigned __int128 bytes = cells * sizeof(double);
  const std::uint64_t available = kr::platform::available_memory_bytes();
  if (bytes > available) {
    constexpr unsigned __int128 kMiB = 1 << 20;
    return fail(Error::validation("p = " + std::to_string(p) + " covariates over n = " + std::to_string(n) +
                                  " rows need " + decimal_u128((bytes + kMiB - 1) / kMiB) +
                                  " MiB for the risk-set sums, more than the " +
                                  std::to_string(available >> 20) + " MiB available"));
  }

  FineGrayModel m;
  m.p_ = p;
  m.target_ = target_cause;
  m.times_.assign(times.begin(), times.end());
  m.events_.assign(events.begin(), events.end());
  std::vector<double>& xc = m.xc_;
  xc.resize(n * p);
  for (std::size_t i = 0; i < n; ++i) std::copy(x[i].begin(), x[i].end(), xc.begin() + i * p);
  // Centred and scaled to unit spread: the steps and the checks of the fit see the
  // coefficients per standard deviation, the same whatever the covariates' units (a constant
  // column keeps its zeros). The moments are taken on the column divided by a power of two
  // near its largest value (exact, so the same numbers in the doubles' middle), whose squares
  // neither underflow for a covariate in units of 1e-200 nor overflow in units of 1e200.
  m.spread_.assign(p, 1.0);
  for (std::size_t j = 0; j < p; ++j) {
    double top = 0.0;
    for (std::size_t i = 0; i < n; ++i) top = std::fmax(top, std::abs(xc[i * p + j]));
    const double pre = top > 0.0 ? std::ldexp(1.0, std::ilogb(top)) : 1.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      xc[i * p + j] /= pre;
      sum += xc[i * p + j];
    }
    const double mean = sum / static_cast<double>(n);
    double sum2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      xc[i * p + j] -= mean;
      sum2 += xc[i * p + j] * xc[i * p + j];
    }
    const double sd = std::sqrt(sum2 / static_cast<double>(n));
    const double unit = sd > 0.0 && std::isfinite(sd) ? sd : 1.0;
    for (std::size_t i = 0; i < n; ++i) xc[i * p + j] /= unit;
    if (sd > 0.0 && std::isfinite(sd)) m.spread_[j] = sd * pre;
  }

  m.order_.resize(n);
  std::iota(m.order_.begin(), m.order_.end(), std::size_t{0});
  const bool sorted = kr::core::sort_in_runs(
      m.order_,
      [&](std::size_t a, std::size_t b) {
        if (time_less(times[a], times[b])) return true;
        if (time_less(times[b], times[a])) return false;
        const int ra = tie_rank(events[a], target_cause);
        const int rb = tie_rank(events[b], target_cause);
        return ra != rb ? ra < rb : a < b;
      },
      cancel_asked);
  if (!sorted) return fail(kr::platform::cancel::cancelled_error());

  m.g_minus_.resize(n);
  double g_surv = 1.0;
  std::uint64_t at_risk = n;
  for (std::size_t start = 0; start < n;) {
    const double t = times[m.order_[start]];
    std::size_t end = start;
    std::uint64_t censored = 0;
    std::uint64_t failed = 0;
    for (; end < n && times[m.order_[end]] == t; ++end) {
      if (events[m.order_[end]] == 0) ++censored; else ++failed;
      m.g_minus_[end] = g_surv;
    }
    if (censored > 0 && at_risk > 0) {
      g_surv *= 1.0 - static_cast<double>(censored) / static_cast<double>(at_risk);
    }
    at_risk -= censored + failed;
    start = end;
  }

  m.n_events_ = static_cast<std::uint64_t>(std::count(events.begin(), events.end(), target_cause));
  if (m.n_events_ == 0) return fail(Error::validation("no events of target_cause observed"));

  // A covariate that is a combination of those before it and the constant the partial
  // likelihood absorbs (a constant covariate, every level's dummy of a factor) has no
  // estimate, as in R's coxph on the weighted data: held at 0, reported NaN.
  const kr::models::regression::RowSource rows = [&](const kr::models::regression::RowVisitor& visit) {
    visit(0, n, m.xc_.data());
  };
  KR_TRY_ASSIGN(aliased, kr::models::regression::find_aliased_columns(n, p, rows, {true, 0, "the baseline hazard"},
                                                                      m.parameter_names()));
  m.aliased_ = std::move(aliased);
  return m;
}

std::vector<std::string> FineGrayModel::parameter_names() const {
  std::vector<std::string> names;
  names.reserve(p_);
  for (std::size_t j = 0; j < p_; ++j) names.push_back(beta_name(j));
  return names;
}

kr::Bounds FineGrayModel::parameter_bounds() const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  kr::Bounds b(p_, {-inf, inf});
  for (const kr::core::AliasedCoefficient& a : aliased_) b[a.index] = {0.0, 0.0};
  return b;
}

Result<void> FineGrayModel::check_params(std::span<const double> beta) const {
  if (beta.size() != p_) {
    return fail(Error::validation("expected " + std::to_string(p_) + " parameters, got " + std::to_string(beta.size())));
  }
  return {};
}

Result<PartialLikelihoodTerms> FineGrayModel::terms(std::span<const double> beta) const {
  KR_TRY(check_params(beta));
  PartialLikelihoodTerms t = fg_partial_loglik(order_, times_, events_, xc_, p_, beta, target_, g_minus_);
  if (t.cancelled) return fail(kr::platform::cancel::cancelled_error());
  return t;
}

Result<double> FineGrayModel::nll(std::span<const double> beta) const {
  KR_TRY_ASSIGN(t, terms(beta));
  return -t.loglik;
}

Result<std::vector<double>> FineGrayModel::grad_nll(std::span<const double> beta) const {
  KR_TRY_ASSIGN(t, terms(beta));
  return std::move(t.neg_score);
}

Result<std::vector<double>> FineGrayModel::hessian_nll(std::span<const double> beta) const {
  KR_TRY_ASSIGN(t, terms(beta));
  for (double& h : t.hessian) h = -h;
  return std::move(t.hessian);
}

std::optional<std::string> fine_gray_flat_direction(std::span<const double> hessian, std::size_t p) {
  constexpr double kSingular = 1e-10;
  const auto n = static_cast<Eigen::Index>(p);
  Eigen::VectorXd scale(n);
  std::vector<std::size_t> empty;
  for (Eigen::Index j = 0; j < n; ++j) {
    const double d = -hessian[static_cast<std::size_t>(j) * p + static_cast<std::size_t>(j)];
    if (!(d > 0.0)) empty.push_back(static_cast<std::size_t>(j));
    scale(j) = d > 0.0 ? 1.0 / std::sqrt(d) : 0.0;
  }
  const auto names = [](const std::vector<std::size_t>& idx) {
    std::string out;
    for (const std::size_t j : idx) out += (out.empty() ? "" : ", ") + beta_name(j);
    return out + (idx.size() == 1 ? " is" : " are");
  };
  if (!empty.empty()) return names(empty);
  Eigen::MatrixXd info(n, n);
  for (Eigen::Index a = 0; a < n; ++a) {
    for (Eigen::Index b = 0; b < n; ++b) {
      info(a, b) = -hessian[static_cast<std::size_t>(a) * p + static_cast<std::size_t>(b)] * scale(a) * scale(b);
    }
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(info);
  if (eig.info() == Eigen::Success && eig.eigenvalues()(0) > kSingular) return std::nullopt;
  std::vector<std::size_t> along;
  if (eig.info() == Eigen::Success) {
    const Eigen::VectorXd v = eig.eigenvectors().col(0).cwiseAbs();
    for (Eigen::Index j = 0; j < n; ++j) {
      if (v(j) >= 0.1 * v.maxCoeff()) along.push_back(static_cast<std::size_t>(j));
    }
  } else {
    for (std::size_t j = 0; j < p; ++j) along.push_back(j);
  }
  return names(along);
}

}  // namespace kr::models::survival
