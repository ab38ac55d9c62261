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
#include "models/regression/exp_term.hpp"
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
using kr::models::regression::ExpTerm;
using kr::models::regression::exp_term;

using NoThrow = boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::errno_on_error>,
    boost::math::policies::pole_error<boost::math::policies::errno_on_error>,
    boost::math::policies::overflow_error<boost::math::policies::errno_on_error>,
    boost::math::policies::evaluation_error<boost::math::policies::errno_on_error>,
    boost::math::policies::promote_double<false>>;

constexpr double kMaxFinite = std::numeric_limits<double>::max();

// The Gamma shape is held within e^+-700 (its guards sit at +-10); a NaN stays NaN (fmin/fmax
// would drop it).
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

// A row's shares of a nll: its value (the Tweedie row's without its constant part), the slopes
// in eta and in the log dispersion, and the three second derivatives.
struct RowTerms {
  double value;
  double d_eta;
  double d_disp;
  double c_eta;
  double c_cross;
  double c_disp;
};

// The Gamma shape's functions, taken once per evaluation.
struct GammaShape {
  double log_alpha, alpha, lg, psi, tri;
};

// Row terms of the Gamma nll alpha (y / mu + eta - ln y - ln alpha) + ln Gamma(alpha), each
// row's ln y (the response's unit) left to a sum taken once, with y / mu the exponential term at
// ln y - eta (mu itself is never formed). A mean clamped at e^+-700 held y / mu flat while
// eta's own term went on, so that responses beyond e^+-700 (y c at c 1e305 or 1e-305) were
// fitted 4 to 21 from the optimum; and rows that carried alpha eta and (alpha - 1) ln y apart
// summed to a value whose rounding (4e-10 at c 1e300) hid the last Newton steps' decrease, so
// that the fit ended with no decrease, not converged.
[[gnu::always_inline]] inline RowTerms gamma_row(double log_y, double eta, const GammaShape& g) noexcept {
  const ExpTerm r = exp_term(log_y - eta);
  const double a = g.alpha;
  const double z = eta - log_y;
  const double d_disp = (r.m - 1.0 - g.log_alpha + z + g.psi) * a;
  return RowTerms{(r.m + z - g.log_alpha) * a + g.lg, (1.0 - r.dm) * a, d_disp, a * r.d2m, (1.0 - r.dm) * a,
                  d_disp + a * (a * g.tri - 1.0)};
}

// Row terms of the Tweedie nll of power q at log dispersion l, the constant part of the
// positive rows, 0.5 (l + ln 2 pi + q ln y), left to a sum taken once. For y > 0 the
// saddle-point deviance over 2 phi, e(A) / (2 - q) + e(B) / ((1 - q)(2 - q)) - e(C) / (1 - q);
// for y = 0 the zero mass e(A) / (2 - q); A = (2 - q) eta - l (mu^(2-q) / phi), B = (2 - q) ln y
// - l and C = ln y + (1 - q) eta - l (y mu^(1-q) / phi), e the exponential term. The three
// exponents meet at eta = ln y, where the deviance is 0 whatever e is. Taking mu and phi apart,
// each clamped at e^+-700, left the means of responses beyond e^+-700 and their dispersions flat
// while the other terms went on.
[[gnu::always_inline]] inline RowTerms tweedie_row(double y, double log_y, double eta, double q, double l) noexcept {
  const ExpTerm ta = exp_term((2.0 - q) * eta - l);
  if (!(y > 0.0)) {
    return RowTerms{ta.m / (2.0 - q), ta.dm, -ta.dm / (2.0 - q), (2.0 - q) * ta.d2m, -ta.d2m, ta.d2m / (2.0 - q)};
  }
  const ExpTerm tb = exp_term((2.0 - q) * log_y - l);
  const ExpTerm tc = exp_term(log_y + (1.0 - q) * eta - l);
  const auto mix = [q](double a, double b, double c) {
    return a / (2.0 - q) + b / ((1.0 - q) * (2.0 - q)) - c / (1.0 - q);
  };
  return RowTerms{mix(ta.m, tb.m, tc.m),
                  ta.dm - tc.dm,
                  -mix(ta.dm, tb.dm, tc.dm),
                  (2.0 - q) * ta.d2m - (1.0 - q) * tc.d2m,
                  tc.d2m - ta.d2m,
                  mix(ta.d2m, tb.d2m, tc.d2m)};
}

// The sum of ln y over the positive responses.
double sum_log_positive(const std::vector<double>& y) {
  double s = 0.0;
  for (double v : y) {
    if (v > 0.0) s += std::log(v);
  }
  return s;
}

bool usable_row(double eta, const RowTerms& t) noexcept { return std::isfinite(eta) && std::isfinite(t.value); }

RowCurvature curvature_of(const RowTerms& t, bool cross) noexcept {
  return RowCurvature{t.c_eta, cross ? t.c_cross : 0.0, t.c_disp};
}

// Row i's second derivatives of the Gamma nll; `cross` false leaves out the coefficients'
// cross terms with log_alpha (the search matrix).
struct GammaCurvature {
  const double* log_y;
  GammaShape g;
  bool cross;
  RowCurvature operator()(std::size_t i, double eta) const {
    const RowTerms t = gamma_row(log_y[i], eta, g);
    return usable_row(eta, t) ? curvature_of(t, cross) : RowCurvature{};
  }
};

Result<GammaShape> gamma_shape(double log_alpha) {
  const double alpha = std::exp(clamp700(log_alpha));
  if (unusable(alpha)) return fail(Error::computation("Gamma GLM: shape out of range"));
  return GammaShape{log_alpha, alpha, boost::math::lgamma(alpha, NoThrow()), boost::math::digamma(alpha, NoThrow()),
                    boost::math::trigamma(alpha, NoThrow())};
}

// The same for the Tweedie nll of power q at log_phi.
struct TweedieCurvature {
  const double* y;
  const double* log_y;
  double q, log_phi;
  bool cross;
  RowCurvature operator()(std::size_t i, double eta) const {
    const RowTerms t = tweedie_row(y[i], log_y[i], eta, q, log_phi);
    return usable_row(eta, t) ? curvature_of(t, cross) : RowCurvature{};
  }
};

Result<TweedieCurvature> tweedie_curvature(const std::vector<double>& y, const std::vector<double>& log_y, double q,
                                           double log_phi, bool cross) {
  if (!std::isfinite(log_phi)) return fail(Error::computation("Tweedie GLM: dispersion out of range"));
  return TweedieCurvature{y.data(), log_y.data(), q, log_phi, cross};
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
  sum_log_y_ = sum_log_positive(y_);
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
  const auto g = gamma_shape(params.back());
  if (!g) return kMaxFinite;
  std::atomic<bool> bad{false};
  const RowSum s = sum_rows(x_.n, x_.p, 0, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    // A row whose terms are not usable makes the value the largest double.
    predictor_pass(x_, begin, end, params, implicit_, nullptr, [&](std::size_t i, double eta) {
      const RowTerms t = gamma_row(log_y_[i], eta, *g);
      if (!usable_row(eta, t)) {
        bad.store(true, std::memory_order_relaxed);
        return 0.0;
      }
      acc.value += t.value;
      return 0.0;
    });
  });
  return bad.load(std::memory_order_relaxed) ? kMaxFinite : s.value + sum_log_y_;
}

Result<std::vector<double>> GammaRegressionModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const auto g = gamma_shape(params.back());
  if (!g) return std::vector<double>(dim(), 0.0);
  const std::size_t p = x_.p;
  const std::size_t k = n_coef();
  RowSum s = sum_rows(x_.n, p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* grad = acc.grad.data();
    // A row whose terms are not usable adds nothing (its weight 0 adds zeros to the sums).
    predictor_pass(x_, begin, end, params, implicit_, grad, [&](std::size_t i, double eta) {
      const RowTerms t = gamma_row(log_y_[i], eta, *g);
      if (!usable_row(eta, t)) return 0.0;
      grad[k] += t.d_disp;
      return t.d_eta;
    });
  });
  return std::move(s.grad);
}

Result<kr::NllGrad> GammaRegressionModel::nll_grad_prepared(const GammaRegressionModel& /*state*/,
                                                            std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const auto g = gamma_shape(params.back());
  if (!g) return kr::NllGrad{kMaxFinite, std::vector<double>(dim(), 0.0)};
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A row whose terms are not usable makes the value the largest double (as nll) and adds
  // nothing to the gradient (as grad_nll).
  auto s = glm_value_grad(x_, implicit_, params.first(n_coef()), 1, [&](std::size_t i, double eta, double* extra) {
    const RowTerms t = gamma_row(log_y_[i], eta, *g);
    if (!usable_row(eta, t)) return RowShare{kInf, 0.0};
    extra[0] += t.d_disp;
    return RowShare{t.value, t.d_eta};
  });
  return kr::NllGrad{std::isfinite(s.value) ? s.value + sum_log_y_ : kMaxFinite, std::move(s.grad)};
}

Result<std::vector<double>> GammaRegressionModel::hessian_nll(std::span<const double> params) const {
  return hessian(params, true);
}

Result<std::vector<double>> GammaRegressionModel::search_hessian_nll(std::span<const double> params) const {
  return hessian(params, false);
}

Result<std::vector<double>> GammaRegressionModel::hessian(std::span<const double> params, bool cross) const {
  KR_TRY(check_length(params, dim()));
  KR_TRY_ASSIGN(g, gamma_shape(params.back()));
  const GammaCurvature w{log_y_.data(), g, cross};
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
  KR_TRY_ASSIGN(g, gamma_shape(params.back()));
  const GammaCurvature w{log_y_.data(), g, cross};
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
                                       include_intercept_)) {
  log_y_.reserve(y_.size());
  for (double v : y_) {
    log_y_.push_back(v > 0.0 ? std::log(v) : 0.0);
    if (v > 0.0) ++n_positive_;
  }
  sum_log_y_ = sum_log_positive(y_);
}

double TweedieRegressionModel::constant(double log_phi) const noexcept {
  const double n = static_cast<double>(n_positive_);
  return 0.5 * (n * (log_phi + kr::core::kLn2Pi) + power_ * sum_log_y_);
}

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
  if (!std::isfinite(log_phi)) return kMaxFinite;
  const double q = power_;
  std::atomic<bool> bad{false};
  const RowSum s = sum_rows(x_.n, x_.p, 0, [&](std::size_t begin, std::size_t end, RowSum& acc) {
    // A row whose terms are not usable makes the value the largest double.
    predictor_pass(x_, begin, end, params, implicit_, nullptr, [&](std::size_t i, double eta) {
      const RowTerms t = tweedie_row(y_[i], log_y_[i], eta, q, log_phi);
      if (!usable_row(eta, t)) {
        bad.store(true, std::memory_order_relaxed);
        return 0.0;
      }
      acc.value += t.value;
      return 0.0;
    });
  });
  return bad.load(std::memory_order_relaxed) ? kMaxFinite : s.value + constant(log_phi);
}

Result<std::vector<double>> TweedieRegressionModel::grad_nll(std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const double log_phi = params.back();
  if (!std::isfinite(log_phi)) return std::vector<double>(dim(), 0.0);
  const double q = power_;
  const std::size_t p = x_.p;
  const std::size_t k = n_coef();
  RowSum s = sum_rows(x_.n, p, dim(), [&](std::size_t begin, std::size_t end, RowSum& acc) {
    double* g = acc.grad.data();
    // A row whose terms are not usable adds nothing (its weight 0 adds zeros to the sums).
    predictor_pass(x_, begin, end, params, implicit_, g, [&](std::size_t i, double eta) {
      const RowTerms t = tweedie_row(y_[i], log_y_[i], eta, q, log_phi);
      if (!usable_row(eta, t)) return 0.0;
      // The slope of the row's constant part, 0.5 for a positive response, beside its terms'.
      g[k] += y_[i] > 0.0 ? 0.5 + t.d_disp : t.d_disp;
      return t.d_eta;
    });
  });
  return std::move(s.grad);
}

Result<kr::NllGrad> TweedieRegressionModel::nll_grad_prepared(const TweedieRegressionModel& /*state*/,
                                                              std::span<const double> params) const {
  KR_TRY(check_length(params, dim()));
  const double log_phi = params.back();
  if (!std::isfinite(log_phi)) return kr::NllGrad{kMaxFinite, std::vector<double>(dim(), 0.0)};
  const double q = power_;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  auto s = glm_value_grad(x_, implicit_, params.first(n_coef()), 1, [&](std::size_t i, double eta, double* extra) {
    const RowTerms t = tweedie_row(y_[i], log_y_[i], eta, q, log_phi);
    if (!usable_row(eta, t)) return RowShare{kInf, 0.0};
    extra[0] += y_[i] > 0.0 ? 0.5 + t.d_disp : t.d_disp;
    return RowShare{t.value, t.d_eta};
  });
  return kr::NllGrad{std::isfinite(s.value) ? s.value + constant(log_phi) : kMaxFinite, std::move(s.grad)};
}

Result<std::vector<double>> TweedieRegressionModel::hessian_nll(std::span<const double> params) const {
  return hessian(params, true);
}

Result<std::vector<double>> TweedieRegressionModel::search_hessian_nll(std::span<const double> params) const {
  return hessian(params, false);
}

Result<std::vector<double>> TweedieRegressionModel::hessian(std::span<const double> params, bool cross) const {
  KR_TRY(check_length(params, dim()));
  KR_TRY_ASSIGN(w, tweedie_curvature(y_, log_y_, power_, params.back(), cross));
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
  KR_TRY_ASSIGN(w, tweedie_curvature(y_, log_y_, power_, params.back(), cross));
  return glm_hessian_arrow(x_, disjoint_.get(), implicit_, params.first(n_coef()), true, w);
}

std::vector<double> TweedieRegressionModel::parameter_scales() const {
  std::vector<double> s = coef_scales_;
  s.push_back(1.0);
  return s;
}

}  // namespace kr::models::tweedie
