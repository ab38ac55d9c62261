#include "models/regression/count.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>

#include "core/try.hpp"
#include "models/regression/aliased.hpp"
#include "models/regression/glm_hessian.hpp"
#include "models/regression/glm_pass.hpp"
#include "models/regression/linear.hpp"
#include "models/regression/row_sum.hpp"

namespace kr::models::regression {

namespace {

using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::promote_double<false>>;

double clamp_nan(double v, double lo, double hi) noexcept { return std::fmin(hi, std::fmax(lo, v)); }

// Sum of y_i and the variance with divisor n, for the start values.
std::pair<double, double> mean_var(const std::vector<std::uint64_t>& y) {
  double sum = 0.0;
  for (std::uint64_t v : y) sum += static_cast<double>(v);
  const double m = sum / static_cast<double>(y.size());
  double ss = 0.0;
  for (std::uint64_t v : y) {
    const double d = static_cast<double>(v) - m;
    ss += d * d;
  }
  return {m, ss / static_cast<double>(y.size())};
}

// The guards of log_alpha.
constexpr double kLogAlphaLow = -10.0;
constexpr double kLogAlphaHigh = 8.0;

// A row's shares of the negative-binomial likelihood at eta (offset included) and theta =
// 1 / alpha: ln(theta + mu), s = mu / (theta + mu) and r = theta / (theta + mu), taken from
// eta - ln theta without forming mu, so that value, slope and curvature stay one smooth function
// at any eta. A mean held at e^700 beyond a clamp was flat in value while its slope went on (an
// offset of 800 on one row left the fit at its start, said to have no maximum inside the guards).
struct NegBinShares {
  double ln_tm;
  double s;
  double r;
};

NegBinShares negbin_shares(double eta, double ln_theta) noexcept {
  const double a = eta - ln_theta;
  const double e = std::exp(-std::fabs(a));
  const double ln_tm = std::fmax(eta, ln_theta) + std::log1p(e);
  const double big = 1.0 / (1.0 + e);
  const double small = e / (1.0 + e);
  if (std::isnan(a)) return {a, a, a};
  return a >= 0.0 ? NegBinShares{ln_tm, big, small} : NegBinShares{ln_tm, small, big};
}

// D(t), the derivative of a row's log-likelihood in t = theta: psi(y + t) - psi(t) + ln t + 1 -
// ln(t + mu) - (y + t) / (t + mu), the last term r (1 + y / t).
double negbin_theta_slope(double y, double theta, double ln_theta, double psi_theta, const NegBinShares& q) {
  return boost::math::digamma(y + theta, NoThrow()) - psi_theta + ln_theta + 1.0 - q.ln_tm - q.r * (1.0 + y / theta);
}

// The log_alpha slope is held at 0 beyond its guards, where the value is held; on a guard it is
// the slope into the box: a start on the lower guard (data whose variance is below their mean)
// read 0 there and stayed, said to show no overdispersion where the maximum lay at 5.3.
bool beyond_alpha_guards(double log_alpha) { return log_alpha > kLogAlphaHigh || log_alpha < kLogAlphaLow; }

}  // namespace

double log_rate_start(std::span<const std::uint64_t> y, const std::optional<std::vector<double>>& offset) {
  double sum_y = 0.0;
  for (std::uint64_t v : y) sum_y += static_cast<double>(v);
  double exposure = static_cast<double>(y.size());
  double shift = 0.0;
  if (offset && !offset->empty()) {
    exposure = 0.0;
    for (double o : *offset) exposure += std::exp(o);
    // Offsets beyond +-700 have exponentials of inf or 0: their sum is taken over the largest.
    if (!std::isnormal(exposure)) {
      shift = *std::max_element(offset->begin(), offset->end());
      exposure = 0.0;
      for (double o : *offset) exposure += std::exp(o - shift);
    }
  }
  const double start = std::log(sum_y / exposure) - shift;
  return std::isfinite(start) ? start : std::numeric_limits<double>::quiet_NaN();
}

double CountData::with_offset(std::size_t i, double eta) const noexcept {
  if (offset) eta += (*offset)[i];
  return eta;
}

Result<PoissonRegressionModel> PoissonRegressionModel::create(DesignInput x,
                                                              std::vector<std::uint64_t> y, bool include_intercept,
                                                              std::optional<std::vector<double>> offset) {
  auto m = std::move(x).build(false, false, true);
  KR_TRY(m);
  KR_TRY(validate_xy_dims(m->n, m->p, m->size(), y.size()));
  if (offset) {
    if (offset->size() != m->n) {
      return fail(Error::validation("offset has wrong length: expected n=" + std::to_string(m->n) + ", got " +
                                    std::to_string(offset->size())));
    }
    if (!all_finite(*offset)) return fail(Error::validation("offset must contain only finite values"));
  }
  CountData data{std::move(*m), std::move(y), std::move(offset), include_intercept, {}};
  KR_TRY_ASSIGN(aliased, find_aliased_columns(data.x, intercept_lead(include_intercept),
                                              coefficient_names(data.x.p, include_intercept)));
  data.aliased = std::move(aliased);
  // The layout serves the negative-binomial model too, which adds log_alpha.
  data.disjoint = disjoint_columns(data.x, data.n_coef() + 1);
  return PoissonRegressionModel(std::move(data));
}

std::vector<double> PoissonRegressionModel::parameter_init() const {
  std::vector<double> init(dim(), 0.0);
  if (d_.include_intercept) {
    const double start = log_rate_start(d_.y, d_.offset);
    if (std::isfinite(start)) init[0] = start;
  }
  return init;
}

kr::Bounds PoissonRegressionModel::parameter_bounds() const {
  kr::Bounds b = unbounded(dim());
  hold_aliased(b, d_.aliased);
  return b;
}

Result<double> PoissonRegressionModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const RowSum s = sum_rows(d_.x.n, d_.x.p, 0, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    predictor_pass(d_.x, begin, end, params, d_.include_intercept, nullptr, [&](std::size_t i, double eta) {
      eta = d_.with_offset(i, eta);
      acc.value += exp_term(eta).m - static_cast<double>(d_.y[i]) * eta;
      return 0.0;
    });
  });
  return s.value;
}

Result<std::vector<double>> PoissonRegressionModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const std::size_t p = d_.x.p;
  RowSum s = sum_rows(d_.x.n, p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* g = acc.grad.data();
    predictor_pass(d_.x, begin, end, params, d_.include_intercept, g, [&](std::size_t i, double eta) {
      return exp_term(d_.with_offset(i, eta)).dm - static_cast<double>(d_.y[i]);
    });
  });
  return std::move(s.grad);
}

Result<kr::NllGrad> PoissonRegressionModel::nll_grad_prepared(const PoissonRegressionModel& /*state*/,
                                                              std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const double* offset = d_.offset ? d_.offset->data() : nullptr;
  RowSum s = glm_value_grad(d_.x, d_.include_intercept, params, 0, [&](std::size_t i, double eta, double*) {
    if (offset) eta += offset[i];
    const ExpTerm t = exp_term(eta);
    const double y = static_cast<double>(d_.y[i]);
    return RowShare{t.m - y * eta, t.dm - y};
  });
  return kr::NllGrad{s.value, std::move(s.grad)};
}

namespace {

// Row i's curvature of the Poisson nll.
auto poisson_curvature(const CountData& d) {
  const double* offset = d.offset ? d.offset->data() : nullptr;
  return [offset](std::size_t i, double eta) { return RowCurvature{exp_term(offset ? eta + offset[i] : eta).d2m}; };
}

}  // namespace

Result<std::vector<double>> PoissonRegressionModel::hessian_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  return glm_hessian_at(d_.x, d_.include_intercept, params, false, poisson_curvature(d_));
}

Result<kr::core::ArrowMatrix> PoissonRegressionModel::hessian_nll_arrow(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  return glm_hessian_arrow(d_.x, d_.disjoint.get(), d_.include_intercept, params, false, poisson_curvature(d_));
}

std::vector<double> PoissonRegressionModel::parameter_scales() const {
  return coefficient_scales(d_.x, d_.include_intercept);
}

std::vector<double> NegativeBinomialRegressionModel::parameter_scales() const {
  std::vector<double> s = coefficient_scales(d_.x, d_.include_intercept);
  s.push_back(1.0);
  return s;
}

std::vector<double> NegativeBinomialRegressionModel::parameter_init() const {
  std::vector<double> init(dim(), 0.0);
  const auto [m, v] = mean_var(d_.y);
  const bool usable = std::isfinite(m) && m > 0.0;
  if (d_.include_intercept && usable) {
    const double start = log_rate_start(d_.y, d_.offset);
    if (std::isfinite(start)) init[0] = start;
  }
  const double alpha0 = usable && std::isfinite(v) ? std::fmax((v - m) / (m * m), 1e-6) : 0.2;
  init.back() = clamp_nan(std::log(alpha0), kLogAlphaLow, kLogAlphaHigh);
  return init;
}

std::vector<std::string> NegativeBinomialRegressionModel::parameter_names() const {
  std::vector<std::string> names = coefficient_names(d_.x.p, d_.include_intercept);
  names.emplace_back("log_alpha");
  return names;
}

std::vector<bool> NegativeBinomialRegressionModel::guard_bounds() const {
  std::vector<bool> guard(dim(), false);
  guard.back() = true;
  return guard;
}

std::string NegativeBinomialRegressionModel::guard_note(std::size_t i, double value) const {
  if (i + 1 != dim() || value > kLogAlphaLow) return {};
  return "log_alpha at its lower guard -10: the data show no overdispersion and the fit is the Poisson fit";
}

kr::Bounds NegativeBinomialRegressionModel::parameter_bounds() const {
  kr::Bounds b = unbounded(dim());
  b.back() = {kLogAlphaLow, kLogAlphaHigh};
  hold_aliased(b, d_.aliased);
  return b;
}

Result<double> NegativeBinomialRegressionModel::nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const double alpha = std::exp(clamp_nan(params.back(), kLogAlphaLow, kLogAlphaHigh));
  const double theta = 1.0 / alpha;
  const double ln_theta = std::log(theta);
  const double lg_theta = boost::math::lgamma(theta, NoThrow());
  const std::span<const double> coef = params.first(params.size() - 1);
  const RowSum s = sum_rows(d_.x.n, d_.x.p, 0, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    predictor_pass(d_.x, begin, end, coef, d_.include_intercept, nullptr, [&](std::size_t i, double eta) {
      const double y = static_cast<double>(d_.y[i]);
      const double e = d_.with_offset(i, eta);
      const double ln_tm = negbin_shares(e, ln_theta).ln_tm;
      const double l = boost::math::lgamma(y + theta, NoThrow()) - lg_theta + theta * (ln_theta - ln_tm) +
                       y * (e - ln_tm);
      acc.value -= l;
      return 0.0;
    });
  });
  return s.value;
}

Result<std::vector<double>> NegativeBinomialRegressionModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const double log_alpha = params.back();
  const double alpha = std::exp(clamp_nan(log_alpha, kLogAlphaLow, kLogAlphaHigh));
  const double theta = 1.0 / alpha;
  const double ln_theta = std::log(theta);
  const double psi_theta = boost::math::digamma(theta, NoThrow());
  const std::span<const double> coef = params.first(params.size() - 1);
  const std::size_t p = d_.x.p;
  const std::size_t k = d_.n_coef();
  // The last slot of the block gradient carries the log_alpha sum.
  RowSum s = sum_rows(d_.x.n, p, k + 1, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* g = acc.grad.data();
    predictor_pass(d_.x, begin, end, coef, d_.include_intercept, g, [&](std::size_t i, double eta) {
      const double y = static_cast<double>(d_.y[i]);
      const NegBinShares q = negbin_shares(d_.with_offset(i, eta), ln_theta);
      const double di = negbin_theta_slope(y, theta, ln_theta, psi_theta, q);
      if (std::isfinite(di)) g[k] += theta * di;
      return (theta + y) * q.s - y;
    });
  });
  std::vector<double> grad = std::move(s.grad);
  for (std::size_t j = 0; j < k; ++j) {
    if (!std::isfinite(grad[j])) grad[j] = 0.0;
  }
  if (beyond_alpha_guards(log_alpha) || !std::isfinite(grad[k])) grad[k] = 0.0;
  return grad;
}

Result<kr::NllGrad> NegativeBinomialRegressionModel::nll_grad_prepared(const NegativeBinomialRegressionModel& /*state*/,
                                                                       std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  const double log_alpha = params.back();
  const double alpha = std::exp(clamp_nan(log_alpha, kLogAlphaLow, kLogAlphaHigh));
  const double theta = 1.0 / alpha;
  const double ln_theta = std::log(theta);
  const double lg_theta = boost::math::lgamma(theta, NoThrow());
  const double psi_theta = boost::math::digamma(theta, NoThrow());
  const std::span<const double> coef = params.first(params.size() - 1);
  const double* offset = d_.offset ? d_.offset->data() : nullptr;
  const std::size_t k = d_.n_coef();
  // As nll and grad_nll: a row's log_alpha term counts only when finite.
  RowSum s = glm_value_grad(d_.x, d_.include_intercept, coef, 1, [&](std::size_t i, double eta, double* extra) {
    const double y = static_cast<double>(d_.y[i]);
    const double e = offset ? eta + offset[i] : eta;
    const NegBinShares q = negbin_shares(e, ln_theta);
    const double l = boost::math::lgamma(y + theta, NoThrow()) - lg_theta + theta * (ln_theta - q.ln_tm) +
                     y * (e - q.ln_tm);
    const double di = negbin_theta_slope(y, theta, ln_theta, psi_theta, q);
    if (std::isfinite(di)) extra[0] += theta * di;
    return RowShare{-l, (theta + y) * q.s - y};
  });
  std::vector<double> grad = std::move(s.grad);
  for (std::size_t j = 0; j < k; ++j) {
    if (!std::isfinite(grad[j])) grad[j] = 0.0;
  }
  if (beyond_alpha_guards(log_alpha) || !std::isfinite(grad[k])) grad[k] = 0.0;
  return kr::NllGrad{s.value, std::move(grad)};
}

namespace {

// Row i's curvatures of the negative-binomial nll at log_alpha = params.back().
auto negbin_curvature(const CountData& d, std::span<const double> params) {
  const double alpha = std::exp(clamp_nan(params.back(), kLogAlphaLow, kLogAlphaHigh));
  const double theta = 1.0 / alpha;
  const double ln_theta = std::log(theta);
  const double psi_theta = boost::math::digamma(theta, NoThrow());
  const double tri_theta = boost::math::trigamma(theta, NoThrow());
  // With t = theta = exp(-log_alpha), per row: d/d eta = mu (t + y) / (t + mu) - y, and
  // d/d log_alpha = t D(t) with D the derivative of the row's log-likelihood in t.
  const double* offset = d.offset ? d.offset->data() : nullptr;
  return [&d, offset, theta, ln_theta, psi_theta, tri_theta](std::size_t i, double eta) {
    const double y = static_cast<double>(d.y[i]);
    // In the shares: 1 / (t + mu) = r / t, mu / (t + mu)^2 = s r / t, t mu / (t + mu)^2 = s r.
    const NegBinShares q = negbin_shares(offset ? eta + offset[i] : eta, ln_theta);
    const double di = negbin_theta_slope(y, theta, ln_theta, psi_theta, q);
    const double ddi = boost::math::trigamma(y + theta, NoThrow()) - tri_theta + 1.0 / theta - q.r / theta -
                       (q.s * q.r / theta - y * q.r * q.r / (theta * theta));
    RowCurvature c;
    c.coef = (theta + y) * q.s * q.r;
    c.cross = y * q.s * q.r - theta * q.s * q.s;
    c.disp = -theta * di - theta * theta * ddi;
    return c;
  };
}

}  // namespace

Result<std::vector<double>> NegativeBinomialRegressionModel::hessian_nll(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  return glm_hessian_at(d_.x, d_.include_intercept, params.first(params.size() - 1), true,
                        negbin_curvature(d_, params));
}

Result<kr::core::ArrowMatrix> NegativeBinomialRegressionModel::hessian_nll_arrow(std::span<const double> params) const {
  KR_TRY(check_params(params, dim()));
  return glm_hessian_arrow(d_.x, d_.disjoint.get(), d_.include_intercept, params.first(params.size() - 1), true,
                           negbin_curvature(d_, params));
}

}  // namespace kr::models::regression
