#include "models/tweedie/models.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>

#include "core/math_constants.hpp"
#include "core/try.hpp"
#include "models/regression/aliased.hpp"
#include "models/regression/glm_hessian.hpp"
#include "models/regression/glm_pass.hpp"
#include "models/regression/row_sum.hpp"

namespace kr::models::tweedie {

namespace {

using kr::models::regression::RowSum;
using kr::models::regression::sum_rows;
using kr::models::regression::glm_hessian_at;
using kr::models::regression::glm_hessian_arrow;
using kr::models::regression::RowCoupling;
using kr::models::regression::RowCurvature;
using kr::models::regression::RowShare;
using kr::models::regression::glm_value_grad;
using kr::models::regression::predictor_pass;

using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::promote_double<false>>;

constexpr double kMaxFinite = std::numeric_limits<double>::max();

// A NaN stays NaN (fmin/fmax would drop it).
double clamp700(double v) noexcept { return v > 700.0 ? 700.0 : (v < -700.0 ? -700.0 : v); }

bool unusable(double v) noexcept { return v == 0.0 || !std::isfinite(v); }

// The design and whether its intercept is implicit: the shape checks, then the matrix
// (viewed where the caller's memory allows), with the column of ones added only to a design
// without columns.
struct Design {
  DenseX x;
  bool implicit = false;
};

Result<Design> design(DesignInput& x, std::size_t y_len, bool include_intercept) {
  const std::uint64_t n = x.n_rows();
  const std::uint64_t p = n == 0 ? (include_intercept ? 1 : 0) : x.n_cols() + (include_intercept ? 1 : 0);
  KR_TRY(kr::models::regression::validate_xy_dims(n, p, n * p, y_len));
  const bool ones = include_intercept && x.n_cols() == 0;
  auto m = std::move(x).build(ones, include_intercept, true);
  KR_TRY(m);
  return Design{std::move(*m), include_intercept && !ones};
}

std::vector<std::string> glm_names(std::uint64_t p, bool include_intercept, const char* scale) {
  std::vector<std::string> names;
  const std::uint64_t covariates = include_intercept ? p - 1 : p;
  if (include_intercept) names.emplace_back("intercept");
  for (std::uint64_t j = 0; j < covariates; ++j) names.push_back("beta_" + std::to_string(j));
  names.emplace_back(scale);
  return names;
}

// The guards: each coefficient within +-20, widened for a column whose root mean square r
// is below 1 to +-20 / r (20 of the linear predictor per unit of the column's size), so
// that a column in small units does not hold its coefficient short of the optimum;
// log_alpha (log_phi) within 10. The intercept's guards sit about `intercept_centre` (the
// log of the response's unit) and the dispersion's about `dispersion_centre` (its log in
// that unit), so that a fit of y c is the fit of y with the intercept moved by ln c: GDP in
// US$ (1e10..1e13) put the optimum's intercept of 24.55 beyond a guard at 20. They are
// widened by `intercept_reach`, so that a column far from zero does not hold the intercept
// short of the optimum (see intercept_reach).
// The log of the mean of the positive values of y, the intercept of the intercept-only fit
// (`fallback` where there are none, or the mean leaves the doubles).
double log_mean_positive(const std::vector<double>& y, double fallback) {
  double s = 0.0;
  std::uint64_t count = 0;
  for (double v : y) {
    if (v > 0.0) {
      s += v;
      ++count;
    }
  }
  const double m = count > 0 ? s / static_cast<double>(count) : 0.0;
  return m > 0.0 && std::isfinite(m) ? std::log(m) : fallback;
}

double coefficient_guard(double scale) { return 20.0 * std::fmax(scale, 1.0); }

// How far the intercept has to move to offset the covariates, each coefficient at its guard:
// the sum of |mean of the column| times that guard. The intercept of a fit is the log of the
// mean response less b_j times each column's mean: a column of calendar years, or of values
// shifted by 1e3 (Girth + 1000 of the trees data: intercept -145 at a slope of 0.145), puts
// it far beyond +-20 of the response's unit, where the fit said no maximum was inside the guards.
double intercept_reach(const std::vector<double>& scales, const std::vector<double>& means, bool intercept) {
  if (!intercept) return 0.0;
  double reach = 0.0;
  for (std::size_t j = 1; j < scales.size() && j < means.size(); ++j) {
    reach += std::fabs(means[j]) * coefficient_guard(scales[j]);
  }
  return std::isfinite(reach) ? reach : std::numeric_limits<double>::max();
}

kr::Bounds glm_bounds(const std::vector<double>& scales, bool intercept, double intercept_centre,
                      double intercept_reach, double dispersion_centre) {
  kr::Bounds b;
  b.reserve(scales.size() + 1);
  for (const double s : scales) b.emplace_back(-coefficient_guard(s), coefficient_guard(s));
  if (intercept && !b.empty()) {
    b[0].first += intercept_centre - intercept_reach;
    b[0].second += intercept_centre + intercept_reach;
  }
  b.emplace_back(dispersion_centre - 10.0, dispersion_centre + 10.0);
  return b;
}

// The mean of the logs of the positive values of y (0 without any): the log of the
// response's unit, its geometric mean, which a heavy tail does not pull as it pulls the
// mean (a slope of 25 on a normal column put the log of the mean at 75, the intercept 0.5).
double log_unit(const std::vector<double>& y) {
  double s = 0.0;
  std::uint64_t count = 0;
  for (double v : y) {
    if (v > 0.0) {
      s += std::log(v);
      ++count;
    }
  }
  const double m = count > 0 ? s / static_cast<double>(count) : 0.0;
  return std::isfinite(m) ? m : 0.0;
}

Result<void> check_length(std::span<const double> params, std::uint64_t dim) {
  if (params.size() != dim) return fail(Error::validation("params length mismatch"));
  return {};
}

// Unit deviance of the Tweedie law for y > 0.
double tweedie_deviance(double y, double mu, double q) noexcept {
  return 2.0 * (std::pow(mu, 2.0 - q) / (2.0 - q) + std::pow(y, 2.0 - q) / ((1.0 - q) * (2.0 - q)) -
                y * std::pow(mu, 1.0 - q) / (1.0 - q));
}

// Row i's second derivatives of the Gamma nll at log_alpha; `cross` false leaves out the
// coefficients' cross terms with log_alpha (the search matrix).
struct GammaCurvature {
  const double* y;
  const double* log_y;
  double log_alpha, alpha, psi, tri;
  bool cross;
  RowCurvature operator()(std::size_t i, double eta) const {
    const double mu = std::exp(clamp700(eta));
    if (unusable(mu)) return RowCurvature{};
    const double g_alpha = (y[i] / mu - 1.0 - log_alpha + eta - log_y[i] + psi) * alpha;
    return RowCurvature{alpha * y[i] / mu, cross ? (1.0 - y[i] / mu) * alpha : 0.0,
                        g_alpha + alpha * (alpha * tri - 1.0)};
  }
};

Result<GammaCurvature> gamma_curvature(const std::vector<double>& y, const std::vector<double>& log_y,
                                       double log_alpha, bool cross) {
  const double alpha = std::exp(clamp700(log_alpha));
  if (unusable(alpha)) return fail(Error::computation("Gamma GLM: shape out of range"));
  return GammaCurvature{y.data(),
                        log_y.data(),
                        log_alpha,
                        alpha,
                        boost::math::digamma(alpha, NoThrow()),
                        boost::math::trigamma(alpha, NoThrow()),
                        cross};
}

// The same for the Tweedie nll of power q at phi.
struct TweedieCurvature {
  const double* y;
  double q, phi;
  bool cross;
  RowCurvature operator()(std::size_t i, double eta) const {
    const double mu = std::exp(clamp700(eta));
    if (unusable(mu)) return RowCurvature{};
    const double yi = y[i];
    const double mu1q = std::pow(mu, 1.0 - q);
    const double v = (mu - yi) * mu1q / phi;
    const double coef = mu1q * ((2.0 - q) * mu - (1.0 - q) * yi) / phi;
    double disp = 0.0;
    if (yi > 0.0) {
      const double d = 2.0 * (std::pow(yi, 2.0 - q) / ((1.0 - q) * (2.0 - q)) - mu1q * yi / (1.0 - q) +
                              std::pow(mu, 2.0 - q) / (2.0 - q));
      disp = d / (2.0 * phi);
    } else {
      disp = std::pow(mu, 2.0 - q) / ((2.0 - q) * phi);
    }
    return RowCurvature{coef, cross ? -v : 0.0, disp};
  }
};

Result<TweedieCurvature> tweedie_curvature(const std::vector<double>& y, double q, double log_phi, bool cross) {
  const double phi = std::exp(clamp700(log_phi));
  if (unusable(phi)) return fail(Error::computation("Tweedie GLM: dispersion out of range"));
  return TweedieCurvature{y.data(), q, phi, cross};
}

}  // namespace

GammaRegressionModel::GammaRegressionModel(DenseX x, std::vector<double> y, bool include_intercept, bool implicit)
    : x_(std::move(x)),
      y_(std::move(y)),
      coef_scales_(kr::models::regression::coefficient_scales(x_, implicit)),
      include_intercept_(include_intercept),
      implicit_(implicit) {
  log_y_.reserve(y_.size());
  for (double v : y_) log_y_.push_back(std::log(v));
  log_unit_ = log_unit(y_);
  intercept_reach_ = intercept_reach(coef_scales_, kr::models::regression::column_means(x_, implicit),
                                     include_intercept_);
}

Result<GammaRegressionModel> GammaRegressionModel::create(DesignInput x, std::vector<double> y,
                                                          bool include_intercept) {
  for (double v : y) {
    if (!std::isfinite(v) || !(v > 0.0)) {
      return fail(Error::validation("Gamma GLM: y must be strictly positive and finite"));
    }
  }
  auto m = design(x, y.size(), include_intercept);
  KR_TRY(m);
  GammaRegressionModel model(std::move(m->x), std::move(y), include_intercept, m->implicit);
  KR_TRY_ASSIGN(aliased, kr::models::regression::find_aliased_columns(
                             model.x_, kr::models::regression::intercept_lead(m->implicit), model.parameter_names()));
  model.aliased_ = std::move(aliased);
  model.disjoint_ = kr::models::regression::disjoint_columns(model.x_, model.dim());
  return model;
}

std::vector<double> GammaRegressionModel::parameter_init() const {
  std::vector<double> init(dim(), 0.0);
  if (include_intercept_) init[0] = log_mean_positive(y_, log_unit_);
  return init;
}

std::vector<std::string> GammaRegressionModel::parameter_names() const {
  return glm_names(n_coef(), include_intercept_, "log_alpha");
}

kr::Bounds GammaRegressionModel::parameter_bounds() const {
  kr::Bounds b = glm_bounds(coef_scales_, include_intercept_, log_unit_, intercept_reach_, 0.0);
  kr::models::regression::hold_aliased(b, aliased_);
  return b;
}

Result<double> GammaRegressionModel::nll(std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const double log_alpha = params.back();
  const double alpha = std::exp(clamp700(log_alpha));
  if (unusable(alpha)) return kMaxFinite;
  const double lg = boost::math::lgamma(alpha, NoThrow());
  std::atomic<bool> bad{false};
  const RowSum s = sum_rows(x_.n, x_.p, 0, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    // A row whose mean is not usable makes the value the largest double.
    predictor_pass(x_, begin, end, params, implicit_, nullptr, [&](std::size_t i, double eta) {
      const double mu = std::exp(clamp700(eta));
      if (unusable(mu)) {
        bad.store(true, std::memory_order_relaxed);
        return 0.0;
      }
      const double y = y_[i];
      acc.value += y * alpha / mu + (eta * alpha - log_alpha * alpha - std::log(y) * (alpha - 1.0)) + lg;
      return 0.0;
    });
  });
  return bad.load(std::memory_order_relaxed) ? kMaxFinite : s.value;
}

Result<std::vector<double>> GammaRegressionModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const double log_alpha = params.back();
  const double alpha = std::exp(clamp700(log_alpha));
  if (unusable(alpha)) return std::vector<double>(dim(), 0.0);
  const double psi = boost::math::digamma(alpha, NoThrow());
  const std::size_t p = x_.p;
  const std::size_t k = n_coef();
  RowSum s = sum_rows(x_.n, p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* g = acc.grad.data();
    // A row whose mean is not usable adds nothing (its weight 0 adds zeros to the sums).
    predictor_pass(x_, begin, end, params, implicit_, g, [&](std::size_t i, double eta) {
      const double mu = std::exp(clamp700(eta));
      if (unusable(mu)) return 0.0;
      const double y = y_[i];
      g[k] += (y / mu + (-1.0 - log_alpha + eta - std::log(y)) + psi) * alpha;
      return (1.0 - y / mu) * alpha;
    });
  });
  return std::move(s.grad);
}

Result<kr::NllGrad> GammaRegressionModel::nll_grad_prepared(const GammaRegressionModel& /*state*/,
                                                            std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const double log_alpha = params.back();
  const double alpha = std::exp(clamp700(log_alpha));
  if (unusable(alpha)) return kr::NllGrad{kMaxFinite, std::vector<double>(dim(), 0.0)};
  const double lg = boost::math::lgamma(alpha, NoThrow());
  const double psi = boost::math::digamma(alpha, NoThrow());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A row whose mean is not usable makes the value the largest double (as nll) and adds
  // nothing to the gradient (as grad_nll).
  auto s = glm_value_grad(x_, implicit_, params.first(n_coef()), 1, [&](std::size_t i, double eta, double* extra) {
    const double mu = std::exp(clamp700(eta));
    if (unusable(mu)) return RowShare{kInf, 0.0};
    const double y = y_[i];
    const double ly = log_y_[i];
    extra[0] += (y / mu + (-1.0 - log_alpha + eta - ly) + psi) * alpha;
    return RowShare{y * alpha / mu + (eta * alpha - log_alpha * alpha - ly * (alpha - 1.0)) + lg,
                    (1.0 - y / mu) * alpha};
  });
  return kr::NllGrad{std::isfinite(s.value) ? s.value : kMaxFinite, std::move(s.grad)};
}

Result<std::vector<double>> GammaRegressionModel::hessian_nll(std::span<const double> params) const {
  return hessian(params, true);
}

Result<std::vector<double>> GammaRegressionModel::search_hessian_nll(std::span<const double> params) const {
  return hessian(params, false);
}

Result<std::vector<double>> GammaRegressionModel::hessian(std::span<const double> params, bool cross) const {
  KR_TRY(check_length(params, dim()));
  KR_TRY_ASSIGN(w, gamma_curvature(y_, log_y_, params.back(), cross));
  return glm_hessian_at(x_, implicit_, params.first(n_coef()), true, w);
}

Result<kr::core::ArrowMatrix> GammaRegressionModel::hessian_nll_arrow(std::span<const double> params) const {
  return arrow_hessian(params, true);
}

Result<kr::core::ArrowMatrix> GammaRegressionModel::search_hessian_nll_arrow(const GammaRegressionModel& /*state*/,
                                                                             std::span<const double> params) const {
  return arrow_hessian(params, false);
}

Result<kr::core::ArrowMatrix> GammaRegressionModel::arrow_hessian(std::span<const double> params, bool cross) const {
  KR_TRY(check_length(params, dim()));
  KR_TRY_ASSIGN(w, gamma_curvature(y_, log_y_, params.back(), cross));
  return glm_hessian_arrow(x_, disjoint_.get(), implicit_, params.first(n_coef()), true, w);
}

std::vector<double> GammaRegressionModel::parameter_scales() const {
  std::vector<double> s = coef_scales_;
  s.push_back(1.0);
  return s;
}

TweedieRegressionModel::TweedieRegressionModel(DenseX x, std::vector<double> y, double power, bool include_intercept,
                                               bool implicit)
    : x_(std::move(x)),
      y_(std::move(y)),
      coef_scales_(kr::models::regression::coefficient_scales(x_, implicit)),
      power_(power),
      include_intercept_(include_intercept),
      implicit_(implicit),
      log_unit_(log_unit(y_)),
      intercept_reach_(intercept_reach(coef_scales_, kr::models::regression::column_means(x_, implicit),
                                       include_intercept_)) {}

Result<TweedieRegressionModel> TweedieRegressionModel::create(DesignInput x,
                                                              std::vector<double> y, bool include_intercept,
                                                              double power) {
  if (!(power > 1.0 && power < 2.0)) return fail(Error::validation("Tweedie power p must be in (1, 2)"));
  for (double v : y) {
    if (!std::isfinite(v) || v < 0.0) return fail(Error::validation("Tweedie GLM: y must be non-negative and finite"));
  }
  auto m = design(x, y.size(), include_intercept);
  KR_TRY(m);
  TweedieRegressionModel model(std::move(m->x), std::move(y), power, include_intercept, m->implicit);
  KR_TRY_ASSIGN(aliased, kr::models::regression::find_aliased_columns(
                             model.x_, kr::models::regression::intercept_lead(m->implicit), model.parameter_names()));
  model.aliased_ = std::move(aliased);
  model.disjoint_ = kr::models::regression::disjoint_columns(model.x_, model.dim());
  return model;
}

std::vector<double> TweedieRegressionModel::parameter_init() const {
  // The dispersion phi of Var y = phi mu^p is in units of y^(2 - p).
  std::vector<double> init(dim(), 0.0);
  if (include_intercept_) {
    init[0] = log_mean_positive(y_, log_unit_);
    init.back() = (2.0 - power_) * log_unit_;
  }
  return init;
}

std::vector<std::string> TweedieRegressionModel::parameter_names() const {
  return glm_names(n_coef(), include_intercept_, "log_phi");
}

kr::Bounds TweedieRegressionModel::parameter_bounds() const {
  kr::Bounds b = glm_bounds(coef_scales_, include_intercept_, log_unit_, intercept_reach_,
                            include_intercept_ ? (2.0 - power_) * log_unit_ : 0.0);
  kr::models::regression::hold_aliased(b, aliased_);
  return b;
}

Result<double> TweedieRegressionModel::nll(std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const double log_phi = params.back();
  const double phi = std::exp(clamp700(log_phi));
  if (unusable(phi)) return kMaxFinite;
  const double q = power_;
  std::atomic<bool> bad{false};
  const RowSum s = sum_rows(x_.n, x_.p, 0, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    // A row whose mean is not usable makes the value the largest double.
    predictor_pass(x_, begin, end, params, implicit_, nullptr, [&](std::size_t i, double eta) {
      const double mu = std::exp(clamp700(eta));
      if (unusable(mu)) {
        bad.store(true, std::memory_order_relaxed);
        return 0.0;
      }
      const double y = y_[i];
      if (y > 0.0) {
        acc.value += 0.5 * (log_phi + kr::core::kLn2Pi + q * std::log(y)) + tweedie_deviance(y, mu, q) / (2.0 * phi);
      } else {
        acc.value += std::pow(mu, 2.0 - q) / ((2.0 - q) * phi);
      }
      return 0.0;
    });
  });
  return bad.load(std::memory_order_relaxed) ? kMaxFinite : s.value;
}

Result<std::vector<double>> TweedieRegressionModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const double phi = std::exp(clamp700(params.back()));
  if (unusable(phi)) return std::vector<double>(dim(), 0.0);
  const double q = power_;
  const std::size_t p = x_.p;
  const std::size_t k = n_coef();
  RowSum s = sum_rows(x_.n, p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* g = acc.grad.data();
    // A row whose mean is not usable adds nothing (its weight 0 adds zeros to the sums).
    predictor_pass(x_, begin, end, params, implicit_, g, [&](std::size_t i, double eta) {
      const double mu = std::exp(clamp700(eta));
      if (unusable(mu)) return 0.0;
      const double y = y_[i];
      const double v = (mu - y) * std::pow(mu, 1.0 - q) / phi;
      if (y > 0.0) {
        const double d = 2.0 * (std::pow(y, 2.0 - q) / ((1.0 - q) * (2.0 - q)) -
                                std::pow(mu, 1.0 - q) * y / (1.0 - q) + std::pow(mu, 2.0 - q) / (2.0 - q));
        g[k] += 0.5 - d / (2.0 * phi);
      } else {
        g[k] += -std::pow(mu, 2.0 - q) / ((2.0 - q) * phi);
      }
      return v;
    });
  });
  return std::move(s.grad);
}

Result<kr::NllGrad> TweedieRegressionModel::nll_grad_prepared(const TweedieRegressionModel& /*state*/,
                                                              std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const double log_phi = params.back();
  const double phi = std::exp(clamp700(log_phi));
  if (unusable(phi)) return kr::NllGrad{kMaxFinite, std::vector<double>(dim(), 0.0)};
  const double q = power_;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  auto s = glm_value_grad(x_, implicit_, params.first(n_coef()), 1, [&](std::size_t i, double eta, double* extra) {
    const double mu = std::exp(clamp700(eta));
    if (unusable(mu)) return RowShare{kInf, 0.0};
    const double y = y_[i];
    const double resid = (mu - y) * std::pow(mu, 1.0 - q) / phi;
    if (y > 0.0) {
      const double d = tweedie_deviance(y, mu, q);
      extra[0] += 0.5 - d / (2.0 * phi);
      return RowShare{0.5 * (log_phi + kr::core::kLn2Pi + q * std::log(y)) + d / (2.0 * phi), resid};
    }
    const double m2 = std::pow(mu, 2.0 - q) / ((2.0 - q) * phi);
    extra[0] -= m2;
    return RowShare{m2, resid};
  });
  return kr::NllGrad{std::isfinite(s.value) ? s.value : kMaxFinite, std::move(s.grad)};
}

Result<std::vector<double>> TweedieRegressionModel::hessian_nll(std::span<const double> params) const {
  return hessian(params, true);
}

Result<std::vector<double>> TweedieRegressionModel::search_hessian_nll(std::span<const double> params) const {
  return hessian(params, false);
}

Result<std::vector<double>> TweedieRegressionModel::hessian(std::span<const double> params, bool cross) const {
  KR_TRY(check_length(params, dim()));
  KR_TRY_ASSIGN(w, tweedie_curvature(y_, power_, params.back(), cross));
  return glm_hessian_at(x_, implicit_, params.first(n_coef()), true, w);
}

Result<kr::core::ArrowMatrix> TweedieRegressionModel::hessian_nll_arrow(std::span<const double> params) const {
  return arrow_hessian(params, true);
}

Result<kr::core::ArrowMatrix> TweedieRegressionModel::search_hessian_nll_arrow(const TweedieRegressionModel& /*state*/,
                                                                               std::span<const double> params) const {
  return arrow_hessian(params, false);
}

Result<kr::core::ArrowMatrix> TweedieRegressionModel::arrow_hessian(std::span<const double> params, bool cross) const {
  KR_TRY(check_length(params, dim()));
  KR_TRY_ASSIGN(w, tweedie_curvature(y_, power_, params.back(), cross));
  return glm_hessian_arrow(x_, disjoint_.get(), implicit_, params.first(n_coef()), true, w);
}

std::vector<double> TweedieRegressionModel::parameter_scales() const {
  std::vector<double> s = coef_scales_;
  s.push_back(1.0);
  return s;
}

}  // namespace kr::models::tweedie
