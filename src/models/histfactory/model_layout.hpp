#pragma once
// The prepared evaluation's layout of a binned model (not a public header).
//
// Per channel its samples; per sample its nominal yields (the bins of one sample
// contiguous), its scalar factors with the constants of their interpolation worked out
// once (logarithms of the NormSys factors, code-4 coefficients, the transform of the
// alpha a NormSys reads), the parameter lists of its per-bin factors and its HistoSys
// shifts. The value and the one-pass gradient walk it as passes over the bins of one
// sample at a time (model_layout_passes.inc, built for the baseline and for AVX2 and
// chosen at run time) instead of visiting the modifier variants. It points into the
// model's vectors, which must outlive it unchanged (as the prepared state requires).
//
// The numbers are those of the modifier walk (ValueWalker in model_eval.cpp) up to
// rounding: the same factor values and shifts bit for bit, a sample's factor formed as
// (product of its scalar factors, in their order) times (product of its per-bin factors,
// in theirs), where the walk multiplies them in modifier order; a sample without per-bin
// factors gets the same yields bit for bit.

#include <cstdint>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "models/histfactory/model.hpp"
#include "models/histfactory/model_layout_passes.hpp"

namespace kr::models::histfactory::detail {

struct Layout {
  // The entries point into the layout's own streams: it is never copied.
  Layout() = default;
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;
  std::vector<LayoutChannel> channels;
  std::vector<LayoutSample> samples;
  std::vector<LayoutScalar> scalars;
  std::vector<LayoutPerBin> per_bin;
  std::vector<LayoutShift> shifts;
  std::vector<double> shift_terms;
  // The per-bin factors' parameter lists one after the other, in the order of the passes.
  std::vector<std::uint64_t> per_bin_params;
  std::vector<LayoutGroup> groups;
  std::uint64_t group_bins = 0;
  std::uint64_t parameter_count = 0;
  std::uint64_t main_bins = 0;
  std::uint64_t sample_bins = 0;
  std::uint64_t max_bins = 0;
  // Per channel, the bin operations of its passes (each sample's bins times one plus its
  // factors and shifts): the measure by which the passes are split over the pool.
  std::vector<std::uint64_t> channel_work;
  std::uint64_t work = 0;
  LayoutView view() const noexcept {
    return {channels.data(), channels.size(), samples.data(), scalars.data(), per_bin.data(), shifts.data(),
            shift_terms.data(), groups.data(), groups.size(), group_bins, max_bins};
  }
};

// The layout of a model; null when some sample is morphed or some parameter index is
// out of range (those models take the modifier walk, with its messages).
std::shared_ptr<const Layout> make_layout(const HistFactoryModel& m);

// The ranges of channels [first, end) that the passes over L go side by side in:
// contiguous, of about equal work; none (the passes stay on this thread) for a small layout
// or a pool of one thread.
std::vector<std::pair<std::size_t, std::size_t>> channel_ranges(const Layout& L);

// Expected main-bin yields into expected[0, main_bins) at x (parameter_count values).
// Per sample bin, base receives nominal + shift (samples with a HistoSys) and factor the
// product of the per-bin factors (samples with one): at the sample's slot when `keep`
// (sample_bins values each), else over the first bins (max_bins values each, overwritten
// sample after sample). scalar_values, when not null, receives every scalar factor.
void layout_expected(const Layout& layout, const double* x, double* expected, double* base, double* factor,
                     bool keep, double* scalar_values = nullptr);

// Adds the derivatives of the main-bin Poisson terms of the included channels to grad,
// from w = d nll / d expected per main bin and the buffers of layout_expected (kept, with
// the scalar values). work: 2 max_bins + group_bins values.
//
// A layout of much work (kParallelWork bin operations) is passed over on the pool, its
// channels in ranges side by side: each channel's numbers are made by the same operations
// in the same order, the expected yields and kept buffers written where they belong and the
// gradient's terms kept at their own places, then added to grad in the order of one pass.
// The numbers are the same bit for bit on any number of threads. Inside a task of the pool
// (the runs of a search side by side, a batch of fits) the ranges run nested on the pool,
// taken by the threads the other tasks leave idle.
void layout_gradient(const Layout& layout, const double* x, const double* w, const double* base,
                     const double* factor, const double* scalar_values, double* work, double* grad);

}  // namespace kr::models::histfactory::detail
