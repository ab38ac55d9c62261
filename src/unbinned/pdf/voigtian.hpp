#pragma once
// Line shape of one observable: a Lorentzian of half-width gamma smeared by a Gaussian of
// width sigma, in the pseudo-Voigt form of Thompson, Cox and Hastings (J. Appl. Cryst. 20
// (1987) 79): with f the combined FWHM of the two widths and eta a weight from
// f_L / f,
//   V(x) = (1 - eta) G(x; mu, f / (2 sqrt(2 ln 2))) + eta L(x; mu, f / 2),
// Gaussian and Lorentzian of that one FWHM, each normalised on the whole line. This
// follows the Voigt profile to about 1 % around the peak; a mixture that kept sigma and
// gamma as the component widths would put the peak up to two thirds too high.
// Truncated to the observable's (low, high) bounds: p = V / N with N = (1 - eta) [normal
// mass of the range] + eta [Cauchy mass of the range], both closed forms, so a narrow peak
// on a wide range is normalised exactly (a fixed quadrature rule misses most of such a
// peak). Infinite bounds are fine. Parameters (mu, sigma, gamma), all finite, sigma and
// gamma > 0. The gradient is exact: V and N depend on (sigma, gamma) through f and eta only,
// so each event's score is d ln V / d mu and (d ln V / df) df/dθ + (d ln V / d eta) d eta/dθ
// for θ = sigma, gamma, less the same derivatives of ln N.

#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

class VoigtianPdf final : public OneObservablePdf {
 public:
  explicit VoigtianPdf(std::string observable) : OneObservablePdf(std::move(observable)) {}

  // The weight of the Lorentzian for the two widths, clamped into [0, 1].
  static double eta(double sigma, double gamma) noexcept;
  // The shape's constants for (sigma, gamma): eta, the Gaussian's standard deviation s, the
  // Lorentzian's half-width g (both proportional to the combined FWHM f), f, and the
  // derivatives of f and eta by sigma and gamma (those of eta 0 where it is clamped).
  struct Widths {
    double eta, s, g, f;
    double df_dsigma, df_dgamma, deta_dsigma, deta_dgamma;
  };
  static Widths widths(double sigma, double gamma) noexcept;
  // ln N on (low, high) and its derivatives by mu, f and eta (sigma and gamma through f
  // and eta); fails as log_norm does.
  struct Norm {
    double ln_n, d_mu, d_f, d_eta;
  };
  static Result<Norm> log_norm_and_grad(double low, double high, double mu, const Widths& w);
  // ln N's second derivatives by (mu, f, eta), the pairs (mu, mu), (mu, f), (mu, eta), (f, f),
  // (f, eta), (eta, eta), beside its first derivatives; fails as log_norm does.
  struct NormHessian {
    Norm d;
    double h[6];
  };
  static Result<NormHessian> log_norm_hessian(double low, double high, double mu, const Widths& w);
  // The second derivatives of f and eta by (sigma, sigma), (sigma, gamma), (gamma, gamma)
  // (those of eta 0 where it is clamped).
  struct WidthCurvature {
    double f_ss, f_sg, f_gg, eta_ss, eta_sg, eta_gg;
  };
  static WidthCurvature width_curvature(double sigma, double gamma) noexcept;
  static double voigt_unnorm(double x, double mu, double sigma, double gamma) noexcept;
  // ln N on (low, high). Computation errors: "VoigtianPdf: normalization integral is zero"
  // when N <= 0 (low >= high, or a range far in both tails), "... is not finite" otherwise.
  static Result<double> log_norm(double low, double high, double mu, double sigma, double gamma);

  std::size_t n_params() const override { return 3; }
  std::string_view pdf_tag() const override { return "voigtian"; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  // Inverse of a trapezoid CDF tabulated on 4096 grid points; one generator output per event.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;
};

}  // namespace kr::unbinned::pdf
