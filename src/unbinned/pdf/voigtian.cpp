#include "unbinned/pdf/voigtian.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/try.hpp"
#include "platform/number_text.hpp"

namespace kr::unbinned::pdf {

using kr::platform::plain_float;

namespace {

constexpr std::string_view kType = "VoigtianPdf";
constexpr double kSqrt2Ln2 = 1.1774100225154747;

Result<void> check_count(std::span<const double> params) {
  if (params.size() == 3) return {};
  return fail(Error::validation("VoigtianPdf expects 3 params (mu, sigma, gamma), got " +
                                std::to_string(params.size())));
}

Result<void> check_values(double mu, double sigma, double gamma) {
  if (!(std::isfinite(mu) && std::isfinite(sigma) && std::isfinite(gamma)))
    return fail(Error::validation("VoigtianPdf: all params must be finite, got mu=" + plain_float(mu) +
                                  ", sigma=" + plain_float(sigma) + ", gamma=" + plain_float(gamma)));
  if (!(sigma > 0.0 && gamma > 0.0))
    return fail(Error::validation("VoigtianPdf: sigma and gamma must be > 0, got sigma=" + plain_float(sigma) +
                                  ", gamma=" + plain_float(gamma)));
  return {};
}

// The mixture's constants for one (sigma, gamma): the Lorentzian weight eta and the
// Gaussian's and Lorentzian's widths, both set by the combined FWHM f.
struct Widths {
  double eta;
  double s;  // Gaussian standard deviation f / (2 sqrt(2 ln 2))
  double g;  // Lorentzian half-width f / 2
};

Widths widths(double sigma, double gamma) noexcept {
  const double fg = (2.0 * sigma) * kSqrt2Ln2;
  const double fl = 2.0 * gamma;
  const double fg2 = fg * fg;
  const double fl2 = fl * fl;
  const double f = std::pow(fg2 * fg2 * fg + 2.69269 * fg2 * fg2 * fl + 2.42843 * fg2 * fg * fl2 +
                                4.47163 * fg2 * fl2 * fl + 0.07842 * fg * fl2 * fl2 + fl2 * fl2 * fl,
                            0.2);
  const double r = fl / f;
  const double e = 1.36603 * r - 0.47719 * r * r + 0.11116 * r * r * r;
  return {std::min(std::max(e, 0.0), 1.0), f / (2.0 * kSqrt2Ln2), 0.5 * f};
}

inline double shape(double x, double mu, const Widths& w) noexcept {
  const double d = x - mu;
  const double g = std::exp((-0.5 * d * d) / (w.s * w.s)) / (w.s * kSqrt2Pi);
  const double l = w.g / ((w.g * w.g + d * d) * std::numbers::pi);
  return (1.0 - w.eta) * g + w.eta * l;
}

inline double log_or_minus_inf(double v) noexcept { return v > 0.0 ? std::log(v) : -HUGE_VAL; }

// Standard Cauchy mass between t_lo and t_hi. A range on one side of the peak is the
// difference of its two tail masses arccot t = atan(1/t), which keeps the digits that
// atan(t_hi) - atan(t_lo) loses to cancellation near +-pi/2.
double cauchy_mass(double t_lo, double t_hi) noexcept {
  if (t_lo > 0.0) return (std::atan(1.0 / t_lo) - std::atan(1.0 / t_hi)) / std::numbers::pi;
  if (t_hi < 0.0) return (std::atan(-1.0 / t_hi) - std::atan(-1.0 / t_lo)) / std::numbers::pi;
  return (std::atan(t_hi) - std::atan(t_lo)) / std::numbers::pi;
}

struct Point {
  double mu, sigma, gamma;
  Widths w;
  double at(double x) const noexcept { return log_or_minus_inf(shape(x, mu, w)); }
};

Point point(double mu, double sigma, double gamma) { return {mu, sigma, gamma, widths(sigma, gamma)}; }

[[gnu::noinline]] void log_prob_kernel(const double* __restrict x, double* __restrict out, std::size_t n, Point p,
                                       double ln_n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = p.at(x[i]) - ln_n;
}

struct Step {
  Point p;
  double h;
  double c;  // the difference quotient of ln N
};

[[gnu::noinline]] void log_prob_grad_kernel(const double* __restrict x, double* __restrict logp,
                                            double* __restrict grad, std::size_t n, Point p0, double ln_n0,
                                            const Step* steps) {
  for (std::size_t i = 0; i < n; ++i) {
    const double l0 = p0.at(x[i]);
    logp[i] = l0 - ln_n0;
    for (int m = 0; m < 3; ++m) grad[3 * i + m] = (steps[m].p.at(x[i]) - l0) / steps[m].h - steps[m].c;
  }
}

}  // namespace

double VoigtianPdf::eta(double sigma, double gamma) noexcept { return widths(sigma, gamma).eta; }

double VoigtianPdf::voigt_unnorm(double x, double mu, double sigma, double gamma) noexcept {
  return shape(x, mu, widths(sigma, gamma));
}

Result<double> VoigtianPdf::log_norm(double low, double high, double mu, double sigma, double gamma) {
  const Widths w = widths(sigma, gamma);
  const double gauss = normal_mass((low - mu) / w.s, (high - mu) / w.s);
  const double cauchy = cauchy_mass((low - mu) / w.g, (high - mu) / w.g);
  const double n = (1.0 - w.eta) * gauss + w.eta * cauchy;
  if (n <= 0.0) return fail(Error::computation("VoigtianPdf: normalization integral is zero"));
  const double ln_n = std::log(n);
  if (!std::isfinite(ln_n)) return fail(Error::computation("VoigtianPdf: normalization integral is not finite"));
  return ln_n;
}

Result<void> VoigtianPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                         std::span<double> out) const {
  if (auto ok = check_count(params); !ok) return ok;
  const double mu = params[0], sigma = params[1], gamma = params[2];
  if (auto ok = check_values(mu, sigma, gamma); !ok) return ok;
  if (auto ok = check_length(kType, "out", events.n_events(), out.size()); !ok) return ok;
  auto col = lookup(events, false);
  KR_TRY(col);
  auto ln_n = log_norm(col->low, col->high, mu, sigma, gamma);
  KR_TRY(ln_n);
  log_prob_kernel(col->x.data(), out.data(), col->x.size(), point(mu, sigma, gamma), *ln_n);
  return {};
}

Result<void> VoigtianPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                              std::span<double> out_logp, std::span<double> out_grad) const {
  if (auto ok = check_count(params); !ok) return ok;
  const double mu = params[0], sigma = params[1], gamma = params[2];
  if (auto ok = check_values(mu, sigma, gamma); !ok) return ok;
  if (auto ok = check_grad_lengths(kType, events.n_events(), 3, out_logp.size(), out_grad.size()); !ok) return ok;
  auto col = lookup(events, false);
  KR_TRY(col);
  const double h_mu = (std::abs(mu) + 1.0) * 1e-6;
  const double h_sigma = sigma * 1e-6;
  const double h_gamma = gamma * 1e-6;
  const Point shifted[3] = {point(mu + h_mu, sigma, gamma), point(mu, sigma + h_sigma, gamma),
                            point(mu, sigma, gamma + h_gamma)};
  const double h[3] = {h_mu, h_sigma, h_gamma};
  auto n0 = log_norm(col->low, col->high, mu, sigma, gamma);
  KR_TRY(n0);
  Step steps[3];
  for (int m = 0; m < 3; ++m) {
    const Point& p = shifted[m];
    auto nm = log_norm(col->low, col->high, p.mu, p.sigma, p.gamma);
    KR_TRY(nm);
    steps[m] = Step{p, h[m], (*nm - *n0) / h[m]};
  }
  log_prob_grad_kernel(col->x.data(), out_logp.data(), out_grad.data(), col->x.size(), point(mu, sigma, gamma), *n0,
                       steps);
  return {};
}

Result<EventStore> VoigtianPdf::sample(std::span<const double> params, std::uint64_t n_events, Support support,
                                       kr::platform::ChaCha12Rng& rng) const {
  KR_TRY(check_count(params));
  KR_TRY(check_support_count(kType, support));
  const double mu = params[0], sigma = params[1], gamma = params[2];
  KR_TRY(check_values(mu, sigma, gamma));
  const auto [low, high] = support.front();
  KR_TRY(check_finite_support(kType, low, high));

  constexpr std::size_t kGrid = 4096;
  const double dx = (high - low) / static_cast<double>(kGrid - 1);
  const Widths w = widths(sigma, gamma);
  std::vector<double> xs(kGrid), y(kGrid);
  for (std::size_t k = 0; k < kGrid; ++k) {
    xs[k] = static_cast<double>(k) * dx + low;
    y[k] = shape(xs[k], mu, w);
  }
  const auto cdf = trapezoid_cdf(y, dx);
  if (cdf.empty()) return fail(Error::computation("VoigtianPdf::sample failed: numerical integral is non-positive"));
  return sample_store(low, high, invert_table(xs, cdf, low, high, n_events, rng));
}

}  // namespace kr::unbinned::pdf
