// The binned model over a set of its parameters from a base point, the others held: the bins
// the set moves become a model of their own whose parameters are the set's, each sample the
// set moves carrying only the set's modifiers, with the shifts and factors of the held
// parameters worked into its nominal and its HistoSys templates (every interpolation is
// linear in the templates' differences from the nominal, so that a factor taken into both
// scales the shift with them), and the samples the set does not move summed into one.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "compute/simd.hpp"
#include "core/try.hpp"
#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"
#include "models/histfactory/modifier_walk.hpp"

namespace kr::models::histfactory {

namespace detail {

struct RestrictedState {
  std::shared_ptr<const HistFactoryModel> model;  // the set's own model; its last parameter is held at 1
  std::optional<PreparedModel> prepared;          // of `model`
  double share = 1.0;
  mutable std::vector<double> z;  // the set's values and the held 1
  mutable NllScratch scratch;
};

namespace {

constexpr std::int64_t kHeld = -1;

// The sample bins of a model times the modifiers on them plus one, the unit of share().
double entries_of(const HistFactoryModel& m) {
  double e = 0.0;
  for (const auto& ch : m.channels)
    for (const auto& s : ch.samples) e += static_cast<double>(s.nominal.size()) * (1.0 + s.modifiers.size());
  return e;
}

// Marks the parameters of a sample's modifiers that act on its moved bins: every scalar
// factor, shift and morphing, and the per-bin factors of those bins.
struct MarkSharing {
  std::span<const char> moved;
  std::vector<char>& seen;
  void mark(std::uint64_t p) const {
    if (p < seen.size()) seen[p] = 1;
  }
  void scalar(const ScalarFactor& m) const { mark(m.param); }
  void per_bin(const PerBinFactor& m) const {
    const std::size_t n = std::min(moved.size(), m.params.size());
    for (std::size_t i = 0; i < n; ++i)
      if (moved[i]) mark(m.params[i]);
  }
  void shift(const modifier::HistoSys& m) const { mark(m.param); }
  void morph(const modifier::TemplateMorphing& m) const { mark(m.param); }
};

// The bins of one sample (its first bb) the set moves: every bin where one of its scalar
// factors, shifts or its morphing reads the set, else the bins whose per-bin factor does.
struct SetMoves {
  std::span<const std::int64_t> local;
  std::span<char> moved;
  bool& whole;
  bool in(std::uint64_t p) const { return p < local.size() && local[p] != kHeld; }
  void scalar(const ScalarFactor& m) const { whole = whole || in(m.param); }
  void per_bin(const PerBinFactor& m) const {
    const std::size_t n = std::min(moved.size(), m.params.size());
    for (std::size_t i = 0; i < n; ++i)
      if (in(m.params[i])) moved[i] = 1;
  }
  void shift(const modifier::HistoSys& m) const { whole = whole || in(m.param); }
  void morph(const modifier::TemplateMorphing& m) const { whole = whole || in(m.param); }
};

// The bins of sample s (mv: its first bb) that the set of `local` moves, set to 1.
void set_moves(const ModelSample& s, std::span<const std::int64_t> local, std::span<char> mv) {
  bool whole = false;
  const SetMoves walker{local, mv, whole};
  for (const auto& mod : s.modifiers) visit_modifier(mod, walker);
  if (whole) std::fill(mv.begin(), mv.end(), char{1});
}

// A sample the set moves, split: the held parameters' shifts into d and factors into f (its
// first bb bins), the set's modifiers into `own` with local indices (a per-bin factor with
// the held 1 where its bin reads a held parameter). False for an index out of range.
struct Split {
  const std::vector<Parameter>& parameters;
  std::span<const double> x;
  std::span<const std::int64_t> local;
  std::uint64_t one;
  std::span<const double> nominal;
  std::span<double> d, f;
  std::vector<ModelModifier>& own;
  // The ShapeSys kept: (index among `own`, index among the sample's modifiers).
  std::vector<std::pair<std::size_t, std::uint64_t>>& shapesys;
  const ModelModifier* first = nullptr;  // the sample's modifiers
  const ModelModifier* mod = nullptr;
  bool in(std::uint64_t p) const { return local[p] != kHeld; }
  std::uint64_t at(std::uint64_t p) const { return static_cast<std::uint64_t>(local[p]); }
  bool scalar(const ScalarFactor& m) const {
    if (m.param >= x.size()) return false;
    if (!in(m.param)) {
      compute::vec_scale(f, scalar_factor_value(parameters, x, m));
      return true;
    }
    ModelModifier copy = *mod;
    std::visit([&](auto& c) {
      if constexpr (requires { c.param; }) c.param = at(m.param);
    }, copy);
    own.push_back(std::move(copy));
    return true;
  }
  bool per_bin(const PerBinFactor& m) const {
    const std::size_t n = std::min(f.size(), m.params.size());
    std::vector<std::uint64_t> mine(n, one);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      const auto g = m.params[i];
      if (g >= x.size()) return false;
      if (in(g)) {
        mine[i] = at(g);
        any = true;
      } else {
        f[i] = x[g] * f[i];
      }
    }
    if (!any) return true;
    // A ShapeSys stays one (its auxiliary terms go with it), every other kind a ShapeFactor.
    if (const auto* ss = std::get_if<modifier::ShapeSys>(mod)) {
      own.push_back(modifier::ShapeSys{std::move(mine), ss->uncertainties, ss->nominal});
      shapesys.push_back({own.size() - 1, static_cast<std::uint64_t>(mod - first)});
    } else {
      own.push_back(modifier::ShapeFactor{std::move(mine)});
    }
    return true;
  }
  bool shift(const modifier::HistoSys& m) const {
    if (m.param >= x.size()) return false;
    if (!in(m.param)) {
      histosys_shift(m, nominal, x[m.param], d);
      return true;
    }
    own.push_back(m);  // its templates are worked over by the caller, its index set there
    return true;
  }
  bool morph(const modifier::TemplateMorphing&) const { return false; }
};

}  // namespace
}  // namespace detail

RestrictedNll::RestrictedNll(std::unique_ptr<detail::RestrictedState> state) : state_(std::move(state)) {}
RestrictedNll::RestrictedNll(RestrictedNll&&) noexcept = default;
RestrictedNll& RestrictedNll::operator=(RestrictedNll&&) noexcept = default;
RestrictedNll::~RestrictedNll() = default;

std::uint64_t RestrictedNll::dim() const noexcept { return state_->z.size() - 1; }
double RestrictedNll::share() const noexcept { return state_->share; }

Result<double> RestrictedNll::value(std::span<const double> y) const {
  const detail::RestrictedState& S = *state_;
  if (y.size() != dim()) return fail(detail::length_mismatch(dim(), y.size()));
  std::copy(y.begin(), y.end(), S.z.begin());
  auto v = S.prepared->nll_reuse(S.z, S.scratch);
  KR_TRY(v);
  return *v;
}

Result<core::NllGrad> RestrictedNll::value_grad(std::span<const double> y) const {
  const detail::RestrictedState& S = *state_;
  if (y.size() != dim()) return fail(detail::length_mismatch(dim(), y.size()));
  std::copy(y.begin(), y.end(), S.z.begin());
  auto both = S.model->nll_grad_prepared(*S.prepared, S.z);
  KR_TRY(both);
  both->second.pop_back();  // the held 1
  return both;
}

std::optional<core::ArrowMatrix> RestrictedNll::arrow_hessian(std::span<const double> y) const {
  const detail::RestrictedState& S = *state_;
  if (y.size() != dim() || y.size() < core::ArrowMatrix::kMinOrder) return std::nullopt;
  std::copy(y.begin(), y.end(), S.z.begin());
  auto h = S.model->search_hessian_nll_arrow(*S.prepared, S.z);
  if (!h || h->size() != S.z.size()) return std::nullopt;
  std::vector<std::size_t> keep(y.size());
  for (std::size_t i = 0; i < keep.size(); ++i) keep[i] = i;
  return h->restricted(keep);
}

std::optional<std::vector<double>> RestrictedNll::dense_hessian(std::span<const double> y) const {
  const detail::RestrictedState& S = *state_;
  const std::size_t k = y.size();
  if (k != dim() || k >= core::ArrowMatrix::kMinOrder) return std::nullopt;
  std::copy(y.begin(), y.end(), S.z.begin());
  auto h = S.model->search_hessian_nll(S.z);
  const std::size_t m = S.z.size();
  if (!h || h->size() != m * m) return std::nullopt;
  std::vector<double> out(k * k);
  for (std::size_t c = 0; c < k; ++c)
    for (std::size_t r = 0; r < k; ++r) out[c * k + r] = (*h)[c * m + r];
  return out;
}

std::optional<RestrictedNll> PreparedModel::restricted(std::span<const double> x,
                                                       std::span<const std::uint64_t> free) const {
  using detail::kHeld;
  const HistFactoryModel& m = *model_;
  const std::uint64_t n = m.parameters.size();
  if (x.size() != n) return std::nullopt;
  std::vector<std::int64_t> local(n, kHeld);
  for (std::size_t k = 0; k < free.size(); ++k) {
    if (free[k] >= n || local[free[k]] != kHeld) return std::nullopt;
    local[free[k]] = static_cast<std::int64_t>(k);
  }
  auto sub = std::make_shared<HistFactoryModel>();
  for (auto p : free) sub->parameters.push_back(m.parameters[p]);
  const std::uint64_t one = free.size();
  sub->parameters.push_back(Parameter{"held", 1.0, {1.0, 1.0}, false, std::nullopt, std::nullopt, std::nullopt});
  if (m.poi_index && *m.poi_index < n && local[*m.poi_index] != kHeld)
    sub->poi_index = static_cast<std::uint64_t>(local[*m.poi_index]);

  std::uint64_t bmax = 0;
  for (const auto& ch : m.channels) bmax = std::max<std::uint64_t>(bmax, ch.bin_count());
  std::vector<double> d(bmax), f(bmax), morphed;
  std::vector<char> kept(bmax), moved_bins;
  std::vector<std::uint32_t> take;
  for (const auto& ch : m.channels) {
    const std::size_t B = ch.bin_count();
    const std::size_t S = ch.samples.size();
    std::fill_n(kept.begin(), B, 0);
    moved_bins.assign(S * B, 0);
    std::vector<char> moves(S, 0);
    for (std::size_t si = 0; si < S; ++si) {
      const ModelSample& s = ch.samples[si];
      const std::size_t bb = std::min<std::size_t>(s.nominal.size(), B);
      std::span<char> mv(moved_bins.data() + si * B, bb);
      detail::set_moves(s, local, mv);
      for (std::size_t i = 0; i < bb; ++i) {
        kept[i] = static_cast<char>(kept[i] | mv[i]);
        moves[si] = static_cast<char>(moves[si] | mv[i]);
      }
    }
    take.clear();
    for (std::uint32_t i = 0; i < B; ++i)
      if (kept[i]) take.push_back(i);
    if (take.empty()) continue;
    const std::size_t K = take.size();
    ModelChannel sc;
    sc.name = ch.name;
    sc.included = ch.included;
    for (auto i : take) sc.observed.push_back(i < ch.observed.size() ? ch.observed[i] : 0.0);
    // The samples the set leaves, summed bin by bin: first, so that the channel has K bins.
    ModelSample rest{"held", std::vector<double>(K, 0.0), {}};
    std::vector<ModelSample> own;
    for (std::size_t si = 0; si < S; ++si) {
      const ModelSample& s = ch.samples[si];
      const std::size_t bb = std::min<std::size_t>(s.nominal.size(), B);
      std::span<double> ds(d.data(), bb), fs(f.data(), bb);
      // Bins of the sample among the kept: a prefix of them.
      std::size_t kb = 0;
      while (kb < K && take[kb] < bb) ++kb;
      // The entries of a per-bin list at the sample's kept bins (as far as it reaches).
      auto kept_of = [&]<class T>(const std::vector<T>& v) {
        std::vector<T> out;
        for (std::size_t j = 0; j < kb && take[j] < v.size(); ++j) out.push_back(v[take[j]]);
        return out;
      };
      if (!moves[si]) {
        auto nominal = detail::sample_terms(m.parameters, x, s, bb, ds, fs, morphed);
        if (!nominal) return std::nullopt;
        for (std::size_t j = 0; j < kb; ++j) {
          const auto i = take[j];
          rest.nominal[j] = rest.nominal[j] + ((*nominal)[i] + ds[i]) * fs[i];
        }
        continue;
      }
      std::fill(ds.begin(), ds.end(), 0.0);
      std::fill(fs.begin(), fs.end(), 1.0);
      ModelSample t{s.name, std::vector<double>(kb), {}};
      const std::span<const double> nominal(s.nominal.data(), bb);
      std::vector<std::pair<std::size_t, std::uint64_t>> shapesys;
      detail::Split split{m.parameters, x, local, one, nominal, ds, fs, t.modifiers, shapesys, s.modifiers.data()};
      for (const auto& mod : s.modifiers) {
        split.mod = &mod;
        if (!detail::visit_modifier(mod, split)) return std::nullopt;
      }
      for (std::size_t j = 0; j < kb; ++j) {
        const auto i = take[j];
        t.nominal[j] = (nominal[i] + ds[i]) * fs[i];
      }
      for (auto& mod : t.modifiers) {
        if (auto* h = std::get_if<modifier::HistoSys>(&mod)) {
          std::vector<double> hi(kb), lo(kb);
          for (std::size_t j = 0; j < kb; ++j) {
            const auto i = take[j];
            hi[j] = i < h->hi_template.size() ? t.nominal[j] + (h->hi_template[i] - nominal[i]) * fs[i] : t.nominal[j];
            lo[j] = i < h->lo_template.size() ? t.nominal[j] + (h->lo_template[i] - nominal[i]) * fs[i] : t.nominal[j];
          }
          h->hi_template = std::move(hi);
          h->lo_template = std::move(lo);
          h->param = static_cast<std::uint64_t>(local[h->param]);
        } else if (auto* pb = std::get_if<modifier::ShapeFactor>(&mod)) {
          pb->params = kept_of(pb->params);
        } else if (auto* ss = std::get_if<modifier::ShapeSys>(&mod)) {
          ss->gammas = kept_of(ss->gammas);
          ss->uncertainties = kept_of(ss->uncertainties);
          ss->nominal = kept_of(ss->nominal);
        }
      }
      // The auxiliary terms of the ShapeSys kept, over the kept bins.
      for (const auto& [at, index] : shapesys) {
        for (const auto& aux : ch.aux_constraints) {
          if (aux.sample_index != si || aux.modifier_index != index) continue;
          sc.aux_constraints.push_back({kept_of(aux.tau), kept_of(aux.observed), 1 + own.size(), at});
        }
      }
      own.push_back(std::move(t));
    }
    sc.samples.push_back(std::move(rest));
    for (auto& t : own) sc.samples.push_back(std::move(t));
    sub->channels.push_back(std::move(sc));
  }

  auto st = std::make_unique<detail::RestrictedState>();
  const double whole = detail::entries_of(m);
  st->share = whole > 0.0 ? std::fmin(1.0, detail::entries_of(*sub) / whole) : 1.0;
  st->prepared.emplace(sub->prepare());
  // Every auxiliary term of the set's parameters went with its bin (not one of a bin past the
  // sample's yields).
  std::size_t aux_terms = 0;
  for (const auto& t : aux_) aux_terms += t.param < n && local[t.param] != kHeld ? 1 : 0;
  for (const auto& t : st->prepared->aux_) aux_terms -= t.param < one ? 1 : 0;
  if (aux_terms != 0) return std::nullopt;
  st->scratch = NllScratch::for_model(*sub);
  st->z.assign(free.size() + 1, 1.0);
  st->model = std::move(sub);
  return RestrictedNll(std::move(st));
}

std::vector<std::uint64_t> HistFactoryModel::sharing_bins(std::uint64_t index) const {
  const std::uint64_t n = parameters.size();
  if (index >= n) return {};
  std::vector<std::int64_t> local(n, detail::kHeld);
  local[index] = 0;
  std::vector<char> seen(n, 0);
  seen[index] = 1;
  std::vector<char> moved, mv;
  for (const auto& ch : channels) {
    const std::size_t B = ch.bin_count();
    moved.assign(B, 0);
    for (const auto& s : ch.samples) {
      const std::size_t bb = std::min<std::size_t>(s.nominal.size(), B);
      mv.assign(bb, 0);
      detail::set_moves(s, local, mv);
      for (std::size_t i = 0; i < bb; ++i) moved[i] = static_cast<char>(moved[i] | mv[i]);
    }
    if (std::find(moved.begin(), moved.end(), char{1}) == moved.end()) continue;
    for (const auto& s : ch.samples) {
      const std::size_t bb = std::min<std::size_t>(s.nominal.size(), B);
      if (std::find(moved.begin(), moved.begin() + static_cast<std::ptrdiff_t>(bb), char{1}) ==
          moved.begin() + static_cast<std::ptrdiff_t>(bb))
        continue;
      const detail::MarkSharing mark{std::span<const char>(moved.data(), bb), seen};
      for (const auto& mod : s.modifiers) detail::visit_modifier(mod, mark);
    }
  }
  std::vector<std::uint64_t> out;
  for (std::uint64_t p = 0; p < n; ++p)
    if (seen[p]) out.push_back(p);
  return out;
}

}  // namespace kr::models::histfactory
