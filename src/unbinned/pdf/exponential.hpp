#pragma once
// Exponential density of one observable, p(x) = e^(lambda x) / Z on the observable's
// (low, high) bounds. lambda is any finite number; |lambda| < 1e-12 counts as 0 (the
// uniform density) in sampling and in the check that the range is finite; the
// normalisation is exact for every lambda, 0 included.
//   ln p(x) = lambda x - ln Z,  d ln p / d lambda = x - E[x].
// ln Z and E[x] come from exponential_logz_and_mean, which never exponentiates a large positive number,
// so they stay finite for any finite lambda and any range on which the density is
// normalisable (an infinite end included).

#include <utility>

#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

// Below this |lambda| the density is treated as uniform.
inline constexpr double kExponentialFlatThreshold = 1e-12;

// Below this |lambda| (high - low) the normalisation is taken from its series about 0.
inline constexpr double kExponentialSeriesBelow = 0.02;

// (ln Z, E[x]) of the truncated exponential on (low, high): the one normalisation of the
// density and of the model's fused kernels. E[x] is also d ln Z / d lambda.
Result<std::pair<double, double>> exponential_logz_and_mean(double lambda, double low, double high);

// Var[x] of the truncated exponential on (low, high), d E[x] / d lambda: w^2 v(s) with
// w = high - low, s = |lambda| w and v(s) = 1/s^2 - e^-s / (1 - e^-s)^2 (the two terms
// cancel below s = 0.2, where the series takes over); 1 / lambda^2 with an infinite far end.
// For a range on which exponential_logz_and_mean succeeds.
double exponential_variance(double lambda, double low, double high) noexcept;

class ExponentialPdf final : public OneObservablePdf {
 public:
  explicit ExponentialPdf(std::string observable) : OneObservablePdf(std::move(observable)) {}

  std::size_t n_params() const override { return 1; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  std::string_view pdf_tag() const override { return "exponential"; }
  // Inverse CDF, evaluated relative to the larger end's exponential so that draws stay
  // spread over the range however large |lambda * bound| is; one generator output per event.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;
};

}  // namespace kr::unbinned::pdf
