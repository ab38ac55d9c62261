// Per-channel views of the binned model, expected data in pyhf's layout, and copies
// of a model with replaced observations, constraint centres or auxiliary data.

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <string>
#include <string_view>

#include "compute/simd.hpp"
#include "core/try.hpp"
#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"
#include "models/histfactory/modifier_walk.hpp"

namespace kr::models::histfactory {

// Channels come out in stored order, not sorted by name, and without regard to their `included`
// flag, so entry i belongs to channels[i].
std::vector<ObservedChannelData> HistFactoryModel::observed_main_by_channel() const {
  std::vector<ObservedChannelData> out;
  out.reserve(channels.size());
  for (const auto& c : channels) out.push_back({c.name, c.observed, c.observable});
  return out;
}

// Each sample's yield in a bin is (nominal + additive shift) times the product of its factors, and
// a channel's total is the sum over its samples. The parameters are checked for length and
// finiteness before the walk over the modifiers indexes into them. Channels that are not
// `included` are reported too.
Result<std::vector<ExpectedChannelSampleYields>> HistFactoryModel::expected_main_by_channel_sample(
    std::span<const double> params) const {
  if (params.size() != parameters.size()) return fail(detail::length_mismatch(parameters.size(), params.size()));
  KR_TRY(check_parameters_finite(params));
  std::vector<ExpectedChannelSampleYields> out;
  out.reserve(channels.size());
  for (const auto& ch : channels) {
    ExpectedChannelSampleYields rec;
    rec.channel_name = ch.name;
    const std::size_t B = ch.bin_count();
    // A channel without samples still gets a record, so the output stays aligned with `channels`,
    // but its total is left empty instead of being filled with B zeros.
    if (ch.samples.empty()) {
      out.push_back(std::move(rec));
      continue;
    }
    rec.total.assign(B, 0.0);
    // Scratch buffers shared by the samples of this channel. What the callback keeps has to be
    // copied out of the spans it receives, hence the fresh `y` per sample.
    std::vector<double> delta(B), factor(B), morphed;
    KR_TRY(detail::for_each_sample_terms(parameters, params, ch, B, delta, factor, morphed,
                                         [&](const ModelSample& s, std::span<const double> nominal,
                                             std::span<const double> d, std::span<const double> f) {
                                           // Bins beyond the sample's own length take nominal 0,
                                           // delta 0 and factor 1.
                                           std::vector<double> y(B, 0.0);
                                           // The shift is added before the factor is applied:
                                           // nominal 10, shift 2 and factor 1.5 give 18, not 17.
                                           // The loop runs over the length of `d`, which may be
                                           // shorter than B.
                                           for (std::size_t l = 0; l < d.size(); ++l)
                                             y[l] = (nominal[l] + d[l]) * f[l];
                                           for (std::size_t l = 0; l < B; ++l) rec.total[l] = y[l] + rec.total[l];
                                           // `y` is moved away here, so the total has to be
                                           // accumulated before this line.
                                           rec.samples.push_back({s.name, std::move(y)});
                                         }));
    out.push_back(std::move(rec));
  }
  return out;
}

// expected_data returns the bins in stored channel order; this cuts them into one piece per
// channel and joins the pieces in order of channel name. With "SR" (2 bins) stored before "CR" (3
// bins), the pieces are SR = [0, 2) and CR = [2, 5), and the output takes bins 2, 3, 4, 0, 1. The
// order of bins within a channel does not change.
Result<std::vector<double>> HistFactoryModel::expected_data_pyhf_main(std::span<const double> params) const {
  if (params.size() != parameters.size()) return fail(detail::length_mismatch(parameters.size(), params.size()));
  KR_TRY(check_parameters_finite(params));
  auto yields = expected_data(params);
  KR_TRY(yields);
  struct Piece {
    std::string_view name;
    std::size_t begin, len;
  };
  std::vector<Piece> pieces;
  std::size_t offset = 0;
  for (const auto& c : channels) {
    const std::size_t B = c.bin_count();
    // Keeps the iterator ranges copied below inside the yields vector.
    if (offset + B > yields->size()) return fail(Error::validation("expected_data length mismatch"));
    pieces.push_back({c.name, offset, B});
    offset += B;
  }
  // Bytewise comparison, so upper case sorts before lower case. Being stable, it leaves channels
  // of equal name in stored order.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.name < b.name; });
  std::vector<double> out;
  out.reserve(yields->size());
  for (const auto& p : pieces)
    out.insert(out.end(), yields->begin() + static_cast<std::ptrdiff_t>(p.begin),
               yields->begin() + static_cast<std::ptrdiff_t>(p.begin + p.len));
  return out;
}

namespace {
// Strips a bin suffix: "stat_SR[3]" becomes "stat_SR", and a name without '[' is returned whole.
// The result is a view into the argument's characters and must not outlive them.
std::string_view base_name(std::string_view name) {
  const auto pos = name.find('[');
  return pos == std::string_view::npos ? name : name.substr(0, pos);
}
// Keys in order of insertion; insert() keeps the first value of a key and returns it
// (null when the key is new).
template <class V>
class OrderedTable {
 public:
  // The index recorded for a new key is the size of entries_ before the append, which is exactly
  // where the entry lands. The returned pointer refers into a vector, so it is good only until a
  // later insert appends.
  const V* insert(const std::string& key, V value) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (!inserted) return &entries_[it->second].second;
    entries_.emplace_back(key, std::move(value));
    return nullptr;
  }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, V>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Exact comparison without a tolerance. A NaN anywhere makes two vectors differ, even a vector and
// its own copy, while +0 and -0 count as equal.
bool same_floats(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}
}  // namespace

// Works in two phases: the walk over the modifiers fills one table per constraint family, then the
// tables are written behind the main bins in the fixed family order. Writing during the walk would
// interleave the families.
Result<std::vector<double>> HistFactoryModel::expected_data_pyhf(std::span<const double> x) const {
  const std::uint64_t n = x.size();
  if (n != parameters.size()) return fail(detail::length_mismatch(parameters.size(), n));
  auto main = expected_data_pyhf_main(x);
  if (!main) return main;
  // pyhf's order of the auxiliary data: the constraint families in a fixed order
  // (HistoSys, Lumi, NormSys, ShapeSys, StatError). Within the StatError family the
  // parameters come sorted by name; within the others, in order of first appearance
  // while walking the channels by name, each channel's samples by name and each
  // sample's modifiers by name (every sort stable, bytewise).
  OrderedTable<std::uint64_t> histosys, lumi, normsys;
  // Each key holds the gamma parameter indices and the tau values, paired by position.
  OrderedTable<std::pair<std::vector<std::uint64_t>, std::vector<double>>> shapesys;
  OrderedTable<std::vector<std::uint64_t>> staterror;
  struct Item {
    std::string_view key;
    detail::ConstrainedParams constrained;
    // Positions in the stored model, taken before any sorting. Auxiliary constraints refer to
    // their modifier by these two numbers, so sorted positions would not find them.
    std::uint64_t sample;
    std::uint64_t index;
  };
  std::vector<const ModelChannel*> chans;
  for (const auto& ch : channels) chans.push_back(&ch);
  std::stable_sort(chans.begin(), chans.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::vector<std::uint64_t> order;
  std::vector<Item> items;
  using Family = detail::ConstraintFamily;
  for (const ModelChannel* ch : chans) {
    order.resize(ch->samples.size());
    // Resets to the identity for each channel, because the buffer still holds the previous
    // channel's permutation.
    for (std::uint64_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](auto a, auto b) { return ch->samples[a].name < ch->samples[b].name; });
    for (auto si : order) {
      const auto& smp = ch->samples[si];
      items.clear();
      for (std::uint64_t k = 0; k < smp.modifiers.size(); ++k) {
        const auto c = detail::constrained_params(smp.modifiers[k]);
        // The first index is tested because it is used to look up a name on the next lines. The
        // remaining gamma indices of a per-bin modifier are range-checked only when their values
        // are written out.
        if (c.family == Family::None || c.params.empty() || c.params.front() >= n) continue;
        const bool per_bin = c.family == Family::StatError || c.family == Family::ShapeSys;
        const std::string_view name = parameters[c.params.front()].name;
        // Per-bin parameters are keyed by the name they share before '[', so a whole set of gammas
        // forms one entry. Scalar parameters keep their full name, brackets included.
        items.push_back({per_bin ? base_name(name) : name, c, si, k});
      }
      std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.key < b.key; });
      for (const auto& it : items) {
        const std::string key(it.key);
        const auto params = it.constrained.params;
        switch (it.constrained.family) {
          // A parameter shared by several samples or channels arrives here repeatedly. The table
          // ignores the repeats, so it keeps one entry at the place of its first appearance.
          case Family::NormSys: normsys.insert(key, params.front()); break;
          case Family::HistoSys: histosys.insert(key, params.front()); break;
          case Family::Lumi: lumi.insert(key, params.front()); break;
          case Family::StatError: {
            const auto* held = staterror.insert(key, {params.begin(), params.end()});
            // `held` is null on first sight of the key. Later modifiers of the same name must list
            // the same indices in the same order, since only the first list is written out.
            if (held && !std::ranges::equal(*held, params))
              return fail(Error::validation(detail::msg("Inconsistent StatError param indices for '{}'", key)));
            break;
          }
          case Family::ShapeSys:
            for (const auto& aux : ch->aux_constraints) {
              // Selects the constraint that belongs to this very modifier. If none matches,
              // nothing is inserted and the modifier contributes no auxiliary data.
              if (aux.sample_index != it.sample || aux.modifier_index != it.index) continue;
              const auto* held = shapesys.insert(key, {{params.begin(), params.end()}, aux.tau});
              // Both the gammas and the taus must agree exactly with the first definition, because
              // one block of auxiliary data stands for all uses of the name.
              if (held && (!std::ranges::equal(held->first, params) || !same_floats(held->second, aux.tau)))
                return fail(Error::validation(detail::msg("Inconsistent ShapeSys definition for '{}'", key)));
            }
            break;
          case Family::None: break;
        }
      }
    }
  }
  auto out = std::move(*main);
  // A parameter read by modifiers of several Gaussian families has one constraint and
  // one auxiliary datum in pyhf, in the first family's block.
  std::vector<char> emitted(n, 0);
  // The expected auxiliary datum of a Gaussian constraint is the parameter's own value. The flags
  // are consulted by the three scalar families only; the ShapeSys and StatError blocks are written
  // without them.
  auto scalar = [&](std::uint64_t i) {
    if (emitted[i]) return;
    emitted[i] = 1;
    out.push_back(x[i]);
  };
  for (const auto& [k, i] : histosys) scalar(i);
  for (const auto& [k, i] : lumi) scalar(i);
  for (const auto& [k, i] : normsys) scalar(i);
  for (const auto& [k, v] : shapesys) {
    const auto& [gammas, tau] = v;
    if (gammas.size() != tau.size())
      return fail(Error::validation(detail::msg("ShapeSys aux length mismatch for '{}': params={} tau={}", k,
                                                gammas.size(), tau.size())));
    for (std::size_t i = 0; i < gammas.size(); ++i) {
      if (gammas[i] >= n)
        return fail(Error::validation(
            detail::msg("ShapeSys param index out of range for '{}': idx={} len={}", k, gammas[i], n)));
      // The Poisson auxiliary count expected at gamma is tau * gamma: tau 25 and gamma 1.2 give
      // 30. The floor keeps the rate above zero, so gamma 0 gives 1e-10, and std::fmax also
      // returns the floor for a NaN product.
      out.push_back(std::fmax(tau[i] * x[gammas[i]], 1e-10));
    }
  }
  // Pointers into the table's entries, which stay put because nothing is inserted after the walk.
  std::vector<const std::pair<std::string, std::vector<std::uint64_t>>*> stat_sorted;
  for (const auto& e : staterror) stat_sorted.push_back(&e);
  std::stable_sort(stat_sorted.begin(), stat_sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* e : stat_sorted) {
    const auto& [k, gammas] = *e;
    for (auto g : gammas) {
      if (g >= n)
        return fail(
            Error::validation(detail::msg("StatError param index out of range for '{}': idx={} len={}", k, g, n)));
      out.push_back(x[g]);
    }
  }
  return out;
}

// Maps a gamma's parameter index to 1/sqrt(tau), the relative width of a Poisson count of size
// tau: tau 100 gives 0.1. Parameters without a usable tau are absent from the map, so a lookup has
// to allow for a missing key.
std::unordered_map<std::uint64_t, double> HistFactoryModel::poisson_constraint_sigmas() const {
  std::unordered_map<std::uint64_t, double> out;
  for (const auto& ch : channels) {
    for (const auto& aux : ch.aux_constraints) {
      const auto* m = detail::aux_shapesys(ch, aux);
      if (!m || m->gammas.size() != aux.tau.size() || m->gammas.empty()) continue;
      for (std::size_t i = 0; i < aux.tau.size(); ++i) {
        const double tau = aux.tau[i];
        if (!(std::isfinite(tau) && tau > 0.0)) continue;
        const double w = 1.0 / std::sqrt(tau);
        auto [it, inserted] = out.try_emplace(m->gammas[i], w);
        // A gamma constrained more than once keeps the smallest width: tau 25 and then tau 100
        // give 0.2 and then 0.1, and 0.1 stays in either order.
        if (!inserted && !(it->second <= w)) it->second = w;
      }
    }
  }
  return out;
}

namespace {

// Whether a sample's yield in bin b is zero at every parameter value: a zero nominal that
// only multiplicative modifiers act on, and histosys templates that are zero there too.
bool yield_always_zero(const ModelSample& sample, std::size_t b) {
  // A bin past the end of the nominal answers false, so the caller makes no statement about it.
  if (b >= sample.nominal.size() || sample.nominal[b] != 0.0) return false;
  for (const ModelModifier& mod : sample.modifiers) {
    if (const auto* h = std::get_if<modifier::HistoSys>(&mod)) {
      // Both templates must be zero in the bin, since either could lift the yield once its
      // parameter moves. A template too short to cover the bin also answers false.
      if (b >= h->hi_template.size() || b >= h->lo_template.size() || h->hi_template[b] != 0.0 ||
          h->lo_template[b] != 0.0)
        return false;
    } else if (std::holds_alternative<modifier::TemplateMorphing>(mod)) {
      // Morphing replaces the nominal, so a zero nominal says nothing about the yield.
      return false;
    }
  }
  return true;
}

}  // namespace

// Describes the first included bin with observed events that no parameter value can populate,
// where the Poisson log-likelihood has no finite maximum. An empty string means that no such bin
// was found.
std::string HistFactoryModel::impossible_data_note() const {
  for (const ModelChannel& c : channels) {
    if (!c.included) continue;
    const std::size_t bins = std::min<std::size_t>(c.bin_count(), c.observed.size());
    for (std::size_t b = 0; b < bins; ++b) {
      if (!(c.observed[b] > 0.0)) continue;
      // std::all_of is true for an empty range, so a channel without samples is reported as soon
      // as one of its bins has a positive count.
      if (std::all_of(c.samples.begin(), c.samples.end(),
                      [b](const ModelSample& s) { return yield_always_zero(s, b); })) {
        return detail::msg(
            "no finite maximum: channel '{}' bin {} has {} observed events and an expected yield of 0 at every "
            "parameter value",
            c.name, b, c.observed[b]);
      }
    }
  }
  return {};
}

// Returns a copy in which the interpolations with a kink at alpha = 0 are replaced by smooth ones,
// or nullopt when there is nothing to replace, which spares the copy. The scan and the rewrite
// below test the same conditions and have to be changed together.
std::optional<HistFactoryModel> HistFactoryModel::smoothed_interpolation() const {
  bool knotted = false;
  for (const auto& ch : channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        if (const auto* h = std::get_if<modifier::HistoSys>(&mod)) knotted |= h->interp == HistoSysInterpCode::Code0;
        if (const auto* m = std::get_if<modifier::NormSys>(&mod)) {
          // Code1 is hi^alpha above zero and lo^-alpha below, so its slope jumps at 0: with hi 1.2
          // and lo 0.9 the log slope goes from about 0.105 to 0.182. Modifiers with a hi or lo
          // that is not positive keep their code.
          knotted |= m->interp == NormSysInterpCode::Code1 && m->hi > 0.0 && m->lo > 0.0;
        }
      }
    }
  }
  if (!knotted) return std::nullopt;
  HistFactoryModel twin = *this;
  for (auto& ch : twin.channels) {
    for (auto& s : ch.samples) {
      for (auto& mod : s.modifiers) {
        if (auto* h = std::get_if<modifier::HistoSys>(&mod); h && h->interp == HistoSysInterpCode::Code0) {
          h->interp = HistoSysInterpCode::Code4p;
        } else if (auto* m = std::get_if<modifier::NormSys>(&mod);
                   m && m->interp == NormSysInterpCode::Code1 && m->hi > 0.0 && m->lo > 0.0) {
          m->interp = NormSysInterpCode::Code4;
        }
      }
    }
  }
  return twin;
}

// Offers the model's initial parameters as a new start when, at x, some included bin with observed
// events has an expected yield of at most 1e-10. The list is empty when the yields cannot be
// computed, when there is no such bin, or when x already is the initial point.
std::vector<std::vector<double>> HistFactoryModel::plateau_restarts(std::span<const double> x) const {
  auto yields = expected_data(x);
  if (!yields) return {};
  std::size_t at = 0;
  bool floored = false;
  for (const ModelChannel& c : channels) {
    const std::size_t bins = c.bin_count();
    for (std::size_t b = 0; c.included && b < bins && b < c.observed.size() && at + b < yields->size(); ++b) {
      // The negated comparison also counts a NaN yield as floored.
      if (c.observed[b] > 0.0 && !((*yields)[at + b] > 1e-10)) floored = true;
    }
    // Advances for excluded channels too, because the offsets follow all stored channels.
    at += bins;
  }
  if (!floored) return {};
  std::vector<double> own = parameter_init();
  // The four-iterator form compares lengths as well, so an x of another size counts as different
  // instead of being read past its end.
  if (std::equal(own.begin(), own.end(), x.begin(), x.end())) return {};
  return {std::move(own)};
}

// Stops at the first bad bin. Zero and fractional counts pass; NaN, infinities and negative values
// fail.
Result<void> check_observed(std::string_view channel, std::span<const double> observed) {
  for (std::size_t b = 0; b < observed.size(); ++b) {
    const double v = observed[b];
    if (!(std::isfinite(v) && v >= 0.0))
      return fail(Error::validation(
          detail::msg("Observed count of channel '{}' bin {} must be finite and >= 0, got {}", channel, b, v)));
  }
  return {};
}

// Looks only at parameters that are constrained and carry a width; a width stored on an
// unconstrained parameter is not examined.
Result<void> check_constraint_widths(std::span<const Parameter> params) {
  for (const Parameter& p : params) {
    if (!p.constrained || !p.constraint_width) continue;
    const double w = *p.constraint_width;
    if (!(std::isfinite(w) && w > 0.0))
      return fail(Error::validation(detail::msg(
          "Parameter '{}' has constraint width {}: a constraint width must be finite and > 0", p.name, w)));
  }
  return {};
}

// `observed` is read in stored channel order, not in the name-sorted order of
// expected_data_pyhf_main. The total length is compared first because subspan does no range check
// of its own.
Result<void> HistFactoryModel::check_observed_main(std::span<const double> observed) const {
  const std::uint64_t total = main_bin_count();
  if (observed.size() != total)
    return fail(Error::validation(
        detail::msg("Observed main data length mismatch: expected {}, got {}", total, observed.size())));
  std::size_t offset = 0;
  for (const auto& c : channels) {
    const std::size_t B = c.bin_count();
    KR_TRY(check_observed(c.name, observed.subspan(offset, B)));
    offset += B;
  }
  return {};
}

// Validates before copying, then replaces the main counts alone; the observed values of the
// auxiliary constraints stay as they were.
Result<HistFactoryModel> HistFactoryModel::with_observed_main(std::span<const double> observed) const {
  KR_TRY(check_observed_main(observed));
  HistFactoryModel out = *this;
  std::size_t offset = 0;
  for (auto& c : out.channels) {
    const std::size_t B = c.bin_count();
    c.observed.assign(observed.begin() + static_cast<std::ptrdiff_t>(offset),
                      observed.begin() + static_cast<std::ptrdiff_t>(offset + B));
    offset += B;
  }
  return out;
}

// Takes one entry per parameter, in parameter order. Entries for parameters that are unconstrained
// or have no centre are ignored, so no constraint is created here.
Result<HistFactoryModel> HistFactoryModel::with_constraint_centers(std::span<const double> centers) const {
  if (centers.size() != parameters.size())
    return fail(Error::validation(detail::msg("Constraint centers length mismatch: expected {}, got {}",
                                              parameters.size(), centers.size())));
  HistFactoryModel out = *this;
  for (std::size_t i = 0; i < out.parameters.size(); ++i) {
    auto& p = out.parameters[i];
    if (p.constrained && p.constraint_center) p.constraint_center = centers[i];
  }
  return out;
}

Result<HistFactoryModel> HistFactoryModel::with_shapesys_aux_observed_from_params(std::span<const double> params) const {
  if (params.size() != parameters.size()) return fail(detail::length_mismatch(parameters.size(), params.size()));
  HistFactoryModel out = *this;
  for (auto& ch : out.channels) {
    for (auto& aux : ch.aux_constraints) {
      const auto* m = detail::aux_shapesys(ch, aux);
      // Constraints that aux_shapesys does not resolve to a ShapeSys modifier keep their observed
      // values.
      if (!m) continue;
      if (aux.tau.size() != m->gammas.size())
        return fail(Error::validation(detail::msg("Aux constraint length mismatch: tau={} param_indices={}",
                                                  aux.tau.size(), m->gammas.size())));
      std::vector<double> obs(aux.tau.size());
      for (std::size_t i = 0; i < obs.size(); ++i) {
        const auto g = m->gammas[i];
        if (g >= params.size())
          return fail(Error::validation(
              detail::msg("ShapeSys gamma index out of range: idx={} len={}", g, params.size())));
        obs[i] = aux.tau[i] * params[g];
      }
      aux.observed = std::move(obs);
    }
  }
  return out;
}

// Changes the model in place. Every check comes before the assignment, so a failed call changes
// nothing. The new nominal must cover all bins of the channel, even if the sample's present one is
// shorter.
Result<void> HistFactoryModel::set_sample_nominal(std::uint64_t channel, std::uint64_t sample,
                                                  std::span<const double> nominal) {
  if (channel >= channels.size()) return fail(Error::validation(detail::msg("Channel index out of range: {}", channel)));
  auto& ch = channels[channel];
  const std::uint64_t B = ch.bin_count();
  if (nominal.size() != B)
    return fail(Error::validation(detail::msg("Nominal length mismatch: expected {}, got {}", B, nominal.size())));
  if (sample >= ch.samples.size())
    return fail(Error::validation(detail::msg("Sample index out of range: {} (channel={})", sample, channel)));
  ch.samples[sample].nominal.assign(nominal.begin(), nominal.end());
  return {};
}

// Resolves the names to the first match and returns the (channel, sample) indices, which a caller
// can pass to set_sample_nominal for later updates without repeating the search.
Result<std::pair<std::uint64_t, std::uint64_t>> HistFactoryModel::set_sample_nominal_by_name(
    std::string_view channel, std::string_view sample, std::span<const double> nominal) {
  for (std::uint64_t c = 0; c < channels.size(); ++c) {
    if (channels[c].name != channel) continue;
    const auto& samples = channels[c].samples;
    for (std::uint64_t s = 0; s < samples.size(); ++s) {
      if (samples[s].name != sample) continue;
      auto r = set_sample_nominal(c, s, nominal);
      KR_TRY(r);
      return std::pair{c, s};
    }
    // The search ends at the first channel of that name; a later channel with the same name is not
    // tried.
    return fail(Error::validation(detail::msg("Unknown sample: {} (channel={})", sample, channel)));
  }
  return fail(Error::validation(detail::msg("Unknown channel: {}", channel)));
}

}  // namespace kr::models::histfactory
