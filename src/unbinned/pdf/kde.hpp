#pragma once
// Kernel density of one observable without parameters: a weighted mixture of Gaussian
// kernels of one bandwidth h at fixed centres, each truncated to the support [low, high]
// and renormalised there, so the mixture integrates to one on the support:
//   p(x) = (1/W) sum_i w_i phi((x - c_i)/h) / (h M_i),  M_i = Phi((high - c_i)/h) - Phi((low - c_i)/h).
// Every kernel contributes (no cut-off); the sum is formed in the log domain, so events
// far from every centre keep a finite log density.

#include <optional>
#include <vector>

#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

// ln m for finite m > 0, else ln of the smallest positive normal double.
inline double safe_ln(double m) noexcept { return (std::isfinite(m) && m > 0.0) ? std::log(m) : kLnMinPositive; }

// One draw from the normal kernel at c of width h truncated to [low, high]: two generator
// outputs, the first choosing the kernel by `cdf` (the caller's), the second its position.
Result<double> draw_truncated_kernel(std::string_view type, std::span<const double> centers,
                                     std::span<const double> cdf, double low, double high, double h,
                                     kr::platform::ChaCha12Rng& rng);

// n_events such draws in order, or the first draw's error.
Result<std::vector<double>> draw_truncated_kernels(std::string_view type, std::span<const double> centers,
                                                   std::span<const double> cdf, double low, double high, double h,
                                                   std::uint64_t n_events, kr::platform::ChaCha12Rng& rng);

class KdePdf final : public OneObservablePdf {
 public:
  static Result<KdePdf> from_samples(std::string observable, std::vector<double> centers,
                                     std::optional<std::vector<double>> weights, double low, double high,
                                     double bandwidth);

  const std::vector<double>& cdf() const noexcept { return cdf_; }
  const std::vector<double>& kernel_log_norm() const noexcept { return kernel_log_norm_; }

  std::size_t n_params() const override { return 0; }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;

 private:
  explicit KdePdf(std::string observable) : OneObservablePdf(std::move(observable)) {}
  std::vector<double> centers_;
  std::vector<double> kernel_log_norm_;
  std::vector<double> cdf_;
  double low_ = 0.0;
  double high_ = 0.0;
  double log_total_weight_ = 0.0;
  double inv_bandwidth_ = 0.0;
};

}  // namespace kr::unbinned::pdf
