#pragma once
// Polynomial background of one observable: a Chebyshev series with constant term 1,
//   f(x') = 1 + sum_k c_k T_k(x'),  x' = (2x - (low + high)) / (high - low) clamped to [-1, 1],
// normalised by its exact integral I = w + sum over even k of c_k w / (1 - k^2), w = high - low.
// Parameters c_1 .. c_order, all finite. A series that is not positive where the pdf looks
// is an error, never clamped: on a fixed grid of 128 cell midpoints of [-1, 1] before every
// evaluation and sampling, at every data event, and at every sampling proposal.

#include <vector>

#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

class ChebyshevPdf final : public OneObservablePdf {
 public:
  // "ChebyshevPdf order must be >= 1 (provide at least one coefficient)" for order 0.
  static Result<ChebyshevPdf> create(std::string observable, std::size_t order);

  // "ChebyshevPdf is non-positive on support (guardrail failed): f(x')={} at x'={}" at the
  // first of the 128 midpoints (2i + 1)/128 - 1 where f is not finite and > 0.
  static Result<void> guardrail_check_positive(std::span<const double> coefficients);
  // (I, d ln I / d c_k at k - 1).
  static Result<std::pair<double, std::vector<double>>> normalization_and_dlogi_dc(std::span<const double> coefficients,
                                                                                  double low, double high);

  std::size_t n_params() const override { return order_; }
  std::string_view pdf_tag() const override { return "chebyshev"; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  // Rejection under the constant envelope 1 + sum |c_k|; two generator outputs per
  // proposal (position, then acceptance), at most 100001 proposals per event.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;

 private:
  ChebyshevPdf(std::string observable, std::size_t order) : OneObservablePdf(std::move(observable)), order_(order) {}
  Result<void> check_params(std::span<const double> params) const;
  std::size_t order_;
};

}  // namespace kr::unbinned::pdf
