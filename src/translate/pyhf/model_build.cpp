// Building the binned model from a workspace record: parameters with their defaults,
// StatError widths, the measurement configuration, compiled modifiers with the
// ShapeSys auxiliary constraints, and the length checks.

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/try.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/number_text.hpp"
#include "models/histfactory/model.hpp"
#include "models/histfactory/model_detail.hpp"
#include "translate/pyhf/model_build.hpp"
#include "translate/pyhf/model_workspace_access.hpp"
#include "translate/pyhf/modifiers.hpp"

namespace kr::translate::pyhf {

using namespace kr::models::histfactory;

namespace {

using detail::msg;

constexpr const char* kLogTarget = "kr_translate::pyhf::model";

struct Defaults {
  double init;
  core::Bound bounds;
  bool constrained;
  std::optional<double> center;
  std::optional<double> width;
};

constexpr Defaults kFree{1.0, {0.0, 10.0}, false, std::nullopt, std::nullopt};
constexpr Defaults kAlpha{0.0, {-5.0, 5.0}, true, 0.0, 1.0};
constexpr Defaults kLumi{1.0, {0.0, 10.0}, true, 1.0, 0.02};
constexpr Defaults kShapeSys{1.0, {1e-10, 10.0}, false, std::nullopt, std::nullopt};
constexpr Defaults kStatError{1.0, {1e-10, 10.0}, true, 1.0, 1.0};

std::string bin_name(std::string_view base, std::size_t i) {
  std::string s(base);
  s += '[';
  s += std::to_string(i);
  s += ']';
  return s;
}

// The bin of a name that bin_name(base, i) makes: base and i; nullopt for any other name.
std::optional<std::pair<std::string_view, std::size_t>> split_bin_name(std::string_view name) {
  if (name.size() < 3 || name.back() != ']') return std::nullopt;
  const std::size_t open = name.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(open + 1, name.size() - open - 2);
  // The digits std::to_string writes: at least one, no leading zero, within size_t.
  if (digits.empty() || digits.size() > 19 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  std::size_t i = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    i = i * 10 + static_cast<std::size_t>(c - '0');
  }
  return std::make_pair(name.substr(0, open), i);
}

// Hashes a name key looked up by string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// The parameters by name, in order of first appearance; a name already there is not added
// again. The parameters of a modifier's bins (base[i]) are indexed per base name in one
// array of bins, not one hash node per bin: at millions of bins the nodes' lookups and
// their freeing, each a cache miss, took most of a second (a cancelled build included).
// Names are matched as whole texts, whichever index holds them.
class ParameterTable {
 public:
  std::vector<Parameter> params;

  void add(std::string name, const Defaults& d) {
    if (find(name)) return;
    if (split_bin_name(name)) bin_like_names_ = true;
    names_.emplace(name, params.size());
    push(std::move(name), d);
  }
  void add_bin(std::string_view base, std::size_t i, const Defaults& d) {
    if (find_bin(base, i)) return;
    std::vector<std::uint64_t>& bins = block(base);
    if (bins.size() <= i) bins.resize(i + 1, kAbsent);
    bins[i] = params.size();
    push(bin_name(base, i), d);
  }
  std::optional<std::uint64_t> find(std::string_view name) const {
    if (auto it = names_.find(name); it != names_.end()) return it->second;
    if (auto bin = split_bin_name(name)) return in_block(bin->first, bin->second);
    return std::nullopt;
  }
  std::optional<std::uint64_t> find_bin(std::string_view base, std::size_t i) const {
    if (auto idx = in_block(base, i)) return idx;
    if (!bin_like_names_) return std::nullopt;
    return find(bin_name(base, i));
  }

 private:
  static constexpr std::uint64_t kAbsent = UINT64_MAX;
  template <class V>
  using ByName = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

  void push(std::string name, const Defaults& d) {
    params.push_back(Parameter{std::move(name), d.init, d.bounds, d.constrained, d.center, d.width, std::nullopt});
  }
  std::optional<std::uint64_t> in_block(std::string_view base, std::size_t i) const {
    const std::vector<std::uint64_t>* bins = nullptr;
    if (last_ != nullptr && last_base_ == base) {
      bins = last_;
    } else if (auto it = blocks_.find(base); it != blocks_.end()) {
      bins = &it->second;
    }
    if (bins == nullptr || i >= bins->size() || (*bins)[i] == kAbsent) return std::nullopt;
    return (*bins)[i];
  }
  std::vector<std::uint64_t>& block(std::string_view base) {
    if (last_ == nullptr || last_base_ != base) {
      auto it = blocks_.find(base);
      if (it == blocks_.end()) it = blocks_.emplace(std::string(base), std::vector<std::uint64_t>{}).first;
      last_base_ = it->first;
      last_ = &it->second;
    }
    return *last_;
  }

  ByName<std::uint64_t> names_;                 // added whole
  ByName<std::vector<std::uint64_t>> blocks_;   // added per bin: parameter of each bin, or kAbsent
  bool bin_like_names_ = false;                 // names_ holds a name of the form base[i]
  std::string_view last_base_;                  // the block used last (a key of blocks_)
  std::vector<std::uint64_t>* last_ = nullptr;
};

// Bin index of a parameter name matched by a configuration name: 0 for the exact
// name, i for name[i] (an optional leading '+', at least one digit, nothing else).
std::optional<std::uint64_t> config_match(std::string_view param, std::string_view config) {
  if (param == config) return 0;
  if (param.size() < config.size() + 3 || param.substr(0, config.size()) != config) return std::nullopt;
  std::string_view rest = param.substr(config.size());
  if (rest.front() != '[' || rest.back() != ']') return std::nullopt;
  rest = rest.substr(1, rest.size() - 2);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    v = v > (UINT64_MAX - digit) / 10 ? UINT64_MAX : v * 10 + digit;
  }
  return v;
}

// The entry of a configuration list for bin `bin`: the single value of a
// one-element list, else the entry at the bin when the list is long enough.
template <class T>
const T* pick(const std::vector<T>& list, std::uint64_t bin) {
  if (list.size() == 1) return &list.front();
  if (bin < list.size()) return &list[bin];
  return nullptr;
}

std::string lower_trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A Gamma kind is set together with the constrained flag, and the flag is cleared only
// where the kind becomes Uniform or NoConstraint: a built parameter of Gamma kind is
// always constrained.
void apply_constraint(Parameter& p, const access::ConstraintView& c) {
  const std::string type = lower_trimmed(c.type);
  const bool positive_r = c.rel_uncertainty && *c.rel_uncertainty > 0.0;
  if (type == "gamma" && positive_r) {
    const double r = *c.rel_uncertainty;
    p.constraint_kind = ConstraintKind::gamma(r);
    if (p.init == 0.0) p.init = 1.0;
    p.bounds.first = std::fmax(p.bounds.first, 1e-10);
    p.bounds.second = std::fmax(p.bounds.second, p.bounds.first);
    p.constrained = true;
    p.constraint_center = 1.0;
    p.constraint_width = r;
  } else if (type == "lognormal" && positive_r) {
    p.constraint_kind = ConstraintKind::log_normal(*c.rel_uncertainty);
  } else if (type == "uniform") {
    p.constraint_kind = ConstraintKind::uniform();
    p.constrained = false;
    p.constraint_center.reset();
    p.constraint_width.reset();
  } else if (type == "noconstraint" || type == "nosys" || type == "nosyst") {
    p.constraint_kind = ConstraintKind::no_constraint();
    const double v = p.constraint_center ? *p.constraint_center : p.init;
    p.init = v;
    p.bounds = {v, v};
    p.constrained = false;
    p.constraint_center.reset();
    p.constraint_width.reset();
  }
}

// The per-bin passes name and look up a parameter per bin (a microsecond or so each): at
// millions of bins they look for a cancel every kBinsPerPoll bins, and the filling stops
// there (a worker its call has given up ends with it).
constexpr std::size_t kBinsPerPoll = 4096;
bool cancel_due(std::size_t bin) {
  return bin % kBinsPerPoll == 0 && platform::cancel::cancelled();
}
Error cancelled() { return platform::cancel::cancelled_error(); }

// The parameters a configuration name can match, found by name instead of a pass over all
// parameters per configuration (a workspace that configures each of 2 x 10^4 bins took
// seconds, the time growing with the square of the bins): the parameter of that exact name,
// and those named base[digits] (a '+' allowed), filed under their base.
class ConfigTargets {
 public:
  static std::optional<ConfigTargets> of(const std::vector<Parameter>& params) {
    ConfigTargets out;
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (cancel_due(i)) return std::nullopt;
      const std::string_view name = params[i].name;
      out.exact_.emplace(name, i);
      if (auto base = bracket_base(name)) out.by_base_[*base].push_back(i);
    }
    return out;
  }
  // Calls f(index) for each parameter that config_match(name, config) matches.
  template <class F>
  void for_each(std::string_view config, F&& f) const {
    if (auto it = exact_.find(config); it != exact_.end()) f(it->second);
    if (auto it = by_base_.find(config); it != by_base_.end()) {
      for (const std::uint64_t i : it->second) f(i);
    }
  }

 private:
  // The text before a trailing "[digits]" or "[+digits]".
  static std::optional<std::string_view> bracket_base(std::string_view name) {
    if (name.size() < 3 || name.back() != ']') return std::nullopt;
    const auto open = name.rfind('[');
    if (open == std::string_view::npos) return std::nullopt;
    std::string_view digits = name.substr(open + 1, name.size() - open - 2);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return name.substr(0, open);
  }
  // Names are unique among the parameters, so one exact entry each.
  std::unordered_map<std::string_view, std::uint64_t, NameHash, std::equal_to<>> exact_;
  std::unordered_map<std::string_view, std::vector<std::uint64_t>, NameHash, std::equal_to<>> by_base_;
};

void apply_config(std::vector<Parameter>& params, const ConfigTargets& targets,
                  const access::ParameterConfigView& cfg) {
  targets.for_each(cfg.name, [&](std::uint64_t index) {
    Parameter& p = params[index];
    const auto bin = config_match(p.name, cfg.name);
    if (!bin) return;
    if (const double* v = pick(*cfg.inits, *bin)) p.init = *v;
    if (const auto* b = pick(cfg.bounds, *bin)) p.bounds = {(*b)[0], (*b)[1]};
    if (!cfg.auxdata->empty() && !cfg.sigmas->empty()) {
      const double* c = pick(*cfg.auxdata, *bin);
      const double* w = pick(*cfg.sigmas, *bin);
      const double center = c ? *c : (p.constraint_center ? *p.constraint_center : p.init);
      const double width = w ? *w : (p.constraint_width ? *p.constraint_width : 1.0);
      p.constrained = true;
      p.constraint_center = center;
      p.constraint_width = width;
    } else if (p.constrained && p.constraint_center && p.constraint_width) {
      // One of the two alone moves the centre (the auxiliary datum) or the width of the
      // Gaussian constraint the modifier already has, as pyhf reads it.
      if (const double* c = pick(*cfg.auxdata, *bin)) p.constraint_center = *c;
      if (const double* w = pick(*cfg.sigmas, *bin)) p.constraint_width = *w;
    }
    if (cfg.constraint && p.name == cfg.name) apply_constraint(p, *cfg.constraint);
    // Held after the constraint's adjustments, so that a fixed parameter stays at the
    // value the constraint left (a fixed Gamma parameter at 1, not at a floor).
    if (cfg.fixed) p.bounds = {p.init, p.init};
  });
}

// A bin without a positive yield and uncertainty has no usable ShapeSys constraint: its
// gamma is held at 1, as pyhf holds it.
Defaults shapesys_defaults(const access::SampleView& s, const access::ModifierView& m, std::size_t i) {
  const bool usable = i < s.data->size() && (*s.data)[i] > 0.0 && (*m.values)[i] > 0.0;
  Defaults d = kShapeSys;
  if (!usable) d.bounds = {1.0, 1.0};
  return d;
}

// What the modifiers named like the parameter of interest make of it. A per-bin modifier
// (ShapeFactor, ShapeSys, StatError) of one bin makes it that bin's parameter, as pyhf reads
// it; of more bins it names several parameters, which no test of one parameter can take.
struct PoiModifiers {
  bool scalar = false;       // a modifier of one parameter has the name
  std::size_t bins = 0;      // the most bins of a per-bin modifier of the name
  std::string_view kind;     // the per-bin modifier's type, as the workspace writes it
  std::optional<Defaults> first_bin;  // the defaults of bin 0 where it first appears
};

PoiModifiers poi_modifiers(const access::WorkspaceView& view, std::string_view poi) {
  using K = access::Kind;
  PoiModifiers out;
  for (const auto& ch : view.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& m : s.modifiers) {
        if (m.kind == K::Unknown || m.name != poi) continue;
        std::size_t bins = 0;
        Defaults d = kFree;
        std::string_view kind;
        switch (m.kind) {
          case K::ShapeFactor: bins = s.data->size(); kind = "shapefactor"; break;
          case K::ShapeSys: bins = m.values->size(); kind = "shapesys"; d = shapesys_defaults(s, m, 0); break;
          case K::StatError: bins = m.values->size(); kind = "staterror"; d = kStatError; break;
          default: out.scalar = true; continue;
        }
        if (!out.first_bin && bins > 0) out.first_bin = d;
        if (bins > out.bins) {
          out.bins = bins;
          out.kind = kind;
        }
      }
    }
  }
  return out;
}

struct StatAccumulator {
  std::vector<double> sum_nominal;
  std::vector<double> sum_sq;
};

}  // namespace

Result<HistFactoryModel> access::build_model(const access::WorkspaceView& view, NormSysInterpCode normsys_interp,
                                            HistoSysInterpCode histosys_interp, UnusedPoi unused_poi) {
  ParameterTable table;

  // 1. Parameter of interest.
  const std::string poi = view.measurement ? std::string(view.measurement->poi) : std::string("mu");
  const PoiModifiers poi_mods = poi_modifiers(view, poi);
  if (!poi_mods.scalar && poi_mods.bins > 1) {
    return fail(Error::validation(
        msg("The parameter of interest '{}' is a {} modifier of {} bins, one parameter per bin; a parameter of "
            "interest must be one parameter",
            poi, poi_mods.kind, poi_mods.bins)));
  }
  if (!poi_mods.scalar && poi_mods.first_bin) {
    table.add_bin(poi, 0, *poi_mods.first_bin);
  } else {
    table.add(poi, kFree);
  }

  // 2. Parameters in order of first appearance; StatError sums.
  std::map<std::string, StatAccumulator> stat;
  bool poi_declared = false;
  for (const auto& ch : view.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& m : s.modifiers) {
        using K = access::Kind;
        if (platform::cancel::cancelled()) return fail(cancelled());
        if (m.kind != K::Unknown && m.name == poi) poi_declared = true;
        switch (m.kind) {
          case K::NormFactor:
          case K::TemplateMorphing: table.add(std::string(m.name), kFree); break;
          case K::NormSys:
          case K::HistoSys: table.add(std::string(m.name), kAlpha); break;
          case K::Lumi: table.add(std::string(m.name), kLumi); break;
          case K::ShapeFactor:
            for (std::size_t i = 0; i < s.data->size(); ++i) {
              if (cancel_due(i)) return fail(cancelled());
              table.add_bin(m.name, i, kFree);
            }
            break;
          case K::ShapeSys:
            for (std::size_t i = 0; i < m.values->size(); ++i) {
              if (cancel_due(i)) return fail(cancelled());
              table.add_bin(m.name, i, shapesys_defaults(s, m, i));
            }
            break;
          case K::StatError: {
            for (std::size_t i = 0; i < m.values->size(); ++i) {
              if (cancel_due(i)) return fail(cancelled());
              table.add_bin(m.name, i, kStatError);
            }
            auto [it, inserted] = stat.try_emplace(std::string(m.name));
            auto& acc = it->second;
            if (inserted) {
              acc.sum_nominal.assign(m.values->size(), 0.0);
              acc.sum_sq.assign(m.values->size(), 0.0);
            } else if (acc.sum_nominal.size() != m.values->size()) {
              return fail(Error::validation(msg("StatError modifier '{}' bin length mismatch: {} != {}", m.name,
                                                acc.sum_nominal.size(), m.values->size())));
            }
            const std::size_t n = std::min(acc.sum_nominal.size(), s.data->size());
            for (std::size_t i = 0; i < n; ++i) {
              acc.sum_nominal[i] += (*s.data)[i];
              acc.sum_sq[i] += (*m.values)[i] * (*m.values)[i];
            }
            break;
          }
          case K::Unknown: {
            // Skipping it would change the likelihood without a word, as pyhf refuses it.
            const bool known = std::find(kModifierTypeNames.begin(), kModifierTypeNames.end(), m.unknown_type) !=
                               kModifierTypeNames.end();
            if (known) {
              return fail(Error::validation(msg("Malformed {} modifier '{}' in sample '{}' of channel '{}'",
                                                m.unknown_type, m.unknown_name, s.name, ch.name)));
            }
            return fail(Error::validation(msg("Unknown modifier type '{}' of modifier '{}' in sample '{}' of channel '{}'",
                                              m.unknown_type, m.unknown_name, s.name, ch.name)));
          }
        }
      }
    }
  }

  // 3. StatError widths.
  for (const auto& [name, acc] : stat) {
    for (std::size_t i = 0; i < acc.sum_nominal.size(); ++i) {
      if (cancel_due(i)) return fail(cancelled());
      const auto idx = table.find_bin(name, i);
      if (!idx) continue;
      const double rel = acc.sum_nominal[i] > 0.0 ? std::sqrt(acc.sum_sq[i]) / acc.sum_nominal[i] : 0.0;
      auto& p = table.params[*idx];
      if (rel > 0.0) {
        p.constrained = true;
        p.constraint_center = 1.0;
        p.constraint_width = rel;
      } else {
        p.init = 1.0;
        p.bounds = {1.0, 1.0};
        p.constrained = false;
        p.constraint_center.reset();
        p.constraint_width.reset();
      }
    }
  }

  // 4. Measurement configuration.
  if (view.measurement && !view.measurement->parameters.empty()) {
    const auto targets = ConfigTargets::of(table.params);
    if (!targets) return fail(cancelled());
    std::size_t applied = 0;
    for (const auto& cfg : view.measurement->parameters) {
      if (cancel_due(applied++)) return fail(cancelled());
      apply_config(table.params, *targets, cfg);
    }
  }
  for (const auto& p : table.params) {
    if (!(p.bounds.first <= p.bounds.second))
      return fail(Error::validation(msg("Parameter '{}' has invalid bounds {}: the lower bound must not exceed the upper",
                                        p.name, platform::debug_pair(p.bounds.first, p.bounds.second))));
  }
  KR_TRY(kr::models::histfactory::check_constraint_widths(table.params));

  // 5. Channels.
  HistFactoryModel model;
  model.poi_index = 0;
  model.channels.reserve(view.channels.size());
  for (const auto& ch : view.channels) {
    const std::vector<double>* observed = nullptr;
    for (const auto& o : view.observations) {
      if (o.name == ch.name) {
        observed = o.data;
        break;
      }
    }
    if (!observed) return fail(Error::validation(msg("Workspace missing observations for channel '{}'", ch.name)));
    if (ch.samples.empty() || ch.samples.front().data->empty())
      return fail(Error::validation(msg("Channel '{}' has no bins (empty sample data)", ch.name)));
    const std::size_t B = ch.samples.front().data->size();
    if (observed->size() != B)
      return fail(Error::validation(
          msg("Channel '{}' observations length mismatch: expected {}, got {}", ch.name, B, observed->size())));
    KR_TRY(check_observed(ch.name, *observed));
    ModelChannel mc;
    mc.name = std::string(ch.name);
    mc.observed = *observed;
    mc.included = true;
    for (std::size_t si = 0; si < ch.samples.size(); ++si) {
      const auto& s = ch.samples[si];
      if (s.data->size() != B)
        return fail(Error::validation(msg("Channel '{}' sample '{}' bin length mismatch: expected {}, got {}", ch.name,
                                          s.name, B, s.data->size())));
      ModelSample ms;
      ms.name = std::string(s.name);
      ms.nominal = *s.data;
      // The parameters of a modifier's bins; nullopt when a cancel stopped the lookups.
      auto per_bin = [&](std::string_view name, std::size_t count) -> std::optional<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> out;
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          if (cancel_due(i)) return std::nullopt;
          if (auto idx = table.find_bin(name, i)) out.push_back(*idx);
        }
        return out;
      };
      for (const auto& m : s.modifiers) {
        using K = access::Kind;
        if (platform::cancel::cancelled()) return fail(cancelled());
        const std::string name(m.name);
        switch (m.kind) {
          case K::NormFactor:
            if (auto idx = table.find(name)) ms.modifiers.emplace_back(modifier::NormFactor{*idx});
            break;
          case K::NormSys:
            if (m.hi <= 0.0 || m.lo <= 0.0)
              platform::log::warn(kLogTarget,
                                  msg("NormSys '{}': non-positive factor (hi={}, lo={}), will use linear fallback",
                                      name, m.hi, m.lo));
            if (auto idx = table.find(name)) ms.modifiers.emplace_back(modifier::NormSys{*idx, m.hi, m.lo, normsys_interp});
            break;
          case K::HistoSys:
            if (m.hi_data->size() != B || m.lo_data->size() != m.hi_data->size())
              return fail(Error::validation(
                  msg("Channel '{}' sample '{}' HistoSys '{}' template length mismatch: expected {}, got hi={}, lo={}",
                      ch.name, s.name, name, B, m.hi_data->size(), m.lo_data->size())));
            if (auto idx = table.find(name))
              ms.modifiers.emplace_back(modifier::HistoSys{*m.hi_data, *m.lo_data, *idx, histosys_interp});
            break;
          case K::ShapeSys: {
            if (m.values->size() != B)
              return fail(Error::validation(msg("Channel '{}' sample '{}' ShapeSys '{}' bin length mismatch: expected {}, got {}",
                                                ch.name, s.name, name, B, m.values->size())));
            AuxiliaryPoissonConstraint aux;
            aux.tau.resize(B);
            for (std::size_t i = 0; i < B; ++i) {
              const double sigma = (*m.values)[i];
              const double nom = (*s.data)[i];
              aux.tau[i] = sigma > 0.0 && nom > 0.0 ? (nom / sigma) * (nom / sigma) : 1.0;
            }
            aux.observed = aux.tau;
            aux.sample_index = si;
            aux.modifier_index = ms.modifiers.size();
            auto gammas = per_bin(name, B);
            if (!gammas) return fail(cancelled());
            ms.modifiers.emplace_back(modifier::ShapeSys{std::move(*gammas), *m.values, *s.data});
            mc.aux_constraints.push_back(std::move(aux));
            break;
          }
          case K::ShapeFactor: {
            auto params = per_bin(name, B);
            if (!params) return fail(cancelled());
            ms.modifiers.emplace_back(modifier::ShapeFactor{std::move(*params)});
            break;
          }
          case K::StatError: {
            if (m.values->size() != B)
              return fail(Error::validation(msg("Channel '{}' sample '{}' StatError '{}' bin length mismatch: expected {}, got {}",
                                                ch.name, s.name, name, B, m.values->size())));
            auto gammas = per_bin(name, B);
            if (!gammas) return fail(cancelled());
            ms.modifiers.emplace_back(modifier::StatError{std::move(*gammas), *m.values});
            break;
          }
          case K::Lumi:
            if (auto idx = table.find(name)) ms.modifiers.emplace_back(modifier::Lumi{*idx});
            break;
          case K::TemplateMorphing:
            if (auto idx = table.find(name)) ms.modifiers.emplace_back(modifier::TemplateMorphing{*m.coefficients, *idx});
            break;
          case K::Unknown: break;
        }
      }
      mc.samples.push_back(std::move(ms));
    }
    model.channels.push_back(std::move(mc));
  }

  // 6. Channels by name (stable).
  std::stable_sort(model.channels.begin(), model.channels.end(),
                   [](const ModelChannel& a, const ModelChannel& b) { return a.name < b.name; });
  model.parameters = std::move(table.params);

  // 7. Final consistency check.
  const std::uint64_t np = model.parameters.size();
  auto bad_index = [&](std::uint64_t idx) {
    return fail(Error::validation(msg("Modifier param index out of range: idx={} len={}", idx, np)));
  };
  for (const auto& ch : model.channels) {
    for (const auto& s : ch.samples) {
      for (const auto& mod : s.modifiers) {
        std::optional<std::uint64_t> bad;
        std::visit(
            [&](const auto& m) {
              using T = std::decay_t<decltype(m)>;
              if constexpr (requires { m.param; }) {
                if (m.param >= np && !bad) bad = m.param;
              }
              if constexpr (requires { m.gammas; }) {
                for (auto g : m.gammas)
                  if (g >= np && !bad) bad = g;
              }
              if constexpr (std::is_same_v<T, modifier::ShapeFactor>) {
                for (auto g : m.params)
                  if (g >= np && !bad) bad = g;
              }
            },
            mod);
        if (bad) return bad_index(*bad);
      }
    }
    for (const auto& aux : ch.aux_constraints) {
      if (aux.sample_index >= ch.samples.size()) return fail(Error::validation("Aux constraint sample_idx out of range"));
      const auto& s = ch.samples[aux.sample_index];
      if (aux.modifier_index >= s.modifiers.size())
        return fail(Error::validation("Aux constraint modifier_idx out of range"));
      if (const auto* ss = std::get_if<modifier::ShapeSys>(&s.modifiers[aux.modifier_index])) {
        if (aux.tau.size() != aux.observed.size() || aux.tau.size() != ss->gammas.size())
          return fail(Error::validation("Aux constraint length mismatch (tau/observed/param_indices)"));
      }
    }
  }
  // 8. A POI that no modifier declares is a parameter the model does not depend on: every
  // test of it would fit a flat direction (checked last: a malformed workspace says what is
  // malformed first).
  if (!poi_declared && unused_poi == UnusedPoi::refuse) {
    return fail(Error::validation(
        msg("The parameter of interest '{}' is declared by no modifier of the model, so it cannot be fitted", poi)));
  }
  return model;
}

Result<HistFactoryModel> model_from_workspace(const Workspace& ws, NormSysInterpCode normsys_interp,
                                              HistoSysInterpCode histosys_interp, UnusedPoi unused_poi) {
  return access::build_model(access::view_of(ws), normsys_interp, histosys_interp, unused_poi);
}

}  // namespace kr::translate::pyhf
