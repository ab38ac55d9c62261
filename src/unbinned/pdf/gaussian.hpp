#pragma once
// Normal density of one observable, truncated to the observable's (low, high) bounds and
// renormalised there. Parameters (mu, sigma): mu finite, sigma finite and > 0.
//   ln p(x) = -z^2/2 - ln sqrt(2 pi) - ln sigma - ln Z,  z = (x - mu) / sigma,
//   Z = Phi(z_hi) - Phi(z_lo).
// A normalisation that vanishes (bounds deep in one tail) is floored at the smallest
// positive normal double instead of failing. Infinite bounds are allowed: Z is the
// untruncated mass there and the boundary terms of the sigma derivative take their
// limit 0.

#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

class GaussianPdf final : public OneObservablePdf {
 public:
  explicit GaussianPdf(std::string observable) : OneObservablePdf(std::move(observable)) {}

  std::size_t n_params() const override { return 2; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  std::string_view pdf_tag() const override { return "gaussian"; }
  // Inverse CDF on the truncated range; one generator output per event.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;
};

}  // namespace kr::unbinned::pdf
