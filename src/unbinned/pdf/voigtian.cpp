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

using Widths = VoigtianPdf::Widths;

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

Point point(double mu, double sigma, double gamma) { return {mu, sigma, gamma, VoigtianPdf::widths(sigma, gamma)}; }

[[gnu::noinline]] void log_prob_kernel(const double* __restrict x, double* __restrict out, std::size_t n, Point p,
                                       double ln_n) {
  for (std::size_t i = 0; i < n; ++i) out[i] = p.at(x[i]) - ln_n;
}

// One event's scores: d ln V by mu, f and eta, with d = x - mu, G and L the unit Gaussian
// and Lorentzian of widths s and g:
//   dV/dmu = ((1 - eta) G / s^2 + eta L 2 / (g^2 + d^2)) d,
//   dV/df = ((1 - eta) G (d^2 / s^2 - 1) + eta L (d^2 - g^2) / (g^2 + d^2)) / f,
//   dV/deta = L - G.
[[gnu::noinline]] void log_prob_grad_kernel(const double* __restrict x, double* __restrict logp,
                                            double* __restrict grad, std::size_t n, Point p,
                                            VoigtianPdf::Norm nm) {
  const Widths& w = p.w;
  const double is2 = 1.0 / (w.s * w.s), g2 = w.g * w.g, inv_f = 1.0 / w.f;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = x[i] - p.mu;
    const double dd = d * d;
    const double g = std::exp((-0.5 * d * d) / (w.s * w.s)) / (w.s * kSqrt2Pi);
    const double q = 1.0 / (g2 + dd);
    const double l = w.g / ((g2 + dd) * std::numbers::pi);
    const double v = (1.0 - w.eta) * g + w.eta * l;
    logp[i] = log_or_minus_inf(v) - nm.ln_n;
    const double iv = 1.0 / v;
    const double gw = (1.0 - w.eta) * g, lw = w.eta * l;
    const double s_mu = (gw * is2 + lw * (2.0 * q)) * d * iv;
    const double s_f = (gw * (dd * is2 - 1.0) + lw * ((dd - g2) * q)) * inv_f * iv;
    const double s_eta = (l - g) * iv;
    grad[3 * i] = s_mu - nm.d_mu;
    grad[3 * i + 1] = (s_f - nm.d_f) * w.df_dsigma + (s_eta - nm.d_eta) * w.deta_dsigma;
    grad[3 * i + 2] = (s_f - nm.d_f) * w.df_dgamma + (s_eta - nm.d_eta) * w.deta_dgamma;
  }
}

}  // namespace

// f = P^(1/5) with P the Thompson-Cox-Hastings polynomial in fg = 2 sigma sqrt(2 ln 2) and
// fl = 2 gamma; r = fl / f and eta = 1.36603 r - 0.47719 r^2 + 0.11116 r^3.
VoigtianPdf::Widths VoigtianPdf::widths(double sigma, double gamma) noexcept {
  const double fg = (2.0 * sigma) * kSqrt2Ln2;
  const double fl = 2.0 * gamma;
  const double fg2 = fg * fg;
  const double fl2 = fl * fl;
  const double poly = fg2 * fg2 * fg + 2.69269 * fg2 * fg2 * fl + 2.42843 * fg2 * fg * fl2 +
                      4.47163 * fg2 * fl2 * fl + 0.07842 * fg * fl2 * fl2 + fl2 * fl2 * fl;
  const double f = std::pow(poly, 0.2);
  const double r = fl / f;
  const double e = 1.36603 * r - 0.47719 * r * r + 0.11116 * r * r * r;
  const double dp_dfg = 5.0 * fg2 * fg2 + 4.0 * 2.69269 * fg2 * fg * fl + 3.0 * 2.42843 * fg2 * fl2 +
                        2.0 * 4.47163 * fg * fl2 * fl + 0.07842 * fl2 * fl2;
  const double dp_dfl = 2.69269 * fg2 * fg2 + 2.0 * 2.42843 * fg2 * fg * fl + 3.0 * 4.47163 * fg2 * fl2 +
                        4.0 * 0.07842 * fg * fl2 * fl + 5.0 * fl2 * fl2;
  const double df_dp = 0.2 * f / poly;
  const double df_dsigma = df_dp * dp_dfg * (2.0 * kSqrt2Ln2);
  const double df_dgamma = df_dp * dp_dfl * 2.0;
  const double de_dr = e > 0.0 && e < 1.0 ? 1.36603 - 2.0 * 0.47719 * r + 3.0 * 0.11116 * r * r : 0.0;
  const double dr_dsigma = -r / f * df_dsigma;
  const double dr_dgamma = 2.0 / f - r / f * df_dgamma;
  return {std::min(std::max(e, 0.0), 1.0), f / (2.0 * kSqrt2Ln2), 0.5 * f, f,
          df_dsigma, df_dgamma, de_dr * dr_dsigma, de_dr * dr_dgamma};
}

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

// N = (1 - eta) M_G + eta M_L with the Gaussian and Cauchy masses of the range; with z and
// t the bounds in units of s and g, dM_G/dmu = (phi(z_lo) - phi(z_hi)) / s, dM_G/df =
// (z_lo phi(z_lo) - z_hi phi(z_hi)) / f, and the same for M_L with the Cauchy density.
Result<VoigtianPdf::Norm> VoigtianPdf::log_norm_and_grad(double low, double high, double mu, const Widths& w) {
  const double za = (low - mu) / w.s, zb = (high - mu) / w.s;
  const double ta = (low - mu) / w.g, tb = (high - mu) / w.g;
  const double gauss = normal_mass(za, zb);
  const double cauchy = cauchy_mass(ta, tb);
  const double n = (1.0 - w.eta) * gauss + w.eta * cauchy;
  if (n <= 0.0) return fail(Error::computation("VoigtianPdf: normalization integral is zero"));
  const double ln_n = std::log(n);
  if (!std::isfinite(ln_n)) return fail(Error::computation("VoigtianPdf: normalization integral is not finite"));
  const auto phi = [](double z) { return std::isinf(z) ? 0.0 : std::exp(-0.5 * z * z) / kSqrt2Pi; };
  const auto kappa = [](double t) { return std::isinf(t) ? 0.0 : 1.0 / ((1.0 + t * t) * std::numbers::pi); };
  const double dg_mu = (phi(za) - phi(zb)) / w.s;
  const double dl_mu = (kappa(ta) - kappa(tb)) / w.g;
  const double dg_f = (times_vanishing(za, phi(za)) - times_vanishing(zb, phi(zb))) / w.f;
  const double dl_f = (times_vanishing(ta, kappa(ta)) - times_vanishing(tb, kappa(tb))) / w.f;
  return Norm{ln_n, ((1.0 - w.eta) * dg_mu + w.eta * dl_mu) / n, ((1.0 - w.eta) * dg_f + w.eta * dl_f) / n,
              (cauchy - gauss) / n};
}

// The second derivatives: with phi and z as above, s^2 M_G by (mu, mu) = z phi at the ends,
// s f M_G by (mu, f) = (z^2 - 1) phi and f^2 M_G by (f, f) = (z^3 - 2 z) phi (differences
// low end less high end); the Cauchy mass the same with kappa(t) and rho(t) = 2 pi t kappa^2
// (= -kappa'): g^2 by (mu, mu) = rho, g f by (mu, f) = t rho - kappa, f^2 by (f, f) =
// t^2 rho - 2 t kappa. N is linear in eta.
Result<VoigtianPdf::NormHessian> VoigtianPdf::log_norm_hessian(double low, double high, double mu, const Widths& w) {
  auto nm = log_norm_and_grad(low, high, mu, w);
  KR_TRY(nm);
  const double n = std::exp(nm->ln_n);
  const double za = (low - mu) / w.s, zb = (high - mu) / w.s;
  const double ta = (low - mu) / w.g, tb = (high - mu) / w.g;
  // Each end's terms, 0 at an infinite end (where every one of them vanishes).
  struct End {
    double mu, mu_mu, mu_f, f_f;  // of the Gaussian mass: phi, z phi, (z^2 - 1) phi, (z^3 - 2 z) phi
    double l_mu, l_mu_mu, l_mu_f, l_f_f;  // of the Cauchy mass
    double g_f, l_f;  // z phi and t kappa, the first derivatives by f
  };
  const auto end = [](double z, double t) {
    End e{};
    if (!std::isinf(z)) {
      const double phi = std::exp(-0.5 * z * z) / kSqrt2Pi;
      e.mu = phi, e.mu_mu = z * phi, e.mu_f = (z * z - 1.0) * phi, e.f_f = (z * z - 2.0) * z * phi, e.g_f = z * phi;
    }
    if (!std::isinf(t)) {
      const double kappa = 1.0 / ((1.0 + t * t) * std::numbers::pi);
      const double rho = 2.0 * std::numbers::pi * t * kappa * kappa;
      e.l_mu = kappa, e.l_mu_mu = rho, e.l_mu_f = t * rho - kappa, e.l_f_f = (t * rho - 2.0 * kappa) * t;
      e.l_f = t * kappa;
    }
    return e;
  };
  const End a = end(za, ta), b = end(zb, tb);
  const double s = w.s, g = w.g, f = w.f;
  const double gm = (a.mu - b.mu) / s, lm = (a.l_mu - b.l_mu) / g;
  const double gf = (a.g_f - b.g_f) / f, lf = (a.l_f - b.l_f) / f;
  const double gmm = (a.mu_mu - b.mu_mu) / (s * s), lmm = (a.l_mu_mu - b.l_mu_mu) / (g * g);
  const double gmf = (a.mu_f - b.mu_f) / (s * f), lmf = (a.l_mu_f - b.l_mu_f) / (g * f);
  const double gff = (a.f_f - b.f_f) / (f * f), lff = (a.l_f_f - b.l_f_f) / (f * f);
  const double e = w.eta, e1 = 1.0 - w.eta;
  const double n_mm = e1 * gmm + e * lmm, n_mf = e1 * gmf + e * lmf, n_ff = e1 * gff + e * lff;
  const double n_me = lm - gm, n_fe = lf - gf;
  NormHessian out{};
  out.d = *nm;
  const double d[3] = {nm->d_mu, nm->d_f, nm->d_eta};
  const double raw[6] = {n_mm, n_mf, n_me, n_ff, n_fe, 0.0};
  for (std::size_t i = 0, q = 0; i < 3; ++i)
    for (std::size_t j = i; j < 3; ++j, ++q) out.h[q] = raw[q] / n - d[i] * d[j];
  for (double v : out.h)
    if (!std::isfinite(v)) return fail(Error::computation("VoigtianPdf: normalization integral is not finite"));
  return out;
}

// f = P^(1/5): f_ij = f / (5 P) (P_ij - (4 / 5) P_i P_j / P) in (fg, fl), then times the
// factors 2 sqrt(2 ln 2) and 2; r = fl / f: r_ij = -[i = fl] f_j / f^2 - [j = fl] f_i / f^2 -
// fl f_ij / f^2 + 2 fl f_i f_j / f^3, and eta_ij = e'(r) r_ij + e''(r) r_i r_j (0 where eta
// is clamped).
VoigtianPdf::WidthCurvature VoigtianPdf::width_curvature(double sigma, double gamma) noexcept {
  const double fg = (2.0 * sigma) * kSqrt2Ln2, fl = 2.0 * gamma;
  const double c1 = 2.69269, c2 = 2.42843, c3 = 4.47163, c4 = 0.07842;
  const double fg2 = fg * fg, fl2 = fl * fl;
  const double poly = fg2 * fg2 * fg + c1 * fg2 * fg2 * fl + c2 * fg2 * fg * fl2 + c3 * fg2 * fl2 * fl +
                      c4 * fg * fl2 * fl2 + fl2 * fl2 * fl;
  const double pg = 5.0 * fg2 * fg2 + 4.0 * c1 * fg2 * fg * fl + 3.0 * c2 * fg2 * fl2 + 2.0 * c3 * fg * fl2 * fl +
                    c4 * fl2 * fl2;
  const double pl = c1 * fg2 * fg2 + 2.0 * c2 * fg2 * fg * fl + 3.0 * c3 * fg2 * fl2 + 4.0 * c4 * fg * fl2 * fl +
                    5.0 * fl2 * fl2;
  const double pgg = 20.0 * fg2 * fg + 12.0 * c1 * fg2 * fl + 6.0 * c2 * fg * fl2 + 2.0 * c3 * fl2 * fl;
  const double pgl = 4.0 * c1 * fg2 * fg + 6.0 * c2 * fg2 * fl + 6.0 * c3 * fg * fl2 + 4.0 * c4 * fl2 * fl;
  const double pll = 2.0 * c2 * fg2 * fg + 6.0 * c3 * fg2 * fl + 12.0 * c4 * fg * fl2 + 20.0 * fl2 * fl;
  const double f = std::pow(poly, 0.2);
  const double k = f / (5.0 * poly);
  const double f_g = k * pg, f_l = k * pl;
  const double f_gg = k * (pgg - 0.8 * pg * pg / poly), f_gl = k * (pgl - 0.8 * pg * pl / poly),
               f_ll = k * (pll - 0.8 * pl * pl / poly);
  const double r = fl / f, f2 = f * f, f3 = f2 * f;
  const double r_g = -fl * f_g / f2, r_l = 1.0 / f - fl * f_l / f2;
  const double r_gg = -fl * f_gg / f2 + 2.0 * fl * f_g * f_g / f3;
  const double r_gl = -f_g / f2 - fl * f_gl / f2 + 2.0 * fl * f_g * f_l / f3;
  const double r_ll = -2.0 * f_l / f2 - fl * f_ll / f2 + 2.0 * fl * f_l * f_l / f3;
  const double e = 1.36603 * r - 0.47719 * r * r + 0.11116 * r * r * r;
  const bool free = e > 0.0 && e < 1.0;
  const double e1 = free ? 1.36603 - 2.0 * 0.47719 * r + 3.0 * 0.11116 * r * r : 0.0;
  const double e2 = free ? -2.0 * 0.47719 + 6.0 * 0.11116 * r : 0.0;
  const double sg = 2.0 * kSqrt2Ln2, sl = 2.0;
  return {f_gg * sg * sg, f_gl * sg * sl, f_ll * sl * sl, (e1 * r_gg + e2 * r_g * r_g) * sg * sg,
          (e1 * r_gl + e2 * r_g * r_l) * sg * sl, (e1 * r_ll + e2 * r_l * r_l) * sl * sl};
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
  const Point p = point(mu, sigma, gamma);
  auto nm = log_norm_and_grad(col->low, col->high, mu, p.w);
  KR_TRY(nm);
  log_prob_grad_kernel(col->x.data(), out_logp.data(), out_grad.data(), col->x.size(), p, *nm);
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
