#pragma once
// Piecewise-constant density of one observable from bin edges and contents: within bin k
// the density is (c_k + pseudo_count) / T / w_k, T the total of the contents plus one
// pseudo-count per bin. No shape parameters. Bins are [e_k, e_(k+1)), the last one also
// holding its upper edge. The support is the outer edges; an event store's bounds must
// agree with them to 1e-12.

#include <vector>

#include "unbinned/pdf/one_dim.hpp"

namespace kr::unbinned::pdf {

// The bin of x among edges e_0 < ... < e_n ("{type} requires finite x", "{type} x out of
// range: x={} not in [{}, {}]").
Result<std::size_t> histogram_bin(std::string_view type, std::span<const double> edges, double x);
// "{type} support mismatch: pdf=[{}, {}], {what}=({}, {})" unless both ends agree to 1e-12.
Result<void> check_fixed_support(std::string_view type, std::string_view what, double e_lo, double e_hi, double low,
                                 double high);
// The events' column of `observable` once the store's bounds for it agree with the fixed
// support [e_lo, e_hi] ("missing bounds for '{}'", the mismatch above, "missing column '{}'").
Result<std::span<const double>> fixed_support_column(std::string_view type, const std::string& observable, double e_lo,
                                                     double e_hi, const EventStore& events);

// n_events draws from bins by the cumulative table `cdf` (last entry 1): per event one
// output chooses the bin (the first entry >= u), a second the uniform position inside it;
// clamped into [low, high].
std::vector<double> draw_from_bins(std::span<const double> edges, std::span<const double> cdf, double low,
                                   double high, std::uint64_t n_events, kr::platform::ChaCha12Rng& rng);

class HistogramPdf final : public OneObservablePdf {
 public:
  static Result<HistogramPdf> from_edges_and_contents(std::string observable, std::vector<double> bin_edges,
                                                      std::vector<double> bin_content, double pseudo_count);

  const std::vector<double>& bin_edges() const noexcept { return edges_; }
  const std::vector<double>& log_density() const noexcept { return log_density_; }

  std::size_t n_params() const override { return 0; }
  // Ignores params.
  Result<void> log_prob_batch(const EventStore& events, std::span<const double> params,
                              std::span<double> out) const override;
  Result<void> log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out_logp, std::span<double> out_grad) const override;
  // Two generator outputs per event: the bin by its cumulative mass, then a uniform
  // position inside it.
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, Support support,
                            kr::platform::ChaCha12Rng& rng) const override;

 private:
  HistogramPdf(std::string observable, std::vector<double> edges, std::vector<double> log_density)
      : OneObservablePdf(std::move(observable)), edges_(std::move(edges)), log_density_(std::move(log_density)) {}
  std::vector<double> edges_;
  std::vector<double> log_density_;
};

}  // namespace kr::unbinned::pdf
