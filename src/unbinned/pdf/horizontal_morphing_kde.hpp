#pragma once
// The kernel density whose centres move with nuisance parameters (each centre interpolated
// between its nominal value and its down and up variations) and whose weights may move as
// in MorphingKdePdf. Each kernel's truncation mass on the support follows its centre, so
// it and its derivative are recomputed at every parameter point. Parameters: the weight
// systematics' first, then the centre systematics'. Centres are not limited to the
// support; a kernel whose mass on it vanishes gets ln M = ln(smallest normal double) and
// no derivative through M.

#include <vector>

#include "unbinned/pdf/morphing_kde.hpp"

namespace kr::unbinned::pdf {

struct KdeScratch {
  KernelWeightsScratch weights;    // weights, dlog_total, dlog_weights, total (log_coef unused)
  std::vector<double> centers;     // c_i
  std::vector<double> log_coef;    // ln w_i - ln h - ln M(c_i)
  std::vector<double> dcenters;    // d c_i / d beta_k at i n_c + k
  std::vector<double> dlog_norm_dc;  // d (-ln M) / d c at c_i
};

class HorizontalMorphingKdePdf final : public OneObservablePdf {
 public:
  static Result<HorizontalMorphingKdePdf> create(std::string observable, std::vector<double> nominal_centers,
                                                 std::vector<double> nominal_weights,
                                                 std::vector<HistogramSystematic> weight_systematics,
                                                 std::vector<HistogramSystematic> center_systematics, double low,
                                                 double high, double bandwidth);

  Result<KdeScratch> scratch(std::span<const double> params) const;

  std::size_t n_params() const override { return weight_sys_.size() + center_sys_.size(); }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;

 private:
  explicit HorizontalMorphingKdePdf(std::string observable) : OneObservablePdf(std::move(observable)) {}
  Result<std::span<const double>> column_on_support(const EventStore& events) const;
  Result<void> evaluate(std::span<const double> x, const KdeScratch& s, std::span<double> out, double* grad) const;
  std::vector<double> centers_;
  std::vector<double> nominal_;
  std::vector<HistogramSystematic> weight_sys_;
  std::vector<HistogramSystematic> center_sys_;
  double low_ = 0.0;
  double high_ = 0.0;
  double inv_bandwidth_ = 0.0;
};

}  // namespace kr::unbinned::pdf
