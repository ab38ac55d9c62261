#pragma once
// The kernel density with weights that move with nuisance parameters: kernel i's weight is
// its nominal weight plus, for every systematic k, the template interpolation's shift at
// alpha_k; the mixture is renormalised at every parameter point. Centres and bandwidth are
// fixed, so the gradient is exact:
//   d ln p / d alpha_k = sum_i (e_i / s) d ln w_i / d alpha_k - d ln W / d alpha_k.
// A weight that falls to zero or below is clamped to the smallest positive normal double
// with no gradient.

#include <vector>

#include "unbinned/interp.hpp"
#include "unbinned/pdf/kde.hpp"

namespace kr::unbinned::pdf {

// The per-parameter-point quantities of one call.
struct KernelWeightsScratch {
  std::vector<double> weights;       // w_i(alpha)
  std::vector<double> log_coef;      // ln w_i + the kernel's log norm
  std::vector<double> dlog_total;    // d ln W / d alpha_k
  std::vector<double> dlog_weights;  // d ln w_i / d alpha_k at i n_sys + k
  double total_weight = 0.0;
  double log_total_weight = 0.0;
};

// The weight part of a scratch at alpha (log_coef left empty): w_i = nominal_i +
// sum_k (I_k(alpha_k) - nominal_i); a weight at or below zero becomes the smallest positive
// normal double with no gradient. Messages "{type} interpolated weight is not finite
// (kernel {})" and "{type} requires sum(weights) > 0 for interpolated weights, got {}";
// template interpolation errors pass unchanged.
Result<KernelWeightsScratch> interpolate_kernel_weights(std::string_view type, std::span<const double> nominal,
                                                        const std::vector<HistogramSystematic>& systematics,
                                                        std::span<const double> params);

class MorphingKdePdf final : public OneObservablePdf {
 public:
  static Result<MorphingKdePdf> create(std::string observable, std::vector<double> centers,
                                       std::vector<double> nominal_weights,
                                       std::vector<HistogramSystematic> systematics, double low, double high,
                                       double bandwidth);

  Result<KernelWeightsScratch> weights_scratch(std::span<const double> params) const;

  std::size_t n_params() const override { return systematics_.size(); }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;

 private:
  explicit MorphingKdePdf(std::string observable) : OneObservablePdf(std::move(observable)) {}
  Result<std::span<const double>> column_on_support(const EventStore& events) const;
  // ln p at each event, and with `grad` (n_sys per event) the gradient.
  Result<void> evaluate(std::span<const double> x, const KernelWeightsScratch& w, std::span<double> out,
                        double* grad) const;
  std::vector<double> centers_;
  std::vector<double> kernel_log_norm_;
  std::vector<double> nominal_;
  std::vector<HistogramSystematic> systematics_;
  double low_ = 0.0;
  double high_ = 0.0;
  double inv_bandwidth_ = 0.0;
};

}  // namespace kr::unbinned::pdf
