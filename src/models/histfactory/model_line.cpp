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

struct LineState {
  const PreparedModel* prepared = nullptr;
  std::uint64_t index = 0;
  compute::EvalMode mode = compute::EvalMode::Fast;
  std::vector<double> params;  // the base point; entry `index` is moved for a morphed sample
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
namespace {

// Gathers a line's state channel by channel: the slots of the bins the parameter moves, the
// entries of the samples that move them, and the Poisson data of the bins it leaves.
class LineBuilder {
 public:
  LineBuilder(LineState& L, std::span<const double> observed, std::span<const double> ln_gamma,
              std::span<const double> mask, std::uint64_t bmax)
      : L_(L), observed_(observed), ln_gamma_(ln_gamma), mask_(mask), sums_(bmax), slot_of_(bmax) {
    kept_lam_.reserve(observed.size());
    kept_observed_.reserve(observed.size());
    kept_ln_gamma_.reserve(observed.size());
    kept_mask_.reserve(observed.size());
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
        L_.observed.push_back(observed_[k]);
        L_.ln_gamma.push_back(ln_gamma_[k]);
        L_.mask.push_back(mask_[k]);
        if (mask_[k] == 0.0) ++L_.zero_count;
      }
      L_.rest.push_back(0.0);
    }
  }

  // Yield y of bin i from a sample that moves it (sample_moves[i]) or not.
  void add_yield(std::size_t i, double y, bool sample_moves) {
    if (!moved_[i]) {
      sums_[i] = sums_[i] + y;
    } else if (!sample_moves) {
      L_.rest[slot_of_[i]] = L_.rest[slot_of_[i]] + y;
    }
  }

  // One entry of the sample being added, for its bin i.
  void add_entry(std::size_t i, double nominal, double shift_rest, double factor_rest, std::uint32_t power) {
    L_.slot.push_back(slot_of_[i]);
    L_.nominal.push_back(nominal);
    L_.shift_rest.push_back(shift_rest);
    L_.factor_rest.push_back(factor_rest);
    L_.power.push_back(power);
  }

  // The bins the parameter leaves: their yields into the kept Poisson data.
  void close_channel() {
    for (std::size_t i = 0; i < bins_; ++i) {
      if (moved_[i]) continue;
      const double e = sums_[i];
      if (!std::isfinite(e)) L_.kept_infinite = true;
      if (!included_) continue;
      const std::uint64_t k = offset_ + i;
      kept_lam_.push_back(e < 1e-10 ? 1e-10 : e);
      kept_observed_.push_back(observed_[k]);
      kept_ln_gamma_.push_back(ln_gamma_[k]);
      kept_mask_.push_back(mask_[k]);
      if (mask_[k] == 0.0) ++kept_zeros_;
    }
  }

  double kept_poisson() const {
    if (L_.kept_infinite) return 0.0;
    return compute::poisson_nll_prepared(L_.mode, kept_zeros_, kept_lam_, kept_observed_, kept_ln_gamma_,
                                         kept_mask_);
  }

 private:
  LineState& L_;
  std::span<const double> observed_, ln_gamma_, mask_;
  std::vector<double> sums_;
  std::vector<std::uint64_t> slot_of_;
  std::uint64_t offset_ = 0;
  std::size_t bins_ = 0;
  bool included_ = true;
  const char* moved_ = nullptr;
  std::vector<double> kept_lam_, kept_observed_, kept_ln_gamma_, kept_mask_;
  std::uint64_t kept_zeros_ = 0;
};

// The scalar factors of the parameter among a sample's modifiers, into the state.
struct OwnScalars {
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

// The road of a model with a layout: one pass of the layout keeps every sample's shifted
// nominal and per-bin factors, and the yields are formed from them as the pass forms them.
bool split_on_layout(const HistFactoryModel& m, const Layout& layout, std::span<const double> x,
                     std::uint64_t index, LineState& L, LineBuilder& build) {
  const std::uint64_t sample_bins = layout.sample_bins;
  std::vector<double> expected(layout.main_bins), base(sample_bins), factor(sample_bins),
      scalar_values(layout.scalars.size());
  layout_expected(layout, x.data(), expected.data(), base.data(), factor.data(), true, scalar_values.data());
  std::vector<char> moved(layout.max_bins), sample_moved;
  std::vector<char> moves;
  std::vector<double> d(layout.max_bins), q(layout.max_bins);
  std::vector<std::uint32_t> power(layout.max_bins);
  for (std::size_t c = 0; c < layout.channels.size(); ++c) {
    if (platform::cancel::cancelled()) return false;
    const LayoutChannel& lc = layout.channels[c];
    const ModelChannel& ch = m.channels[c];
    const std::size_t B = lc.bins;
    const std::size_t S = lc.sample_end - lc.sample_begin;
    std::fill_n(moved.begin(), B, 0);
    sample_moved.assign(S * B, 0);
    moves.assign(S, 0);
    for (std::size_t k = 0; k < S; ++k) {
      const LayoutSample& s = layout.samples[lc.sample_begin + k];
      char* sm = sample_moved.data() + k * B;
      bool whole = false;
      for (std::uint32_t j = s.scalar_begin; j < s.scalar_end; ++j) whole = whole || layout.scalars[j].param == index;
      for (std::uint32_t j = s.shift_begin; j < s.shift_end; ++j) whole = whole || layout.shifts[j].param == index;
      if (whole) {
        std::fill_n(sm, s.bins, char{1});
        moves[k] = 1;
      } else {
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
      if (moves[k])
        for (std::uint32_t i = 0; i < s.bins; ++i) moved[i] = static_cast<char>(moved[i] | sm[i]);
    }
    build.open_channel(lc.offset, B, lc.included, moved.data());
    for (std::size_t k = 0; k < S; ++k) {
      const LayoutSample& s = layout.samples[lc.sample_begin + k];
      const std::uint32_t n = s.bins;
      const bool shifted = s.shift_end > s.shift_begin;
      const bool per_bin = s.per_bin_end > s.per_bin_begin;
      const double* b = shifted ? base.data() + s.slot : s.nominal;
      const double* fq = factor.data() + s.slot;
      double S_all = 1.0;
      for (std::uint32_t j = s.scalar_begin; j < s.scalar_end; ++j) S_all = S_all * scalar_values[j];
      const char* sm = sample_moved.data() + k * B;
      for (std::uint32_t i = 0; i < n; ++i) build.add_yield(i, per_bin ? b[i] * (S_all * fq[i]) : b[i] * S_all, sm[i]);
      if (!moves[k]) continue;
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
      const OwnScalars own{index, L};
      for (const auto& mod : ms.modifiers) visit_modifier(mod, own);
      ls.scalar_end = static_cast<std::uint32_t>(L.scalars.size());
      ls.shift_end = static_cast<std::uint32_t>(L.shifts.size());
      double S_rest = 1.0;
      for (std::uint32_t j = s.scalar_begin; j < s.scalar_end; ++j)
        if (layout.scalars[j].param != index) S_rest = S_rest * scalar_values[j];
      std::fill_n(power.begin(), n, 0u);
      bool own_per_bin = false;
      for (std::uint32_t p = s.per_bin_begin; p < s.per_bin_end && !own_per_bin; ++p) {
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
      } else {
        std::fill_n(q.begin(), n, 1.0);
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
        const double f = per_bin || own_per_bin ? S_rest * q[i] : S_rest;
        if (own_shift) {
          build.add_entry(i, s.nominal[i], d[i], f, power[i]);
        } else {
          build.add_entry(i, b[i], 0.0, f, power[i]);
        }
      }
      ls.end = L.slot.size();
      L.samples.push_back(ls);
    }
    build.close_channel();
  }
  return true;
}

// The road of the modifier walk (a model without a layout): every sample's terms as the
// value walk forms them, and the samples the parameter acts on split by a walk of their own.
bool split_on_walk(const HistFactoryModel& m, std::span<const double> params, std::uint64_t index, LineState& L,
                   LineBuilder& build, std::uint64_t bmax) {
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
    build.close_channel();
    offset += B;
  }
  return true;
}

}  // namespace
}  // namespace detail

std::optional<ParameterLine> PreparedModel::line(std::span<const double> params, std::uint64_t index) const {
  const HistFactoryModel& m = *model_;
  const std::uint64_t np = params.size();
  if (np != m.parameters.size() || index >= np) return std::nullopt;
  auto st = std::make_unique<detail::LineState>();
  detail::LineState& L = *st;
  L.prepared = this;
  L.index = index;
  L.mode = compute::eval_mode();
  L.params.assign(params.begin(), params.end());

  std::uint64_t bmax = 0;
  for (const auto& ch : m.channels) bmax = std::max<std::uint64_t>(bmax, ch.bin_count());
  detail::LineBuilder build(L, observed_, ln_gamma_, mask_, bmax);
  const bool split = layout_ && np == layout_->parameter_count
                         ? detail::split_on_layout(m, *layout_, params, index, L, build)
                         : detail::split_on_walk(m, params, index, L, build, bmax);
  if (!split) return std::nullopt;

  double s = build.kept_poisson();
  for (const auto& t : aux_) {
    if (t.param >= np) return std::nullopt;
    if (t.param == index) {
      L.aux.push_back(t.term);
    } else {
      s = s + t.term.value(params[t.param]);
    }
  }
  for (const auto& c : constraints_) {
    if (c.param >= np) return std::nullopt;
    if (c.param == index) {
      L.constrained = true;
      L.gamma = c.gamma;
      L.a = c.a;
      L.b = c.b;
      L.c = c.c;
    } else if (c.gamma) {
      s = s + (detail::gamma_constraint_value(c.a, params[c.param]) + c.c);
    } else {
      const double u = (params[c.param] - c.a) / c.b;
      s = s + (u * 0.5) * u;
    }
  }
  L.kept = s;
  L.constants = gaussian_constant_ + aux_constant_;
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
  const double base = L.params[L.index];
  if (compute::eval_mode() != L.mode) {
    // The kept sum is that of the mode of the set-up.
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
      L.params[L.index] = t;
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
