#pragma once
// ARGUS threshold shape of one observable, with the endpoint m0 at the observable's upper
// bound:
//   f(x) = x t^p e^(c t),  t = 1 - (x / m0)^2,  zero where x <= 0 or t <= 0,
// normalised on (low, high) in closed form: with t as the variable the integral is
// (m0^2 / 2) int_0^T t^p e^(c t) dt, an incomplete gamma function for c < 0 and a
// positive series for c > 0 (a fixed quadrature rule in x misses the t^p edge at the
// endpoint and the kink at x = 0 by about 1e-4 of the mass). Bounds that are not finite
// or leave no range above zero have no integral.
// Parameters (c, p): c finite, p finite and >= 0. The derivatives are exact: t and ln t
// for ln f, E[t] and E[ln t] for ln Z, and the covariance of (t, ln t) for its second
// derivatives (series, see argus.cpp).

#include <array>

#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

class ArgusPdf final : public OneObservablePdf {
 public:
  explicit ArgusPdf(std::string observable) : OneObservablePdf(std::move(observable)) {}

  // ln Z on (low, high) with m0 = high. Computation errors: "ArgusPdf: normalization
  // integral is zero (all terms -inf)" when the bounds are not finite or max(low, 0) >=
  // high, "ArgusPdf: normalization integral is not finite".
  static Result<double> log_norm(double low, double high, double c, double p);

  // (ln Z, d ln Z / dc, d ln Z / dp), failing as log_norm does.
  static Result<std::array<double, 3>> log_norm_and_grad(double low, double high, double c, double p);

  // The second derivatives of ln Z by (c, c), (c, p) and (p, p): Var[t], Cov(t, ln t) and
  // Var[ln t] under the shape, by the same series; failing as log_norm does.
  static Result<std::array<double, 3>> log_norm_hessian(double low, double high, double c, double p);

  std::size_t n_params() const override { return 2; }
  std::string_view pdf_tag() const override { return "argus"; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  // Inverse of a trapezoid CDF tabulated on 2048 grid points, with the shape scaled by its
  // largest grid value so that a large c t cannot overflow the table; one generator output
  // per event.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;
};

}  // namespace kr::unbinned::pdf
