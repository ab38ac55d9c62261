#pragma once
// The histogram density with template systematics: bin k's mass is the nominal content
// plus, for every systematic j, the template interpolation's shift (v_jk - base_k) at
// alpha_j; the masses are renormalised to unit total, so a systematic moves only the
// shape. A mass that falls to zero or below is clamped to the smallest positive normal
// double with zero derivative; a non-finite mass or total is an error. Bins and support
// as in the plain histogram.

#include <vector>

#include "unbinned/interp.hpp"
#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

class MorphingHistogramPdf final : public OneObservablePdf {
 public:
  static Result<MorphingHistogramPdf> create(std::string observable, std::vector<double> bin_edges,
                                             std::vector<double> nominal_bin_content,
                                             std::vector<HistogramSystematic> systematics, double pseudo_count);

  // Bin masses m_k and their total T at alpha; with `deriv`, d m_k / d alpha_j at k S + j.
  Result<std::pair<std::vector<double>, double>> masses_and_total(std::span<const double> params,
                                                                 std::vector<double>* deriv = nullptr) const;

  std::size_t n_params() const override { return systematics_.size(); }
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  // Two generator outputs per event: the bin, then a uniform position inside it.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;

 private:
  explicit MorphingHistogramPdf(std::string observable) : OneObservablePdf(std::move(observable)) {}
  // The column, after the store's bounds agree with the outer edges.
  Result<std::span<const double>> column_on_support(const EventStore& events) const;
  Result<std::vector<std::size_t>> bins_of(std::span<const double> x) const;
  std::vector<double> edges_;
  std::vector<double> log_widths_;
  std::vector<double> nominal_;
  std::vector<HistogramSystematic> systematics_;
  double pseudo_count_ = 0.0;
};

}  // namespace kr::unbinned::pdf
