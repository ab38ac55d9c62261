// The prepared value of the binned model along one parameter: the yields of the samples the
// parameter acts on are split at the base point into what the parameter changes and what it
// leaves (the other factors and shifts, the other samples of a bin), so that a value along
// the line costs the bins the parameter reaches, not the model.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compute/simd.hpp"
#include "core/try.hpp"
#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"
#include "models/histfactory/model_layout.hpp"
#include "models/histfactory/modifier_walk.hpp"
#include "platform/cancel.hpp"

namespace kr::models::histfactory {

namespace detail {

// A sample the parameter acts on, with its entries (the bins it moves) in [begin, end).
struct LineSample {
  const ModelSample* sample;
  std::uint32_t bins;  // the bins the value walk reads: min(length of its nominal, the channel's)
  std::uint64_t begin, end;
  // Its morphing reads the parameter: the sample is evaluated whole at each value (its
  // nominal, and with it every shift, moves); its entries are then its bins in order.
  bool morph;
  // Every bin moves through the scalar factors and shifts of the parameter (into `scalars`
  // and `shifts`); entries are then the sample's bins in order.
  std::uint32_t scalar_begin, scalar_end;
  std::uint32_t shift_begin, shift_end;
};

struct LineBase;

struct LineState {
  const PreparedModel* prepared = nullptr;
  std::shared_ptr<const LineBase> base;  // the lines' shared state, the base point with it
  std::uint64_t index = 0;
  compute::EvalMode mode = compute::EvalMode::Fast;
  double at = 0.0;  // the parameter's value at the base point
  // A copy of the base point, made for the first value that evaluates a sample whole (a
  // morphed one, or the whole model in another mode); entry `index` is moved for it.
  std::vector<double> params;
  // The terms the parameter leaves alone: the Poisson terms of the bins it does not move,
  // the auxiliary and constraint terms of the other parameters.
  double kept = 0.0;
  double constants = 0.0;      // the constants the evaluation adds last
  bool kept_infinite = false;  // an expected yield the parameter does not move is not finite

  // The bins the parameter moves ("slots"), in channel and bin order: the yields of the
  // samples that do not move them, and the Poisson data of the slots of included channels.
  std::vector<double> rest;
  std::vector<std::uint64_t> included_slot;
  std::vector<double> observed, ln_gamma, mask;
  std::uint64_t zero_count = 0;

  std::vector<LineSample> samples;
  std::vector<ScalarFactor> scalars;
  std::vector<const modifier::HistoSys*> shifts;
  // One entry per (sample, bin moved): its slot, nominal, the shift and factor of the other
  // modifiers, and how many per-bin factors of the parameter multiply it.
  std::vector<std::uint64_t> slot;
  std::vector<double> nominal, shift_rest, factor_rest;
  std::vector<std::uint32_t> power;

  // The parameter's own auxiliary terms and constraint (as PreparedModel::finish has them).
  std::vector<AuxPoisson> aux;
  bool constrained = false;
  bool gamma = false;
  double a = 0.0, b = 0.0, c = 0.0;

  // Buffers of one value.
  std::vector<double> lam, poisson, delta, factor, morphed;
};

namespace {

// Which bins of one sample the parameter moves: all of them through a scalar factor or a
// shift of the parameter, or the bins whose per-bin factor is the parameter.
struct MovesWalker {
  std::uint64_t index;
  std::span<char> bin_moved;  // the sample's bins
  bool& whole;
  bool& any;
  void scalar(const ScalarFactor& m) const {
    if (m.param == index) whole = any = true;
  }
  void per_bin(const PerBinFactor& m) const {
    const std::size_t n = std::min(bin_moved.size(), m.params.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (m.params[i] == index) {
        bin_moved[i] = 1;
        any = true;
      }
    }
  }
  void shift(const modifier::HistoSys& m) const {
    if (m.param == index) whole = any = true;
  }
  void morph(const modifier::TemplateMorphing&) const {}  // the first morphing is looked at apart
};

// The other modifiers of one sample applied to its bins as the value walk applies them (the
// shifts into d, the factors into f), the parameter's own collected: its scalar factors and
// shifts into the state, the count of its per-bin factors per bin into `power`. Every index
// is in range (the value walk of the same sample ran first).
struct SplitWalker {
  const std::vector<Parameter>& parameters;
  std::span<const double> params;
  std::uint64_t index;
  std::span<const double> nominal;
  std::span<double> d;
  std::span<double> f;
  std::span<std::uint32_t> power;
  LineState& state;
  void scalar(const ScalarFactor& m) const {
    if (m.param == index) {
      state.scalars.push_back(m);
      return;
    }
    compute::vec_scale(f, scalar_factor_value(parameters, params, m));
  }
  void per_bin(const PerBinFactor& m) const {
    const std::size_t n = std::min(f.size(), m.params.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto g = m.params[i];
      if (g == index) {
        ++power[i];
      } else {
        f[i] = params[g] * f[i];
      }
    }
  }
  void shift(const modifier::HistoSys& m) const {
    if (m.param == index) {
      state.shifts.push_back(&m);
      return;
    }
    histosys_shift(m, nominal, params[m.param], d);
  }
  void morph(const modifier::TemplateMorphing&) const {}
};

}  // namespace

}  // namespace detail

ParameterLine::ParameterLine(std::unique_ptr<detail::LineState> state) : state_(std::move(state)) {}
ParameterLine::ParameterLine(ParameterLine&&) noexcept = default;
ParameterLine& ParameterLine::operator=(ParameterLine&&) noexcept = default;
ParameterLine::~ParameterLine() = default;

namespace detail {

// One auxiliary or constraint term of the base point, with its value there.
struct BaseTerm {
  std::uint64_t param;
  double value;
};

// What the lines from one base point share: the base point, its yields sample by sample (on
// a layout), the Poisson term of every main bin and the other terms' values.
struct LineBase {
  const PreparedModel* prepared = nullptr;
  const HistFactoryModel* model = nullptr;
  std::vector<double> params;
  compute::EvalMode mode = compute::EvalMode::Fast;
  std::uint64_t bmax = 0;
  std::span<const double> observed, ln_gamma, mask;

  // A model with a layout: the pass's expected yields and per-sample-bin buffers (shifted
  // nominal, per-bin factor product, the yield and the sums of the samples before and after
  // it in its bin), the scalar factor values, the Poisson term of each main bin of an
  // included channel, and the parameters some per-bin factor reads.
  const Layout* layout = nullptr;
  std::vector<double> expected, base, factor, yield, before, after, scalar_values, term;
  std::vector<char> per_bin_param;
  // Each channel's Poisson terms summed (in the mode's summation), whether its expected
  // yields are all finite, and the channels each parameter acts on, in order
  // (acts_in[acts_begin[p]] to acts_in[acts_begin[p + 1]]): a line keeps the channels its
  // parameter leaves by their sums, and costs the channels it reaches, not the model.
  std::vector<double> channel_terms;
  std::vector<char> channel_finite;
  std::vector<std::uint64_t> acts_begin;
  std::vector<std::uint32_t> acts_in;

  // The auxiliary terms (with their AuxPoisson) and the constraint terms, in finish's order.
  std::vector<BaseTerm> aux_values;
  std::vector<AuxPoisson> aux_terms;
  std::vector<BaseTerm> constraint_values;
  struct Constraint {
    bool gamma;
    double a, b, c;
  };
  std::vector<Constraint> constraints;
  double constants = 0.0;
  // The sums of the auxiliary and of the constraint terms' values (in their order), finite
  // or not, and each parameter's own entries among them (own_aux[own_aux_begin[p]] to
  // own_aux[own_aux_begin[p + 1]], the same for the constraints): a line takes the others'
  // sum as the whole less its own.
  double aux_sum = 0.0, constraint_sum = 0.0;
  std::vector<std::uint64_t> own_aux_begin, own_aux, own_constraint_begin, own_constraint;
};

namespace {

// The entries of `terms` by parameter, in their order: begin[p] to begin[p + 1] into `at`.
void terms_by_parameter(const std::vector<BaseTerm>& terms, std::uint64_t np, std::vector<std::uint64_t>& begin,
                        std::vector<std::uint64_t>& at) {
  begin.assign(np + 1, 0);
  for (const BaseTerm& t : terms) ++begin[t.param + 1];
  for (std::uint64_t p = 0; p < np; ++p) begin[p + 1] += begin[p];
  at.resize(terms.size());
  std::vector<std::uint64_t> next(begin.begin(), begin.end() - 1);
  for (std::uint64_t k = 0; k < terms.size(); ++k) at[next[terms[k].param]++] = k;
}

// A sum in the summation of the evaluation mode: plain, or compensated (Neumaier) in parity.
struct ModeSum {
  bool compensated;
  double s = 0.0;
  double c = 0.0;
  void add(double v) {
    if (!compensated) {
      s = s + v;
      return;
    }
    const double t = s + v;
    c += std::fabs(s) >= std::fabs(v) ? (s - t) + v : (v - t) + s;
    s = t;
  }
  double value() const { return compensated ? s + c : s; }
};

// The Poisson term of one bin of the prepared evaluation (its sparse form).
inline double poisson_term(double e, double n, double g, double m) {
  const double lam = e < 1e-10 ? 1e-10 : e;
  return m == 0.0 ? lam : lam + m * (g - std::log(lam) * n);
}

// Gathers a line's state channel by channel: the slots of the bins the parameter moves, the
// entries of the samples that move them, and the Poisson terms of the bins it leaves.
class LineBuilder {
 public:
  LineBuilder(LineState& L, const LineBase& base)
      : L_(L), B_(base), kept_{base.mode == compute::EvalMode::Parity}, sums_(base.bmax), slot_of_(base.bmax) {
    // Room for a line that moves every bin through one sample each, without growth.
    const std::size_t bins = base.observed.size();
    for (auto* v : {&L.rest, &L.observed, &L.ln_gamma, &L.mask, &L.nominal, &L.shift_rest, &L.factor_rest})
      v->reserve(bins);
    L.included_slot.reserve(bins);
    L.slot.reserve(bins);
    L.power.reserve(bins);
  }

  // A channel of B bins from main bin `offset`; moved[i]: the parameter moves bin i.
  void open_channel(std::uint64_t offset, std::size_t B, bool included, const char* moved) {
    offset_ = offset;
    bins_ = B;
    included_ = included;
    moved_ = moved;
    std::fill_n(sums_.begin(), B, 0.0);
    for (std::size_t i = 0; i < B; ++i) {
      if (!moved[i]) continue;
      slot_of_[i] = L_.rest.size();
      if (included) {
        const std::uint64_t k = offset + i;
        L_.included_slot.push_back(L_.rest.size());
        L_.observed.push_back(B_.observed[k]);
        L_.ln_gamma.push_back(B_.ln_gamma[k]);
        L_.mask.push_back(B_.mask[k]);
        if (B_.mask[k] == 0.0) ++L_.zero_count;
      }
      L_.rest.push_back(0.0);
    }
  }

  // Yield y of bin i from a sample that moves it (sample_moves) or not.
  void add_yield(std::size_t i, double y, bool sample_moves) {
    if (!moved_[i]) {
      sums_[i] = sums_[i] + y;
    } else if (!sample_moves) {
      L_.rest[slot_of_[i]] = L_.rest[slot_of_[i]] + y;
    }
  }
  void set_rest(std::size_t i, double rest) { L_.rest[slot_of_[i]] = rest; }

  // One entry of the sample being added, for its bin i.
  void add_entry(std::size_t i, double nominal, double shift_rest, double factor_rest, std::uint32_t power) {
    L_.slot.push_back(slot_of_[i]);
    L_.nominal.push_back(nominal);
    L_.shift_rest.push_back(shift_rest);
    L_.factor_rest.push_back(factor_rest);
    L_.power.push_back(power);
  }

  // The bins the parameter leaves, their yields summed by add_yield (`from_base` false) or
  // the base point's (true): their Poisson terms into the kept sum.
  void close_channel(bool from_base) {
    for (std::size_t i = 0; i < bins_; ++i) {
      if (moved_ && moved_[i]) continue;
      const std::uint64_t k = offset_ + i;
      const double e = from_base ? B_.expected[k] : sums_[i];
      if (!std::isfinite(e)) L_.kept_infinite = true;
      if (!included_ || L_.kept_infinite) continue;
      kept_.add(from_base ? B_.term[k] : poisson_term(e, B_.observed[k], B_.ln_gamma[k], B_.mask[k]));
    }
  }
  // Channel c of a layout, which the parameter leaves whole: its terms' sum at the base point
  // (LineBase::channel_terms).
  void keep_summed_channel(std::size_t c, bool included) {
    if (!B_.channel_finite[c]) L_.kept_infinite = true;
    if (!included || L_.kept_infinite) return;
    kept_.add(B_.channel_terms[c]);
  }

  double kept_poisson() const { return L_.kept_infinite ? 0.0 : kept_.value(); }

 private:
  LineState& L_;
  const LineBase& B_;
  ModeSum kept_;
  std::vector<double> sums_;
  std::vector<std::uint64_t> slot_of_;
  std::uint64_t offset_ = 0;
  std::size_t bins_ = 0;
  bool included_ = true;
  const char* moved_ = nullptr;
};

// The scalar factors and shifts of the parameter among a sample's modifiers, into the state.
struct OwnTerms {
  std::uint64_t index;
  LineState& state;
  void scalar(const ScalarFactor& m) const {
    if (m.param == index) state.scalars.push_back(m);
  }
  void per_bin(const PerBinFactor&) const {}
  void shift(const modifier::HistoSys& m) const {
    if (m.param == index) state.shifts.push_back(&m);
  }
  void morph(const modifier::TemplateMorphing&) const {}
};

// The base point of a model with a layout: one pass keeps every sample's shifted nominal and
// per-bin factors; the yields, the sums beside them and the Poisson terms follow. False after
// a cancel.
bool layout_base(const Layout& layout, LineBase& base) {
  const double* x = base.params.data();
  const std::uint64_t sample_bins = layout.sample_bins;
  base.expected.resize(layout.main_bins);
  base.base.resize(sample_bins);
  base.factor.resize(sample_bins);
  base.scalar_values.resize(layout.scalars.size());
  layout_expected(layout, x, base.expected.data(), base.base.data(), base.factor.data(), true,
                  base.scalar_values.data());
  base.yield.resize(sample_bins);
  base.before.resize(sample_bins);
  base.after.resize(sample_bins);
  base.term.assign(layout.main_bins, 0.0);
  base.channel_terms.assign(layout.channels.size(), 0.0);
  base.channel_finite.assign(layout.channels.size(), 1);
  std::vector<double> run(layout.max_bins);
  for (const LayoutChannel& lc : layout.channels) {
    if (platform::cancel::cancelled()) return false;
    std::fill_n(run.begin(), lc.bins, 0.0);
    for (std::uint32_t k = lc.sample_begin; k < lc.sample_end; ++k) {
      const LayoutSample& s = layout.samples[k];
      const bool per_bin = s.per_bin_end > s.per_bin_begin;
      const double* b = s.shift_end > s.shift_begin ? base.base.data() + s.slot : s.nominal;
      const double* q = base.factor.data() + s.slot;
      double S = 1.0;
      for (std::uint32_t j = s.scalar_begin; j < s.scalar_end; ++j) S = S * base.scalar_values[j];
      double* y = base.yield.data() + s.slot;
      double* before = base.before.data() + s.slot;
      for (std::uint32_t i = 0; i < s.bins; ++i) {
        y[i] = per_bin ? b[i] * (S * q[i]) : b[i] * S;
        before[i] = run[i];
        run[i] = run[i] + y[i];
      }
    }
    std::fill_n(run.begin(), lc.bins, 0.0);
    for (std::uint32_t k = lc.sample_end; k-- > lc.sample_begin;) {
      const LayoutSample& s = layout.samples[k];
      const double* y = base.yield.data() + s.slot;
      double* after = base.after.data() + s.slot;
      for (std::uint32_t i = 0; i < s.bins; ++i) {
        after[i] = run[i];
        run[i] = run[i] + y[i];
      }
    }
    const std::size_t c = static_cast<std::size_t>(&lc - layout.channels.data());
    bool finite = true;
    for (std::uint32_t i = 0; i < lc.bins; ++i) finite = finite && std::isfinite(base.expected[lc.offset + i]);
    base.channel_finite[c] = finite ? 1 : 0;
    if (!lc.included) continue;
    ModeSum sum{base.mode == compute::EvalMode::Parity};
    for (std::uint32_t i = 0; i < lc.bins; ++i) {
      const std::uint64_t k = lc.offset + i;
      base.term[k] = poisson_term(base.expected[k], base.observed[k], base.ln_gamma[k], base.mask[k]);
      sum.add(base.term[k]);
    }
    base.channel_terms[c] = sum.value();
  }
  base.per_bin_param.assign(layout.parameter_count, 0);
  for (const LayoutPerBin& pb : layout.per_bin)
    for (std::uint32_t i = 0; i < pb.n; ++i) base.per_bin_param[pb.p[i]] = 1;
  // The channels each parameter acts on: through a scalar factor, a shift or a per-bin factor
  // of one of its samples. Two passes: the counts, then the entries.
  const std::uint64_t np = layout.parameter_count;
  std::vector<std::uint32_t> last(np, std::numeric_limits<std::uint32_t>::max());
  auto each_use = [&](auto&& use) {
    for (std::uint32_t c = 0; c < layout.channels.size(); ++c) {
      const LayoutChannel& lc = layout.channels[c];
      auto mark = [&](std::uint64_t p) {
        if (p < np && last[p] != c) {
          last[p] = c;
          use(p, c);
        }
      };
      for (std::uint32_t k = lc.sample_begin; k < lc.sample_end; ++k) {
        const LayoutSample& s = layout.samples[k];
        for (std::uint32_t j = s.scalar_begin; j < s.scalar_end; ++j) mark(layout.scalars[j].param);
        for (std::uint32_t j = s.shift_begin; j < s.shift_end; ++j) mark(layout.shifts[j].param);
        for (std::uint32_t q = s.per_bin_begin; q < s.per_bin_end; ++q) {
          const LayoutPerBin& pb = layout.per_bin[q];
          for (std::uint32_t i = 0; i < pb.n; ++i) mark(pb.p[i]);
        }
      }
    }
  };
  base.acts_begin.assign(np + 1, 0);
  each_use([&](std::uint64_t p, std::uint32_t) { ++base.acts_begin[p + 1]; });
  for (std::uint64_t p = 0; p < np; ++p) base.acts_begin[p + 1] += base.acts_begin[p];
  base.acts_in.resize(base.acts_begin[np]);
  std::vector<std::uint64_t> next(base.acts_begin.begin(), base.acts_begin.end() - 1);
  std::fill(last.begin(), last.end(), std::numeric_limits<std::uint32_t>::max());
  each_use([&](std::uint64_t p, std::uint32_t c) { base.acts_in[next[p]++] = c; });
  return true;
}

// The line along `index` of a model with a layout, from its base point.
bool split_on_layout(const LineBase& base, std::uint64_t index, LineState& L, LineBuilder& build) {
  const HistFactoryModel& m = *base.model;
  const Layout& layout = *base.layout;
  const double* x = base.params.data();
  const bool per_bin_reads = base.per_bin_param[index] != 0;
  std::vector<char> moved(layout.max_bins), sample_moved, moves;
  std::vector<std::uint32_t> movers(layout.max_bins), mover(layout.max_bins);
  std::vector<double> d(layout.max_bins), q(layout.max_bins);
  std::vector<std::uint32_t> power(layout.max_bins);
  if (platform::cancel::cancelled()) return false;
  const std::uint32_t* act = base.acts_in.data() + base.acts_begin[index];
  const std::uint32_t* const acts_end = base.acts_in.data() + base.acts_begin[index + 1];
  for (std::size_t c = 0; c < layout.channels.size(); ++c) {
    const LayoutChannel& lc = layout.channels[c];
    if (act == acts_end || *act != c) {
      build.keep_summed_channel(c, lc.included);
      continue;
    }
    ++act;
    if (platform::cancel::cancelled()) return false;
    const ModelChannel& ch = m.channels[c];
    const std::size_t B = lc.bins;
    const std::size_t S = lc.sample_end - lc.sample_begin;
    moves.assign(S, 0);
    // The bins of the channel the parameter moves, and by which samples.
    std::fill_n(moved.begin(), B, 0);
    std::fill_n(movers.begin(), B, 0u);
    sample_moved.assign(S * B, 0);
    for (std::size_t k = 0; k < S; ++k) {
      const LayoutSample& s = layout.samples[lc.sample_begin + k];
      char* sm = sample_moved.data() + k * B;
      bool whole = false;
      for (std::uint32_t j = s.scalar_begin; j < s.scalar_end; ++j) whole = whole || layout.scalars[j].param == index;
      for (std::uint32_t j = s.shift_begin; j < s.shift_end; ++j) whole = whole || layout.shifts[j].param == index;
      if (whole) {
        std::fill_n(sm, s.bins, char{1});
        moves[k] = 1;
      } else if (per_bin_reads) {
        for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end; ++p) {
          const LayoutPerBin& pb = layout.per_bin[p];
          for (std::uint32_t i = 0; i < pb.n; ++i) {
            if (pb.p[i] == index) {
              sm[i] = 1;
              moves[k] = 1;
            }
          }
        }
      }
      if (!moves[k]) continue;
      for (std::uint32_t i = 0; i < s.bins; ++i) {
        if (!sm[i]) continue;
        moved[i] = 1;
        ++movers[i];
        mover[i] = static_cast<std::uint32_t>(k);
      }
    }
    build.open_channel(lc.offset, B, lc.included, moved.data());
    // The other samples' yields of each moved bin: the sums before and after its one mover,
    // else the yields of the samples that leave it, in their order.
    for (std::size_t i = 0; i < B; ++i) {
      if (!moved[i]) continue;
      if (movers[i] == 1) {
        const std::uint64_t slot = layout.samples[lc.sample_begin + mover[i]].slot + i;
        build.set_rest(i, base.before[slot] + base.after[slot]);
        continue;
      }
      double rest = 0.0;
      for (std::size_t k = 0; k < S; ++k) {
        const LayoutSample& s = layout.samples[lc.sample_begin + k];
        if (i < s.bins && !sample_moved[k * B + i]) rest = rest + base.yield[s.slot + i];
      }
      build.set_rest(i, rest);
    }
    for (std::size_t k = 0; k < S; ++k) {
      if (!moves[k]) continue;
      const LayoutSample& s = layout.samples[lc.sample_begin + k];
      const std::uint32_t n = s.bins;
      const bool per_bin = s.per_bin_end > s.per_bin_begin;
      const double* b = s.shift_end > s.shift_begin ? base.base.data() + s.slot : s.nominal;
      const double* fq = base.factor.data() + s.slot;
      const char* sm = sample_moved.data() + k * B;
      // The sample split: the factors and shifts of the other parameters kept, the
      // parameter's own evaluated at each value.
      const ModelSample& ms = ch.samples[k];
      LineSample ls{};
      ls.sample = &ms;
      ls.bins = n;
      ls.begin = L.slot.size();
      ls.morph = false;
      ls.scalar_begin = static_cast<std::uint32_t>(L.scalars.size());
      ls.shift_begin = static_cast<std::uint32_t>(L.shifts.size());
      const OwnTerms own{index, L};
      for (const auto& mod : ms.modifiers) visit_modifier(mod, own);
      ls.scalar_end = static_cast<std::uint32_t>(L.scalars.size());
      ls.shift_end = static_cast<std::uint32_t>(L.shifts.size());
      double S_rest = 1.0;
      for (std::uint32_t j = s.scalar_begin; j < s.scalar_end; ++j)
        if (layout.scalars[j].param != index) S_rest = S_rest * base.scalar_values[j];
      std::fill_n(power.begin(), n, 0u);
      bool own_per_bin = false;
      for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end && per_bin_reads && !own_per_bin; ++p) {
        const LayoutPerBin& pb = layout.per_bin[p];
        own_per_bin = std::find(pb.p, pb.p + pb.n, index) != pb.p + pb.n;
      }
      if (own_per_bin) {
        std::fill_n(q.begin(), n, 1.0);
        for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end; ++p) {
          const LayoutPerBin& pb = layout.per_bin[p];
          for (std::uint32_t i = 0; i < pb.n; ++i) {
            if (pb.p[i] == index) {
              ++power[i];
            } else {
              q[i] = x[pb.p[i]] * q[i];
            }
          }
        }
      } else if (per_bin) {
        std::copy_n(fq, n, q.begin());
      }
      const bool own_shift = ls.shift_end > ls.shift_begin;
      if (own_shift) {
        // The other shifts of the sample, as the pass adds them.
        std::fill_n(d.begin(), n, 0.0);
        const std::span<const double> nominal(s.nominal, n);
        for (const auto& mod : ms.modifiers) {
          const auto* h = std::get_if<modifier::HistoSys>(&mod);
          if (h && h->param != index) histosys_shift(*h, nominal, x[h->param], std::span<double>(d.data(), n));
        }
      }
      for (std::uint32_t i = 0; i < n; ++i) {
        if (!sm[i]) continue;
        const double f = per_bin ? S_rest * q[i] : S_rest;
        if (own_shift) {
          build.add_entry(i, s.nominal[i], d[i], f, power[i]);
        } else {
          build.add_entry(i, b[i], 0.0, f, power[i]);
        }
      }
      ls.end = L.slot.size();
      L.samples.push_back(ls);
    }
    build.close_channel(true);
  }
  return true;
}

// The line along `index` of a model without a layout: every sample's terms as the value walk
// forms them, and the samples the parameter acts on split by a walk of their own.
bool split_on_walk(const LineBase& base, std::uint64_t index, LineState& L, LineBuilder& build) {
  const HistFactoryModel& m = *base.model;
  const std::span<const double> params = base.params;
  const std::uint64_t bmax = base.bmax;
  std::vector<double> d(bmax), f(bmax), d_rest(bmax), f_rest(bmax), morphed;
  std::vector<std::uint32_t> power(bmax);
  std::vector<char> bin_moved(bmax), sample_bin_moved, sample_moves;
  std::uint64_t offset = 0;
  for (const auto& ch : m.channels) {
    if (platform::cancel::cancelled()) return false;
    const std::size_t B = ch.bin_count();
    const std::size_t S = ch.samples.size();
    // The bins of the channel the parameter moves, and by which samples.
    std::fill_n(bin_moved.begin(), B, 0);
    sample_moves.assign(S, 0);
    sample_bin_moved.assign(S * B, 0);
    for (std::size_t si = 0; si < S; ++si) {
      const ModelSample& s = ch.samples[si];
      const std::size_t bb = std::min(s.nominal.size(), B);
      std::span<char> moved(sample_bin_moved.data() + si * B, bb);
      bool whole = false, any = false;
      const MovesWalker walker{index, moved, whole, any};
      for (const auto& mod : s.modifiers) visit_modifier(mod, walker);
      if (const auto* tm = first_morphing(s); tm && tm->param == index) whole = any = true;
      if (whole) std::fill(moved.begin(), moved.end(), char{1});
      sample_moves[si] = any ? 1 : 0;
      for (std::size_t i = 0; i < bb; ++i) bin_moved[i] = static_cast<char>(bin_moved[i] | moved[i]);
    }
    build.open_channel(offset, B, ch.included, bin_moved.data());
    for (std::size_t si = 0; si < S; ++si) {
      const ModelSample& s = ch.samples[si];
      const std::size_t bb = std::min(s.nominal.size(), B);
      std::span<double> ds(d.data(), bb), fs(f.data(), bb);
      auto nominal = sample_terms(m.parameters, params, s, bb, ds, fs, morphed);
      if (!nominal) return false;
      const char* moved = sample_bin_moved.data() + si * B;
      for (std::size_t i = 0; i < bb; ++i) build.add_yield(i, ((*nominal)[i] + ds[i]) * fs[i], moved[i]);
      if (!sample_moves[si]) continue;
      LineSample ls{};
      ls.sample = &s;
      ls.bins = static_cast<std::uint32_t>(bb);
      ls.begin = L.slot.size();
      const auto* tm = first_morphing(s);
      ls.morph = tm && tm->param == index;
      ls.scalar_begin = static_cast<std::uint32_t>(L.scalars.size());
      ls.shift_begin = static_cast<std::uint32_t>(L.shifts.size());
      std::span<double> dr(d_rest.data(), bb), fr(f_rest.data(), bb);
      std::span<std::uint32_t> pw(power.data(), bb);
      std::fill(dr.begin(), dr.end(), 0.0);
      std::fill(fr.begin(), fr.end(), 1.0);
      std::fill(pw.begin(), pw.end(), 0u);
      if (!ls.morph) {
        const SplitWalker split{m.parameters, params, index, *nominal, dr, fr, pw, L};
        for (const auto& mod : s.modifiers) visit_modifier(mod, split);
      }
      ls.scalar_end = static_cast<std::uint32_t>(L.scalars.size());
      ls.shift_end = static_cast<std::uint32_t>(L.shifts.size());
      for (std::size_t i = 0; i < bb; ++i)
        if (moved[i]) build.add_entry(i, (*nominal)[i], dr[i], fr[i], pw[i]);
      ls.end = L.slot.size();
      L.samples.push_back(ls);
    }
    build.close_channel(false);
    offset += B;
  }
  return true;
}

}  // namespace
}  // namespace detail

std::optional<ParameterLines> PreparedModel::lines(std::span<const double> params) const {
  const HistFactoryModel& m = *model_;
  const std::uint64_t np = params.size();
  if (np != m.parameters.size()) return std::nullopt;
  auto base = std::make_shared<detail::LineBase>();
  detail::LineBase& B = *base;
  B.prepared = this;
  B.model = model_;
  B.params.assign(params.begin(), params.end());
  B.mode = compute::eval_mode();
  for (const auto& ch : m.channels) B.bmax = std::max<std::uint64_t>(B.bmax, ch.bin_count());
  B.observed = observed_;
  B.ln_gamma = ln_gamma_;
  B.mask = mask_;
  // Without a layout every line walks the model (and meets its index faults).
  if (layout_ && np == layout_->parameter_count) {
    B.layout = layout_.get();
    if (!detail::layout_base(*layout_, B)) return std::nullopt;
  }
  for (const auto& t : aux_) {
    if (t.param >= np) return std::nullopt;
    B.aux_values.push_back({t.param, t.term.value(params[t.param])});
    B.aux_terms.push_back(t.term);
  }
  for (const auto& c : constraints_) {
    if (c.param >= np) return std::nullopt;
    double v = 0.0;
    if (c.gamma) {
      v = detail::gamma_constraint_value(c.a, params[c.param]) + c.c;
    } else {
      const double u = (params[c.param] - c.a) / c.b;
      v = (u * 0.5) * u;
    }
    B.constraint_values.push_back({c.param, v});
    B.constraints.push_back({c.gamma, c.a, c.b, c.c});
  }
  B.constants = gaussian_constant_ + aux_constant_;
  for (const auto& t : B.aux_values) B.aux_sum = B.aux_sum + t.value;
  for (const auto& t : B.constraint_values) B.constraint_sum = B.constraint_sum + t.value;
  detail::terms_by_parameter(B.aux_values, np, B.own_aux_begin, B.own_aux);
  detail::terms_by_parameter(B.constraint_values, np, B.own_constraint_begin, B.own_constraint);
  return ParameterLines(std::move(base));
}

std::optional<ParameterLine> PreparedModel::line(std::span<const double> params, std::uint64_t index) const {
  auto all = lines(params);
  if (!all) return std::nullopt;
  return all->line(index);
}

std::optional<ParameterLine> ParameterLines::line(std::uint64_t index) const {
  const detail::LineBase& B = *base_;
  if (index >= B.params.size()) return std::nullopt;
  auto st = std::make_unique<detail::LineState>();
  detail::LineState& L = *st;
  L.prepared = B.prepared;
  L.base = base_;
  L.index = index;
  L.mode = B.mode;
  L.at = B.params[index];
  detail::LineBuilder build(L, B);
  const bool split = B.layout ? detail::split_on_layout(B, index, L, build) : detail::split_on_walk(B, index, L, build);
  if (!split) return std::nullopt;
  double s = build.kept_poisson();
  // The others' auxiliary and constraint terms: the sum less the parameter's own where the
  // sum is finite and the others' part is no smaller than the own (so that the difference is
  // as exact as the sum), else term by term.
  double own_aux = 0.0;
  for (std::uint64_t e = B.own_aux_begin[index]; e < B.own_aux_begin[index + 1]; ++e) {
    L.aux.push_back(B.aux_terms[B.own_aux[e]]);
    own_aux = own_aux + B.aux_values[B.own_aux[e]].value;
  }
  if (std::isfinite(B.aux_sum) && std::fabs(own_aux) <= std::fabs(B.aux_sum - own_aux)) {
    s = s + (B.aux_sum - own_aux);
  } else {
    for (const auto& t : B.aux_values)
      if (t.param != index) s = s + t.value;
  }
  double own_constraint = 0.0;
  for (std::uint64_t e = B.own_constraint_begin[index]; e < B.own_constraint_begin[index + 1]; ++e) {
    const std::uint64_t k = B.own_constraint[e];
    L.constrained = true;
    L.gamma = B.constraints[k].gamma;
    L.a = B.constraints[k].a;
    L.b = B.constraints[k].b;
    L.c = B.constraints[k].c;
    own_constraint = own_constraint + B.constraint_values[k].value;
  }
  if (std::isfinite(B.constraint_sum) && std::fabs(own_constraint) <= std::fabs(B.constraint_sum - own_constraint)) {
    s = s + (B.constraint_sum - own_constraint);
  } else {
    for (const auto& t : B.constraint_values)
      if (t.param != index) s = s + t.value;
  }
  L.kept = s;
  L.constants = B.constants;
  L.lam.resize(L.rest.size());
  L.poisson.resize(L.included_slot.size());
  std::uint32_t widest = 0;
  for (const auto& ls : L.samples) widest = std::max(widest, ls.bins);
  L.delta.resize(widest);
  L.factor.resize(widest);
  return ParameterLine(std::move(st));
}

Result<double> ParameterLine::operator()(double t) {
  detail::LineState& L = *state_;
  const PreparedModel& P = *L.prepared;
  const HistFactoryModel& m = *P.model_;
  const double base = L.at;
  auto point = [&]() -> std::vector<double>& {
    if (L.params.empty()) L.params = L.base->params;
    return L.params;
  };
  if (compute::eval_mode() != L.mode) {
    // The kept sum is that of the mode of the set-up.
    point();
    L.params[L.index] = t;
    auto v = P.nll(L.params);
    L.params[L.index] = base;
    return v;
  }
  if (L.kept_infinite) return std::numeric_limits<double>::infinity();
  std::copy(L.rest.begin(), L.rest.end(), L.lam.begin());
  for (const detail::LineSample& ls : L.samples) {
    const std::size_t bb = ls.bins;
    if (ls.morph) {
      std::span<double> d(L.delta.data(), bb), f(L.factor.data(), bb);
      point()[L.index] = t;
      auto nominal = detail::sample_terms(m.parameters, L.params, *ls.sample, bb, d, f, L.morphed);
      L.params[L.index] = base;
      KR_TRY(nominal);
      for (std::uint64_t e = ls.begin; e < ls.end; ++e) {
        const std::size_t i = e - ls.begin;
        L.lam[L.slot[e]] = L.lam[L.slot[e]] + ((*nominal)[i] + d[i]) * f[i];
      }
      continue;
    }
    double F = 1.0;
    for (std::uint32_t k = ls.scalar_begin; k < ls.scalar_end; ++k)
      F = F * detail::scalar_factor_at(m.parameters, L.scalars[k], t);
    const double* shift = L.shift_rest.data() + ls.begin;
    if (ls.shift_end > ls.shift_begin) {
      // A shift of the parameter moves every bin: the entries are the sample's bins.
      std::span<double> d(L.delta.data(), bb);
      std::copy_n(shift, bb, d.begin());
      const std::span<const double> nominal(L.nominal.data() + ls.begin, bb);
      for (std::uint32_t h = ls.shift_begin; h < ls.shift_end; ++h) detail::histosys_shift(*L.shifts[h], nominal, t, d);
      shift = d.data();
    }
    for (std::uint64_t e = ls.begin; e < ls.end; ++e) {
      double f = L.factor_rest[e] * F;
      for (std::uint32_t p = 0; p < L.power[e]; ++p) f = f * t;
      L.lam[L.slot[e]] = L.lam[L.slot[e]] + (L.nominal[e] + shift[e - ls.begin]) * f;
    }
  }
  for (double e : L.lam)
    if (!std::isfinite(e)) return std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < L.included_slot.size(); ++k) {
    const double e = L.lam[L.included_slot[k]];
    L.poisson[k] = e < 1e-10 ? 1e-10 : e;
  }
  double s = L.kept + compute::poisson_nll_prepared(L.mode, L.zero_count, L.poisson, L.observed, L.ln_gamma, L.mask);
  for (const auto& term : L.aux) s = s + term.value(t);
  if (L.constrained) {
    if (L.gamma) {
      s = s + (detail::gamma_constraint_value(L.a, t) + L.c);
    } else {
      const double u = (t - L.a) / L.b;
      s = s + (u * 0.5) * u;
    }
  }
  return s + L.constants;
}

}  // namespace kr::models::histfactory
