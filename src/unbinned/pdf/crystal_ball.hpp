#pragma once
// Crystal Ball densities of one observable: a Gaussian core with power-law tails, truncated
// to the observable's (low, high) bounds and renormalised there with the closed-form
// integral. In t = (x - mu) / sigma the unnormalised shape is
//   core:       g(t) = exp(-t^2 / 2)
//   low tail:   g(t) = A (b - t)^-n,        A = (n/alpha)^n exp(-alpha^2 / 2), b = n/alpha - alpha
//   high tail:  g(t) = A_r (b_r + t)^-n_r   (double density only)
// continuous with its first derivative at the switch points.
//   CrystalBallPdf        (mu, sigma, alpha, n): tail for t <= -alpha.
//   DoubleCrystalBallPdf  (mu, sigma, alpha_l, n_l, alpha_r, n_r): low tail for t < -alpha_l,
//                         high tail for t > alpha_r, core in between (ends included).
// Infinite bounds are allowed (n > 1 keeps the tail integrals finite); terms that are an
// infinite t times a vanishing g, or a vanishing power times an infinite logarithm, take
// their limit 0 in the gradients.

#include <array>

#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

// One power-law tail, built per call from (alpha, n).
struct CbTail {
  double alpha;
  double n;
  double log_a;  // ln A
  double b;

  // Fails unless alpha is finite and > 0 and n finite and > 1.
  static Result<CbTail> make(double alpha, double n);

  // Integrals of the low-side tail A (b - t)^-n and of the high-side tail A (b + t)^-n over
  // [t1, t2]; each fails unless the integral is finite and > 0.
  Result<double> integral_left(double t1, double t2) const;
  Result<double> integral_right(double t1, double t2) const;
  // (I, dI/dalpha, dI/dn) with the limits held fixed.
  Result<std::array<double, 3>> integral_and_derivatives_left(double t1, double t2) const;
  Result<std::array<double, 3>> integral_and_derivatives_right(double t1, double t2) const;

  // ln g at distance u from the pole (u = b - t on the low side, b + t on the high side).
  double log_shape(double u) const;
};

class CrystalBallPdf final : public OneObservablePdf {
 public:
  explicit CrystalBallPdf(std::string observable) : OneObservablePdf(std::move(observable)) {}

  // The second derivatives of ln I on (low, high) by (mu, sigma, alpha, n), 4 x 4 row after
  // row; fails as the density's checks do.
  static Result<std::array<double, 16>> log_norm_hessian(double low, double high, std::span<const double> params);

  std::size_t n_params() const override { return 4; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  std::string_view pdf_tag() const override { return "crystal_ball"; }
  // Rejection sampling under the envelope g <= 1; two generator outputs per attempt.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;
};

class DoubleCrystalBallPdf final : public OneObservablePdf {
 public:
  explicit DoubleCrystalBallPdf(std::string observable) : OneObservablePdf(std::move(observable)) {}

  // ln N = ln sigma + ln I on (low, high), I the integral of g over the range in t, and
  // d ln I by (mu, sigma, alpha_l, n_l, alpha_r, n_r). Fails as the density's checks do.
  struct Norm {
    double ln_sigma, ln_i;
    std::array<double, 6> d;
  };
  static Result<Norm> log_norm(double low, double high, std::span<const double> params);

  // The second derivatives of ln I by the six parameters, 6 x 6 row after row.
  static Result<std::array<double, 36>> log_norm_hessian(double low, double high, std::span<const double> params);

  std::size_t n_params() const override { return 6; }
  std::string_view pdf_tag() const override { return "double_crystal_ball"; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;
};

}  // namespace kr::unbinned::pdf
