#pragma once
// The compiled event-level model: parameters, channels of events, and per channel the
// processes whose yield-weighted densities form the extended likelihood
//   NLL = sum_c [ sum_j nu_j - sum_i w_i ln sum_j nu_j p_j(x_i) ] + Gaussian constraints.
// Immutable after create(); copies share densities and event stores.
//
// The per-event sums are folded in fixed chunks of kEventChunk events, chunk sums added in
// chunk order, whether the chunks run on the pool or on the calling thread, so a result
// never depends on the number of threads. The pool is used when the caller is not a pool
// worker, the channel has at least kParallelMinEvents events and the pool has more than
// one thread.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "unbinned/event_store.hpp"
#include "unbinned/model/yield_expr.hpp"
#include "unbinned/pdf/unbinned_pdf.hpp"

namespace kr::unbinned::model {

inline constexpr std::size_t kEventChunk = 1024;
inline constexpr std::uint64_t kParallelMinEvents = 8000;

struct GaussianConstraint {
  double mean;
  double sigma;
};

struct Parameter {
  std::string name;
  double init;
  std::pair<double, double> bounds;
  std::optional<GaussianConstraint> constraint;
};

struct Process {
  std::string name;
  std::shared_ptr<const pdf::UnbinnedPdf> pdf;
  std::vector<std::uint64_t> shape_param_indices;
  YieldExpr yield_expr;
};

struct UnbinnedChannel {
  std::string name;
  std::shared_ptr<const EventStore> data;
  bool include_in_fit = true;
  std::vector<Process> processes;
};

// Which fused kernel a channel takes: the two-process kernels (a Gaussian or Crystal Ball
// beside an exponential), or the mixture pass for any other sum of Gaussian, exponential and
// Crystal Ball processes on one observable (at most lanes::kMaxMixture of them), or the
// product pass for such densities and products of them over several observables.
enum class FusedKind : std::uint8_t { GaussExp, CbExp, Mixture, Product };

struct FusedTopology {
  FusedKind kind;
  std::string observable;
  std::size_t peak_pos = 0;  // two-process kernels: the Gaussian / Crystal Ball process
  std::size_t exp_pos = 0;   // and the exponential one
};

// (total, dnu, dshape) of one channel: total = sum_i w_i ln sum_j nu_j p_j(x_i); dnu[j] and
// dshape (each process's density derivatives at its offset, process order) are the
// derivatives of total.
struct ChannelTerms {
  double total = 0.0;
  std::vector<double> dnu;
  std::vector<double> dshape;
};

class UnbinnedModel {
 public:
  // Normalised densities over a box of bounds: the likelihood keeps its maximum, and the
  // optimum check takes no Hessian.
  static constexpr bool may_separate = false;
  // Value and gradient come from one pass over the events, so a cached objective asks for both.
  static constexpr bool prefer_fused_nll_grad = true;

  static Result<UnbinnedModel> create(std::vector<Parameter> parameters, std::vector<UnbinnedChannel> channels,
                                      std::optional<std::uint64_t> poi_index);

  std::vector<double> parameter_init() const;
  std::vector<std::string> parameter_names() const;
  core::Bounds parameter_bounds() const;
  // Each parameter's scale from the NLL's curvature along it at the start values: 1 / sqrt
  // of the closed-form Hessian's diagonal where the channels have one, else of the central
  // difference of the gradient, 0 (read as 1) where that curvature is not a positive
  // number. Yields of many events and the shape parameters they pin down differ by many
  // orders of magnitude in curvature. Computed once per model.
  std::vector<double> curvature_scales() const;
  // The fits' natural scales: the curvature scales, so that the minimiser's first steps
  // are of the size the curvature allows instead of jumps to the box's ends (a lone peak
  // in unit coordinates first jumps its yield and shape to their bounds and takes two or
  // three times the passes). None for models whose fits begin with Newton steps in the
  // curvature's scales of their own (several_minima_likely() and newton_start_pays()),
  // which would pay a Hessian for scales they do not use, nor where the Hessian has no
  // closed form (two gradients per parameter at every start).
  std::vector<double> parameter_scales() const;
  // `x` with the yields of each fitted channel scaled by one factor so that they add up to
  // the channel's events (their weights' sum): along that ray the NLL is s S - W ln s plus
  // a constant, lowest at s = W / S, where every extended fit ends. Only channels whose
  // every yield is a free parameter of its own (or a fixed count times one), unconstrained,
  // used by no other process or density, and whose scaled yields stay in their bounds;
  // the others keep their values.
  std::vector<double> start_from_counts(std::span<const double> x) const;
  std::uint64_t dim() const noexcept { return parameters_.size(); }
  Result<double> nll(std::span<const double> params) const;
  Result<std::vector<double>> grad_nll(std::span<const double> params) const;
  Result<core::NllGrad> nll_grad_prepared(const UnbinnedModel& self, std::span<const double> params) const;
  // The NLL's Hessian (np x np, column after column) in closed form, for models whose every
  // fitted channel is a sum of Gaussian and exponential processes on one observable with
  // yields linear in the parameters and > 0; an error otherwise (callers then take finite
  // differences of the gradient).
  Result<std::vector<double>> hessian_nll(std::span<const double> params) const;

  // `fused` false forces the generic evaluation of every channel.
  Result<std::pair<double, std::optional<std::vector<double>>>> nll_and_grad_internal_with_mode(
      std::span<const double> params, bool want_grad, bool fused) const;

  // Whether a fitted channel has a process whose density is neither a Gaussian nor an
  // exponential (a Crystal Ball whose tails and width trade a shoulder of the data, a
  // template): such likelihoods often have several minima along the path from a start, and
  // fits also try a second route from it. Sums of Gaussians and exponentials do not.
  bool several_minima_likely() const noexcept { return several_minima_likely_; }
  // Whether fits gain by beginning with Newton steps: a fitted channel of several processes,
  // whose yields trade events with the shapes along valleys that L-BFGS walks in hundreds
  // of steps, or a Chebyshev series, whose NLL is nearly quadratic in its coefficients. A
  // lone peak (its yield is the event count whatever its shape) is fitted by the L-BFGS
  // routes in a few dozen passes, fewer than Newton takes where its first steps overshoot
  // a tail parameter.
  bool newton_start_pays() const noexcept { return newton_start_pays_; }
  std::optional<std::uint64_t> poi_index() const noexcept { return poi_index_; }
  const std::vector<Parameter>& parameters() const noexcept { return parameters_; }
  const std::vector<UnbinnedChannel>& channels() const noexcept { return channels_; }
  // Per channel: the fused kernel it takes, if any.
  const std::vector<std::optional<FusedTopology>>& fused_topologies() const noexcept { return fused_; }
  // A copy whose every channel holds a Poisson pseudo-experiment drawn at `params`: per
  // process a Poisson count around its yield, then that many events from its density, all
  // from stream `toy` of the key of `seed` (toy i of an ensemble uses (seed, i)).
  // Unweighted; bounds as in the observed data. Refused when the expected yields add up to
  // more than kMaxToyEvents events.
  static constexpr double kMaxToyEvents = 5e7;
  Result<UnbinnedModel> sample_poisson_toy(std::span<const double> params, std::uint64_t seed,
                                           std::uint64_t toy = 0) const;
  // A copy with parameter i's start value and both bounds set to `value` (i in range).
  UnbinnedModel with_fixed_param(std::uint64_t index, double value) const;

 private:
  UnbinnedModel() = default;

  std::optional<std::uint64_t> poi_index_;
  std::vector<Parameter> parameters_;
  std::vector<UnbinnedChannel> channels_;
  // Per channel: the fused kernel it qualifies for, if any.
  std::vector<std::optional<FusedTopology>> fused_;
  bool several_minima_likely_ = true;
  bool newton_start_pays_ = false;
  struct ScalesCache;
  std::shared_ptr<ScalesCache> scales_;
};

static_assert(core::LogDensityModel<UnbinnedModel>);

// The fused kernels, exposed for tests: the channel's terms of a Gaussian or Crystal Ball
// process beside an exponential one, or of a mixture of such processes, in closed form in
// one pass over the column. The densities' own parameter checks run first.
Result<ChannelTerms> fused_channel_terms(const UnbinnedChannel& channel, const FusedTopology& topo,
                                         std::span<const double> params, std::span<const double> yields,
                                         bool want_grad);

}  // namespace kr::unbinned::model
