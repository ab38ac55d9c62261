#include "models/evt/evt.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "core/guard_bound.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::models::evt {

namespace {

constexpr double kOutside = std::numeric_limits<double>::max();
// The shape's zero limit (the Gumbel and exponential forms) differs from the general form by
// about xi z / 2 relative, z the standardised value; the general form keeps its digits at any
// smaller shape (ln(1 + xi z) through log1p, its ratio to xi, the ratio's slope by a series), so
// the limit is taken only where that difference is below a double's rounding (|z| up to 2^8)
// and the general form's 1 / xi and xi z would leave the normal doubles long before.
constexpr double kTinyShape = 0x1p-60;
constexpr double kShapeStep = 1e-5;
// Below xi = -1 the GEV and GPD densities grow without bound at the upper end point, so the
// likelihood has no maximum there: a run that follows it stops against the largest value
// with a huge gradient and a tiny Newton decrement (it looked converged). The shape's guard
// sits at -1; every proper local maximum lies above it.
constexpr double kLowestShape = -1.0;
// The largest |ln sd| of GEV data: the box of log_sigma reaches 10 beyond it, and the fit's
// scale stays well inside the clamp of log_sigma at +-700.
constexpr double kLargestLogSpread = 695.0;

double sigma_of(double log_sigma) {
  if (std::isnan(log_sigma)) return log_sigma;
  return std::exp(log_sigma < -700.0 ? -700.0 : (log_sigma > 700.0 ? 700.0 : log_sigma));
}

bool sigma_ok(double sigma) { return std::isfinite(sigma) && sigma > 0.0; }

// (sigma / xi) expm1(t) of a level (a GEV return level above mu, a GPD quantile), with sigma =
// e^log_sigma: where expm1(t) or sigma / xi alone leaves the double range, in logs, so that a
// level the doubles hold is found (1e-100 e^750 is 1e225), and a level they do not hold is
// refused by name instead of given as inf.
Result<double> finite_level(double level, double log_sigma, double xi, const char* what) {
  if (std::isfinite(level)) return level;
  return fail(Error::validation(std::string(what) + " lies beyond the double range (log_sigma " +
                                platform::debug_float(log_sigma) + ", xi " + platform::debug_float(xi) + ")"));
}

// t = xi a, and the level at xi = 0 is sigma a: for |t| below 1 it is taken as sigma a expm1(t) / t,
// which keeps every digit as t goes to 0 (expm1(t) is t there), so that a shape near 0 gives the
// level of its own shape, not the zero limit's (sigma a is then below sigma / xi in size).
Result<double> scaled_level(double log_sigma, double xi, double a, double mu, const char* what) {
  const double sigma = sigma_of(log_sigma);
  const double t = xi * a;
  double level = !(std::fabs(t) < 1.0) ? (sigma / xi) * std::expm1(t)
                 : t == 0.0            ? sigma * a
                                       : (sigma * a) * (std::expm1(t) / t);
  if (!std::isfinite(level) && t > 1.0)
    level = std::copysign(std::exp(std::log(sigma) - std::log(std::fabs(xi)) + t + std::log1p(-std::exp(-t))), xi);
  return finite_level(mu + level, log_sigma, xi, what);
}

Result<void> finite_params(std::span<const double> params) {
  for (double v : params)
    if (!std::isfinite(v)) return fail(Error::validation("params must be finite"));
  return {};
}

// A pass over 10^7 values takes a few tenths of a second: every 65536 values it looks for a
// cancel, and a cancelled pass ends as at a point outside the support (the caller's result is
// dropped for the cancel).
bool cancelled_at(std::size_t i) { return (i & 0xFFFF) == 0xFFFF && kr::platform::cancel::cancelled(); }

// The largest |x - centre|, by which the moments below scale their terms: data near 1e-160
// or 1e160 in size would underflow or overflow in their squares.
double largest_offset(const std::vector<double>& v, double centre) {
  double m = 0.0;
  for (double x : v) m = std::fmax(m, std::fabs(x - centre));
  return m;
}

double mean_of(const std::vector<double>& v) {
  const double m = largest_offset(v, 0.0);
  if (m == 0.0) return 0.0;
  double s = 0.0;
  for (double x : v) s += x / m;
  return m * (s / static_cast<double>(v.size()));
}

// The population standard deviation about `centre`, 0 for constant data.
double sd_of(const std::vector<double>& v, double centre) {
  const double m = largest_offset(v, centre);
  if (m == 0.0) return 0.0;
  double ss = 0.0;
  for (double x : v) ss += ((x - centre) / m) * ((x - centre) / m);
  return m * std::sqrt(ss / static_cast<double>(v.size()));
}

double gev_nll(const std::vector<double>& data, double mu, double log_sigma, double xi) {
  const double sigma = sigma_of(log_sigma);
  if (!sigma_ok(sigma)) return kOutside;
  double total = static_cast<double>(data.size()) * log_sigma;
  if (std::fabs(xi) < kTinyShape) {
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (cancelled_at(i)) return kOutside;
      const double z = (data[i] - mu) / sigma;
      total += z + std::exp(-z);
    }
    return total;
  }
  // ln t as log1p(xi z): t^(-1/xi) = exp(-ln t / xi) keeps its digits for shapes near 0.
  const double log_coef = 1.0 + 1.0 / xi;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (cancelled_at(i)) return kOutside;
    const double x = data[i];
    const double xz = xi * (x - mu) / sigma;
    const double t = 1.0 + xz;
    if (t <= 0.0) return kOutside;
    const double lt = std::log1p(xz);
    total += std::exp(-lt / xi) + log_coef * lt;
  }
  return total;
}

double gpd_nll(const std::vector<double>& data, double log_sigma, double xi) {
  const double sigma = sigma_of(log_sigma);
  if (!sigma_ok(sigma)) return kOutside;
  double total = static_cast<double>(data.size()) * log_sigma;
  if (std::fabs(xi) < kTinyShape) {
    double sum = 0.0;
    for (double x : data) sum += x;
    return total + sum / sigma;
  }
  const double log_coef = 1.0 + 1.0 / xi;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (cancelled_at(i)) return kOutside;
    const double xl = xi * data[i] / sigma;
    if (1.0 + xl <= 0.0) return kOutside;
    total += log_coef * std::log1p(xl);
  }
  return total;
}

Error length_mismatch() { return Error::validation("params length mismatch"); }

// d/dxi of ln(1 + xi z) / xi, that is (xi z / (1 + xi z) - ln(1 + xi z)) / xi^2. The two
// terms cancel towards -z^2 / 2 as w = xi z goes to 0 (at xi = 1e-8 the direct form keeps
// only eight digits); there the power series z^2 sum_{k>=2} (-1)^(k+1) (k-1)/k w^(k-2) is
// summed instead, to full precision after at most 14 terms.
double log_ratio_slope(double xi, double z) {
  const double w = xi * z;
  if (std::fabs(w) < 0.05) {
    double sum = 0.0;
    double power = 1.0;
    for (int k = 2; k < 40; ++k) {
      const double term = (k % 2 == 0 ? -1.0 : 1.0) * (static_cast<double>(k - 1) / static_cast<double>(k)) * power;
      sum += term;
      if (std::fabs(term) <= 1e-17 * std::fabs(sum)) break;
      power *= w;
    }
    return z * z * sum;
  }
  return (w / (1.0 + w) - std::log1p(w)) / (xi * xi);
}

// x on a guard of its box, as the fit's verdict reads it (every bound of these models is a guard).
bool at_a_bound(std::span<const double> x, const kr::core::Bounds& bounds) {
  for (std::size_t i = 0; i < x.size() && i < bounds.size(); ++i) {
    for (const double b : {bounds[i].first, bounds[i].second})
      if (kr::core::near_guard_end(x[i], bounds[i].first, bounds[i].second, b)) return true;
  }
  return false;
}

bool inside(const kr::core::Bounds& bounds, const std::vector<double>& p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!(std::isfinite(p[i]) && p[i] > bounds[i].first && p[i] < bounds[i].second)) return false;
  }
  return true;
}

// Sample probability-weighted moments b_r = (1/n) sum_j x_(j) C(j-1, r) / C(n-1, r) of the
// ascending order statistics, r = 0, 1, 2.
std::array<double, 3> weighted_moments(std::vector<double> x) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  std::array<double, 3> b{0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < x.size(); ++j) {
    const double i = static_cast<double>(j);  // j - 1 in the one-based form
    b[0] += x[j];
    b[1] += x[j] * i / (n - 1.0);
    b[2] += x[j] * i * (i - 1.0) / ((n - 1.0) * (n - 2.0));
  }
  for (double& v : b) v /= n;
  return b;
}

}  // namespace

Result<GevModel> GevModel::make(std::vector<double> data) {
  if (data.empty()) return fail(Error::validation("data must be non-empty"));
  for (double x : data)
    if (!std::isfinite(x)) return fail(Error::validation("data must be finite"));
  const auto [lo, hi] = std::minmax_element(data.begin(), data.end());
  if (!std::isfinite(*hi - *lo)) return fail(Error::validation("data range overflows the doubles; rescale the data"));
  GevModel m;
  m.centre_ = mean_of(data);
  m.sd_ = sd_of(data, m.centre_);
  m.spread_ = m.sd_ > 0.0 && std::isfinite(m.sd_) ? m.sd_ : 1.0;
  // sigma = exp(log_sigma) is held within exp(+-700): data whose spread lies near or beyond
  // that have no scale the model can reach (at 1e307 the fit ended on the cap, nll 1.8e308 and
  // a 100-block return level of -2.15e306).
  if (std::fabs(std::log(m.spread_)) > kLargestLogSpread)
    return fail(Error::validation("the spread of the data (sd " + platform::sci_float(m.spread_, 1) +
                                  ") lies beyond the scales sigma = exp(log_sigma) reaches (exp(-700) to exp(700)); "
                                  "rescale the data"));
  m.data_ = std::move(data);
  return m;
}

std::vector<std::string> GevModel::parameter_names() const { return {"mu", "log_sigma", "xi"}; }

kr::core::Bounds GevModel::parameter_bounds() const {
  const double ls = std::log(spread_);
  return {{centre_ - 1e6 * spread_, centre_ + 1e6 * spread_}, {ls - 10.0, ls + 10.0}, {kLowestShape, 5.0}};
}

std::vector<std::vector<double>> GevModel::plateau_restarts(std::span<const double> x) const {
  std::vector<std::vector<double>> out;
  const kr::core::Bounds bounds = parameter_bounds();
  auto add = [&](std::vector<double> p) {
    if (inside(bounds, p) && gev_nll(data_, p[0], p[1], p[2]) < kOutside) out.push_back(std::move(p));
  };
  // Hosking, Wallis and Wood's estimates: the shape k = -xi from the ratio of the weighted
  // moments by their rational approximation (good for |k| < 0.5, clipped to [-0.9, 0.9]
  // here: it is a start, not an estimate), then scale and location in closed form.
  if (data_.size() < 3) return out;
  const std::array<double, 3> b = weighted_moments(data_);
  const double c = (2.0 * b[1] - b[0]) / (3.0 * b[2] - b[0]) - std::log(2.0) / std::log(3.0);
  const double k = std::fmin(std::fmax(7.8590 * c + 2.9554 * c * c, -0.9), 0.9);
  if (!std::isfinite(k)) return out;
  double sigma = 0.0;
  double mu = 0.0;
  if (std::fabs(k) < 1e-6) {
    sigma = (2.0 * b[1] - b[0]) / std::log(2.0);
    mu = b[0] - 0.5772156649015329 * sigma;
  } else {
    const double g = std::tgamma(1.0 + k);
    sigma = (2.0 * b[1] - b[0]) * k / (g * -std::expm1(-k * std::log(2.0)));
    mu = b[0] + sigma * (g - 1.0) / k;
  }
  if (!(sigma > 0.0 && std::isfinite(sigma))) return out;
  const auto [lo, hi] = std::minmax_element(data_.begin(), data_.end());
  // A start of shape xi at the moments' location, its scale widened until every value lies
  // inside the support (an outlier beyond the end point the moments give).
  auto with_shape = [&](double xi) {
    const double need = xi < 0.0 ? -xi * (*hi - mu) : xi * (mu - *lo);
    add({mu, std::log(std::fmax(sigma, 1.1 * need)), xi});
  };
  with_shape(-k);
  // From a guard, also the Gumbel form and a shape on either side of it.
  if (at_a_bound(x, bounds)) {
    for (const double xi : {0.0, -0.5, 0.5}) with_shape(xi);
  }
  return out;
}

std::vector<double> GevModel::parameter_init() const {
  // The moments of make(), kept: four passes over the data that the start would repeat.
  const double m = centre_;
  const double sd = sd_;
  const double s = (sd > 0.0 ? sd : 1e-10) * 2.449489742783178 / 3.141592653589793;
  const double mu = m - 0.5772 * s;
  const double log_sigma = std::log(s);
  // A start outside the support would report the largest double with a zero gradient, and
  // a fit would stop there at once; the Gumbel form's support is the whole line.
  const bool inside = gev_nll(data_, mu, log_sigma, 0.1) < kOutside;
  return {mu, log_sigma, inside ? 0.1 : 0.0};
}

Result<double> GevModel::nll(std::span<const double> x) const {
  if (x.size() != 3) return fail(length_mismatch());
  return gev_nll(data_, x[0], x[1], x[2]);
}

Result<std::vector<double>> GevModel::grad_nll(std::span<const double> x) const {
  if (x.size() != 3) return fail(length_mismatch());
  const double mu = x[0];
  const double log_sigma = x[1];
  const double xi = x[2];
  const double sigma = sigma_of(log_sigma);
  if (!sigma_ok(sigma)) return std::vector<double>(3, 0.0);
  const double n = static_cast<double>(data_.size());
  if (std::fabs(xi) < kTinyShape) {
    double d_mu = 0.0;
    double d_ls = n;
    for (std::size_t i = 0; i < data_.size(); ++i) {
      if (cancelled_at(i)) return std::vector<double>(3, 0.0);
      const double z = (data_[i] - mu) / sigma;
      const double e = std::exp(-z);
      d_mu -= (1.0 - e) / sigma;
      d_ls += z * (e - 1.0);
    }
    const double d_xi =
        (gev_nll(data_, mu, log_sigma, kShapeStep) - gev_nll(data_, mu, log_sigma, -kShapeStep)) / (2.0 * kShapeStep);
    return std::vector<double>{d_mu, d_ls, d_xi};
  }
  std::vector<double> g{0.0, n, 0.0};
  for (std::size_t i = 0; i < data_.size(); ++i) {
    if (cancelled_at(i)) return std::vector<double>(3, 0.0);
    const double z = (data_[i] - mu) / sigma;
    const double t = 1.0 + xi * z;
    if (t <= 0.0) return std::vector<double>(3, 0.0);
    const double lt = std::log1p(xi * z);
    const double p = std::exp(-lt / xi);
    // D = (1 + 1/xi) / t - p / (xi t); the location and scale terms use xi D = (xi + 1 - p) / t,
    // which avoids the cancellation of two terms of size 1/xi.
    const double xi_d = (xi + (1.0 - p)) / t;
    g[0] -= xi_d / sigma;
    g[1] -= xi_d * z;
    // The nll term p + (1 + 1/xi) ln t with p = exp(-g), g = ln t / xi, has the shape slope
    // z / t + g'(xi) (1 - p).
    g[2] += z / t + log_ratio_slope(xi, z) * -std::expm1(-lt / xi);
  }
  return g;
}

namespace {

// The shape's closed-form second derivatives lose their digits to cancellation (terms of size
// 1 / xi^3) near xi = 0: there the Hessian is left to differences of the gradient.
constexpr double kSmallestHessianShape = 1e-3;

Error no_closed_form_hessian() { return Error::computation("no closed-form Hessian at this point"); }

// Derivatives of a L + p (GEV, with p = exp(-L / xi)) or of a L alone (GPD), L = ln(1 + xi z),
// a = 1 + 1/xi, in z (the standardised value) and xi, for one value.
struct ShapeTerms {
  double f_z, f_zz, f_xi, f_xixi, f_zxi;
};
ShapeTerms shape_terms(double z, double xi, bool with_power) {
  const double t = 1.0 + xi * z;
  const double L = std::log1p(xi * z);
  const double a = 1.0 + 1.0 / xi, a1 = -1.0 / (xi * xi), a2 = 2.0 / (xi * xi * xi);
  const double l_z = xi / t, l_zz = -(xi * xi) / (t * t), l_x = z / t, l_xx = -(z * z) / (t * t), l_zx = 1.0 / (t * t);
  ShapeTerms out{a * l_z, a * l_zz, a1 * L + a * l_x, a2 * L + 2.0 * a1 * l_x + a * l_xx, a1 * l_z + a * l_zx};
  if (with_power) {
    // p = exp(-g), g = L / xi.
    const double p = std::exp(-L / xi);
    const double g_z = 1.0 / t, g_zz = -xi / (t * t), g_x = l_x / xi - L / (xi * xi);
    const double g_xx = l_xx / xi - 2.0 * l_x / (xi * xi) + 2.0 * L / (xi * xi * xi), g_zx = -z / (t * t);
    out.f_z -= p * g_z;
    out.f_zz += p * (g_z * g_z - g_zz);
    out.f_xi -= p * g_x;
    out.f_xixi += p * (g_x * g_x - g_xx);
    out.f_zxi += p * (g_z * g_x - g_zx);
  }
  return out;
}

}  // namespace

// The nll term of a value is ln sigma + f(z, xi) with z = (x - mu) / sigma: dz/dmu = -1/sigma,
// dz/dln sigma = -z, and their second derivatives 0, 1/sigma (mixed) and z.
Result<std::vector<double>> GevModel::hessian_nll(std::span<const double> x) const {
  if (x.size() != 3) return fail(length_mismatch());
  const double mu = x[0], xi = x[2];
  const double sigma = sigma_of(x[1]);
  if (!sigma_ok(sigma) || !(std::fabs(xi) >= kSmallestHessianShape) || !std::isfinite(xi) || !std::isfinite(mu))
    return fail(no_closed_form_hessian());
  double h[3][3] = {};
  for (std::size_t i = 0; i < data_.size(); ++i) {
    if (cancelled_at(i)) return fail(kr::platform::cancel::cancelled_error());
    const double z = (data_[i] - mu) / sigma;
    if (!(1.0 + xi * z > 0.0)) return fail(no_closed_form_hessian());
    const ShapeTerms f = shape_terms(z, xi, true);
    h[0][0] += f.f_zz / (sigma * sigma);
    h[0][1] += (f.f_zz * z + f.f_z) / sigma;
    h[1][1] += f.f_zz * z * z + f.f_z * z;
    h[0][2] -= f.f_zxi / sigma;
    h[1][2] -= f.f_zxi * z;
    h[2][2] += f.f_xixi;
  }
  std::vector<double> out(9);
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) out[c * 3 + r] = h[std::min(r, c)][std::max(r, c)];
  for (double v : out)
    if (!std::isfinite(v)) return fail(no_closed_form_hessian());
  return out;
}

Result<double> GevModel::return_level(std::span<const double> params, double return_period) {
  if (params.size() != 3) return fail(Error::validation("params must have length 3"));
  if (auto ok = finite_params(params); !ok) return fail(ok.error());
  // (NaN is refused too: it is not above 1.)
  if (!(return_period > 1.0)) return fail(Error::validation("return_period must be > 1"));
  const double mu = params[0];
  const double xi = params[2];
  // -ln((T - 1) / T) as -ln(1 - 1/T) through log1p: (T - 1) / T rounds to 1 for T above
  // about 9e15, and y to 0 (a level of inf), where y is 1/T to full precision.
  const double y = -std::log1p(-1.0 / return_period);
  // y^(-xi) - 1 as expm1(-xi ln y): no cancellation for shapes near 0.
  return scaled_level(params[1], xi, -std::log(y), mu, "the return level");
}

std::optional<GevModel> GevModel::unit_scale_view() const {
  const int e = std::ilogb(spread_);
  const double s = std::ldexp(1.0, e);
  // The shift: the mean to a whole number of units s, so that the view's data are of unit size
  // about 0 (the mean itself is then at most half a unit from 0).
  const double c = s * std::nearbyint(centre_ / s);
  if (e == 0 && c == 0.0) return std::nullopt;
  // One pass that looks for a cancel (10^7 maxima are 80 MB to fill); the view's centre and
  // spread follow from this model's, as s is a power of two.
  GevModel view;
  view.data_.resize(data_.size());
  for (std::size_t i = 0; i < data_.size(); ++i) {
    if (cancelled_at(i)) return std::nullopt;  // the caller's next evaluation ends on the cancel
    const double v = (data_[i] - c) / s;
    if (!std::isfinite(v)) return std::nullopt;
    view.data_[i] = v;
  }
  view.centre_ = (centre_ - c) / s;
  view.spread_ = spread_ / s;
  view.sd_ = sd_ / s;
  view.factor_ = s;
  view.offset_ = c;
  return view;
}

std::vector<double> GevModel::to_view(std::span<const double> x) const {
  std::vector<double> out(x.begin(), x.end());
  if (out.size() == 3) {
    out[0] = (out[0] - offset_) / factor_;
    out[1] -= std::log(factor_);
  }
  return out;
}

namespace {

// The view's location and log-scale in the user's units (mu s + c, log-scale plus ln s), its nll
// values plus n ln s.
template <class R>
void shift_from_view(R& r, double s, double c, std::size_t n) {
  const double shift = std::log(s);
  if (r.parameters.size() == 3) {
    r.parameters[0] = r.parameters[0] * s + c;
    r.parameters[1] += shift;
  }
  r.nll += static_cast<double>(n) * shift;
  r.initial_nll += static_cast<double>(n) * shift;
}

}  // namespace

void GevModel::from_view(kr::optimize::OptimizationResult& minimum) const {
  shift_from_view(minimum, factor_, offset_, data_.size());
  if (minimum.final_gradient && minimum.final_gradient->size() == 3) (*minimum.final_gradient)[0] /= factor_;
}

void GevModel::from_view(kr::FitResult& fit) const {
  const double s = factor_;
  shift_from_view(fit, s, offset_, data_.size());
  if (!fit.uncertainties.empty()) fit.uncertainties[0] *= s;
  if (fit.covariance && fit.covariance->size() == 9) {
    auto& c = *fit.covariance;
    for (int j = 0; j < 3; ++j) {
      c[j] *= s;      // row 0
      c[3 * j] *= s;  // column 0 (the corner twice: s^2)
    }
  }
}

Result<GpdModel> GpdModel::make(std::vector<double> exceedances) {
  if (exceedances.empty()) return fail(Error::validation("exceedances must be non-empty"));
  for (double x : exceedances)
    if (!(std::isfinite(x) && x > 0.0))
      return fail(Error::validation("exceedances must be strictly positive and finite"));
  GpdModel m;
  m.scale_ = mean_of(exceedances);
  // The box of log_sigma is centred on the log of the mean: an infinite mean left no box.
  if (!std::isfinite(m.scale_)) {
    return fail(Error::validation("exceedances must have a finite mean (their sum must be finite)"));
  }
  m.exceedances_ = std::move(exceedances);
  return m;
}

std::vector<std::string> GpdModel::parameter_names() const { return {"log_sigma", "xi"}; }

kr::core::Bounds GpdModel::parameter_bounds() const {
  const double ls = std::log(scale_);
  return {{ls - 10.0, ls + 10.0}, {kLowestShape, 5.0}};
}

std::vector<std::vector<double>> GpdModel::plateau_restarts(std::span<const double> x) const {
  std::vector<std::vector<double>> out;
  const kr::core::Bounds bounds = parameter_bounds();
  auto add = [&](std::vector<double> p) {
    if (inside(bounds, p) && gpd_nll(exceedances_, p[0], p[1]) < kOutside) out.push_back(std::move(p));
  };
  // Hosking and Wallis' estimates from a0 = mean and a1 = (1/n) sum x_(j) (n - j) / (n - 1):
  // k = a0 / (a0 - 2 a1) - 2, sigma = 2 a0 a1 / (a0 - 2 a1), xi = -k.
  if (exceedances_.size() >= 2) {
    const std::array<double, 3> b = weighted_moments(exceedances_);
    const double a0 = b[0];
    const double a1 = b[0] - b[1];
    const double d = a0 - 2.0 * a1;
    if (d > 0.0) {
      const double sigma = 2.0 * a0 * a1 / d;
      const double k = std::fmin(std::fmax(a0 / d - 2.0, -0.9), 0.9);
      // A bounded tail (k > 0) must reach beyond the largest exceedance.
      const double need = k > 0.0 ? k * *std::max_element(exceedances_.begin(), exceedances_.end()) : 0.0;
      const double wide = std::fmax(sigma, 1.1 * need);
      if (wide > 0.0 && std::isfinite(wide)) add({std::log(wide), -k});
    }
  }
  // The exponential form at the mean: inside the support for any data.
  if (at_a_bound(x, bounds)) add({std::log(scale_), 0.0});
  return out;
}

std::vector<double> GpdModel::parameter_init() const {
  return {std::log(std::fmax(scale_, 1e-10)), 0.1};
}

Result<double> GpdModel::nll(std::span<const double> x) const {
  if (x.size() != 2) return fail(length_mismatch());
  return gpd_nll(exceedances_, x[0], x[1]);
}

Result<std::vector<double>> GpdModel::grad_nll(std::span<const double> x) const {
  if (x.size() != 2) return fail(length_mismatch());
  const double log_sigma = x[0];
  const double xi = x[1];
  const double sigma = sigma_of(log_sigma);
  if (!sigma_ok(sigma)) return std::vector<double>(2, 0.0);
  const double n = static_cast<double>(exceedances_.size());
  if (std::fabs(xi) < kTinyShape) {
    double sum = 0.0;
    for (double v : exceedances_) sum += v;
    const double d_xi =
        (gpd_nll(exceedances_, log_sigma, kShapeStep) - gpd_nll(exceedances_, log_sigma, -kShapeStep)) /
        (2.0 * kShapeStep);
    return std::vector<double>{n - sum / sigma, d_xi};
  }
  std::vector<double> g{n, 0.0};
  for (std::size_t i = 0; i < exceedances_.size(); ++i) {
    if (cancelled_at(i)) return std::vector<double>(2, 0.0);
    const double l = exceedances_[i] / sigma;
    const double t = 1.0 + xi * l;
    if (t <= 0.0) return std::vector<double>(2, 0.0);
    const double a = (1.0 + 1.0 / xi) / t;
    g[0] += -xi * l * a;
    // d/dxi of (1 + 1/xi) ln t is l / t + d/dxi (ln t / xi).
    g[1] += l / t + log_ratio_slope(xi, l);
  }
  return g;
}

// The nll term of an excess is ln sigma + f(y, xi) with y = x / sigma, dy/dln sigma = -y.
Result<std::vector<double>> GpdModel::hessian_nll(std::span<const double> x) const {
  if (x.size() != 2) return fail(length_mismatch());
  const double xi = x[1];
  const double sigma = sigma_of(x[0]);
  if (!sigma_ok(sigma) || !(std::fabs(xi) >= kSmallestHessianShape) || !std::isfinite(xi))
    return fail(no_closed_form_hessian());
  double h00 = 0.0, h01 = 0.0, h11 = 0.0;
  for (std::size_t i = 0; i < exceedances_.size(); ++i) {
    if (cancelled_at(i)) return fail(kr::platform::cancel::cancelled_error());
    const double y = exceedances_[i] / sigma;
    if (!(1.0 + xi * y > 0.0)) return fail(no_closed_form_hessian());
    const ShapeTerms f = shape_terms(y, xi, false);
    h00 += f.f_zz * y * y + f.f_z * y;
    h01 -= f.f_zxi * y;
    h11 += f.f_xixi;
  }
  std::vector<double> out{h00, h01, h01, h11};
  for (double v : out)
    if (!std::isfinite(v)) return fail(no_closed_form_hessian());
  return out;
}

Result<double> GpdModel::quantile(std::span<const double> params, double p) {
  if (params.size() != 2) return fail(Error::validation("params must have length 2"));
  if (auto ok = finite_params(params); !ok) return fail(ok.error());
  if (!(p > 0.0 && p < 1.0)) return fail(Error::validation("p must be in (0, 1)"));
  return scaled_level(params[0], params[1], -std::log1p(-p), 0.0, "the quantile");
}

}  // namespace kr::models::evt
