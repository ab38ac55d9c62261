#include "translate/hs3/resolve.hpp"

#include <cmath>
#include <cstdio>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "models/histfactory/model.hpp"
#include "platform/number_text.hpp"

namespace kr::translate::hs3 {

Hs3ResolveError Hs3ResolveError::not_found(Kind kind, std::string name) {
  std::string_view what;
  switch (kind) {
    case Kind::AnalysisNotFound: what = "analysis not found: "; break;
    case Kind::LikelihoodNotFound: what = "likelihood not found: "; break;
    case Kind::DistributionNotFound: what = "distribution not found: "; break;
    case Kind::DataNotFound: what = "data not found: "; break;
    case Kind::ParameterPointSetNotFound: what = "parameter point set not found: "; break;
    case Kind::BinCountMismatch:
    case Kind::InconsistentModifier:
    case Kind::InvalidObservation:
    case Kind::InvalidConstraint:
    case Kind::UndeclaredPoi:
    case Kind::UnsupportedModifier:
    case Kind::InvalidDomain: what = ""; break;
  }
  return Hs3ResolveError(kind, std::string(what) + name);
}

Hs3ResolveError Hs3ResolveError::bin_count_mismatch(std::string channel, std::string sample,
                                                    std::uint64_t observed, std::uint64_t sample_bins) {
  return Hs3ResolveError(Kind::BinCountMismatch, "bin count mismatch in channel " + channel + ": observed has " +
                                                     std::to_string(observed) + " bins but sample " + sample +
                                                     " has " + std::to_string(sample_bins));
}

Hs3ResolveError Hs3ResolveError::inconsistent_modifier(std::string message) {
  return Hs3ResolveError(Kind::InconsistentModifier, std::move(message));
}

Hs3ResolveError Hs3ResolveError::invalid_observation(std::string message) {
  return Hs3ResolveError(Kind::InvalidObservation, std::move(message));
}

Hs3ResolveError Hs3ResolveError::invalid_constraint(std::string message) {
  return Hs3ResolveError(Kind::InvalidConstraint, std::move(message));
}

Hs3ResolveError Hs3ResolveError::undeclared_poi(const std::string& name) {
  return Hs3ResolveError(Kind::UndeclaredPoi, "the parameter of interest '" + name +
                                                  "' is declared by no modifier of the likelihood, so it cannot be "
                                                  "fitted");
}

Hs3ResolveError Hs3ResolveError::unsupported_modifier(std::string message) {
  return Hs3ResolveError(Kind::UnsupportedModifier, std::move(message));
}

Hs3ResolveError Hs3ResolveError::invalid_domain(std::string message) {
  return Hs3ResolveError(Kind::InvalidDomain, std::move(message));
}

bool written_by_root(const Hs3Metadata& metadata) {
  if (!metadata.packages) return false;
  for (const Hs3Package& p : *metadata.packages) {
    if (p.name == "ROOT") return true;
  }
  return false;
}

namespace {

using Kind = Hs3ResolveError::Kind;

// Name -> record; a later record of the same name replaces the earlier one.
template <class T>
std::unordered_map<std::string_view, const T*> index_by_name(const std::vector<T>& records) {
  std::unordered_map<std::string_view, const T*> table;
  table.reserve(records.size());
  for (const T& r : records) table.insert_or_assign(std::string_view(r.name), &r);
  return table;
}

const std::string* distribution_name(const Hs3Distribution& d) {
  return std::visit(
      [](const auto& rec) -> const std::string* {
        using T = std::decay_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, Hs3UnknownDist>) {
          const nlohmann::json& j = rec.value.get();
          if (!j.is_object()) return nullptr;
          auto it = j.find("name");
          if (it == j.end() || !it->is_string()) return nullptr;
          return it->template get_ptr<const std::string*>();
        } else if constexpr (std::is_same_v<T, Hs3LogNormalDist>) {
          return &rec.record.name;
        } else {
          return &rec.name;
        }
      },
      d);
}

bool shapesys_all_zero(const std::optional<Hs3ShapeSysData>& data) {
  if (!data || data->vals.empty()) return true;
  for (double v : data->vals) {
    if (!(v == 0.0)) return false;  // a NaN counts as non-zero
  }
  return true;
}

std::string modifier_place(std::string_view kind, const std::string& name, const std::string& sample,
                           const std::string& channel) {
  return std::string(kind) + " modifier '" + name + "' of sample '" + sample + "' in channel '" + channel + "'";
}

using kr::models::histfactory::HistoSysInterpCode;
using kr::models::histfactory::NormSysInterpCode;

// The model's interpolation of a NormSys under ROOT's code number (ROOT evaluates its codes
// 4 and 5 alike), none for a code the model lacks.
std::optional<NormSysInterpCode> normsys_code_of_root(std::uint64_t code) {
  switch (code) {
    case 1: return NormSysInterpCode::Code1;
    case 4:
    case 5: return NormSysInterpCode::Code4;
    default: return std::nullopt;
  }
}

// The same for a HistoSys: ROOT's code 4 is the polynomial with linear extrapolation.
std::optional<HistoSysInterpCode> histosys_code_of_root(std::uint64_t code) {
  switch (code) {
    case 0: return HistoSysInterpCode::Code0;
    case 2: return HistoSysInterpCode::Code2;
    case 4: return HistoSysInterpCode::Code4p;
    default: return std::nullopt;
  }
}

// The code of a NormSys or HistoSys: the one stated (`of_root` maps ROOT's number), else
// `root_reading` in a document written by ROOT, else none (the caller's).
template <class Code>
std::expected<std::optional<Code>, Hs3ResolveError> code_of(const std::optional<std::uint64_t>& stated, bool root,
                                                            Code root_reading, std::optional<Code> (*of_root)(std::uint64_t),
                                                            std::string_view kind, const std::string& parameter) {
  if (!stated) return root ? std::optional<Code>(root_reading) : std::nullopt;
  if (auto code = of_root(*stated)) return code;
  return std::unexpected(Hs3ResolveError::unsupported_modifier("interpolation code " + std::to_string(*stated) + " of " +
                                                               std::string(kind) + " '" + parameter +
                                                               "' is not supported"));
}

// A text member of an unknown modifier's object, or `fallback`.
std::string member_text(const json::Value& v, const char* key, const char* fallback) {
  const nlohmann::json& j = v.get();
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

using ModifierResult = std::expected<std::optional<ResolvedModifier>, Hs3ResolveError>;

// Translates one modifier of a sample; none when it is dropped. `root`: the document was
// written by ROOT (relative ShapeSys values; an all-zero ShapeSys is a shape factor; a
// ShapeSys of constraint type "Gauss" is Gaussian-constrained, a StatError of constraint
// type "Poisson" Poisson-constrained; interpolation codes ROOT's writer leaves out are
// ROOT's own).
ModifierResult resolve_modifier(const Hs3Modifier& m, const Hs3Sample& sample, const std::string& channel,
                                bool root) {
  using namespace modifier_de;
  const std::vector<double>& contents = sample.data.contents;
  return std::visit(
      [&](const auto& rec) -> ModifierResult {
        using T = std::decay_t<decltype(rec)>;
        if constexpr (std::is_same_v<T, NormFactor>) {
          return resolved::NormFactor{rec.parameter};
        } else if constexpr (std::is_same_v<T, NormSys>) {
          auto code = code_of(rec.interpolation, root, NormSysInterpCode::Code4, normsys_code_of_root, "NormSys",
                              rec.parameter);
          if (!code) return std::unexpected(std::move(code.error()));
          return resolved::NormSys{rec.parameter, rec.data.hi, rec.data.lo, *code};
        } else if constexpr (std::is_same_v<T, HistoSys>) {
          auto code = code_of(rec.interpolation, root, HistoSysInterpCode::Code4p, histosys_code_of_root, "HistoSys",
                              rec.parameter);
          if (!code) return std::unexpected(std::move(code.error()));
          return resolved::HistoSys{rec.parameter, rec.data.hi.contents, rec.data.lo.contents, *code};
        } else if constexpr (std::is_same_v<T, StatError>) {
          return resolved::StatError{rec.parameters, root && rec.constraint_type == "Poisson"};
        } else if constexpr (std::is_same_v<T, ShapeSys>) {
          if (shapesys_all_zero(rec.data)) {
            // ROOT writes a shape factor this way and reads it back as free per-bin factors.
            if (root && rec.data && !rec.data->vals.empty()) return resolved::ShapeFactor{rec.parameters};
            std::string line(kShapeSysDroppedWarning);
            line += '\n';
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            return std::optional<ResolvedModifier>();
          }
          std::vector<double> vals = rec.data->vals;
          if (root) {
            for (std::size_t i = 0; i < vals.size() && i < contents.size(); ++i) vals[i] *= contents[i];
          }
          const bool gaussian = root && rec.constraint_type == "Gauss";
          return resolved::ShapeSys{rec.parameters, std::move(vals), gaussian};
        } else if constexpr (std::is_same_v<T, ShapeFactor>) {
          if (rec.parameters) return resolved::ShapeFactor{*rec.parameters};
          if (rec.parameter) return resolved::ShapeFactor{{*rec.parameter}};
          return resolved::ShapeFactor{};
        } else if constexpr (std::is_same_v<T, Lumi>) {
          return resolved::Lumi{rec.parameter};
        } else {
          // Dropping it would change the likelihood without a word (a "NormSys" spelled
          // with a capital is no normsys).
          return std::unexpected(Hs3ResolveError::unsupported_modifier(
              "modifier '" + member_text(rec.value, "name", "?") + "' of sample '" + sample.name +
              "' in channel '" + channel + "' has the unknown type '" + member_text(rec.value, "type", "?") + "'"));
        }
      },
      m);
}

// Where each StatError parameter list was first met, to refuse lists that share a
// parameter but differ (a model could not give them one auxiliary block).
struct StatErrorUse {
  const std::vector<std::string>* parameters;
  std::string place;
};

// A ShapeSys or StatError with one parameter per bin, a ShapeSys with one value per bin, a
// StatError on a sample whose errors (when given) are one per bin, a HistoSys whose
// templates have one value per bin; StatError lists that share a parameter are equal. None
// when consistent, else the error naming the modifier.
std::optional<Hs3ResolveError> check_per_bin(const Hs3Modifier& m, const Hs3Sample& sample,
                                             const std::string& channel, std::size_t n_bins,
                                             std::unordered_map<std::string, StatErrorUse>& stat_uses) {
  const auto per_bin = [n_bins](const std::string& place, std::size_t given,
                                const char* what) -> std::optional<Hs3ResolveError> {
    if (given == n_bins) return std::nullopt;
    return Hs3ResolveError::inconsistent_modifier(place + ": " + what + " " + std::to_string(given) +
                                                  " values for " + std::to_string(n_bins) + " bins");
  };
  const std::vector<std::string>* params = nullptr;
  std::string place;
  if (const auto* hs = std::get_if<modifier_de::HistoSys>(&m)) {
    place = modifier_place("histosys", hs->name, sample.name, channel);
    if (auto e = per_bin(place, hs->data.hi.contents.size(), "the hi template has")) return e;
    return per_bin(place, hs->data.lo.contents.size(), "the lo template has");
  }
  if (const auto* ss = std::get_if<modifier_de::ShapeSys>(&m)) {
    params = &ss->parameters;
    place = modifier_place("shapesys", ss->name, sample.name, channel);
    if (ss->data) {
      if (auto e = per_bin(place, ss->data->vals.size(), "its data has")) return e;
    }
  } else if (const auto* se = std::get_if<modifier_de::StatError>(&m)) {
    params = &se->parameters;
    place = modifier_place("staterror", se->name, sample.name, channel);
    if (sample.data.errors) {
      if (auto e = per_bin(place, sample.data.errors->size(), "the sample's errors have")) return e;
    }
  } else {
    return std::nullopt;
  }
  if (params->size() != n_bins) {
    return Hs3ResolveError::inconsistent_modifier(place + " lists " + std::to_string(params->size()) +
                                                  " parameters for " + std::to_string(n_bins) + " bins");
  }
  if (std::holds_alternative<modifier_de::StatError>(m)) {
    for (const std::string& p : *params) {
      auto [it, inserted] = stat_uses.try_emplace(p, StatErrorUse{params, place});
      if (!inserted && *it->second.parameters != *params) {
        return Hs3ResolveError::inconsistent_modifier(place + " shares parameter '" + p + "' with " +
                                                      it->second.place + ", which lists other parameters");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<ResolvedWorkspace, Hs3ResolveError> resolve(const Hs3Workspace& ws,
                                                            const std::optional<std::string>& analysis,
                                                            const std::optional<std::string>& param_points) {
  // 1. Name tables.
  std::unordered_map<std::string_view, const Hs3Distribution*> dists;
  dists.reserve(ws.distributions.size());
  for (const Hs3Distribution& d : ws.distributions) {
    if (const std::string* name = distribution_name(d)) dists.insert_or_assign(std::string_view(*name), &d);
  }
  const auto data_sets = index_by_name(ws.data);
  const auto domains = index_by_name(ws.domains);
  const auto point_sets = index_by_name(ws.parameter_points);
  const auto analyses = index_by_name(ws.analyses);
  const auto likelihoods = index_by_name(ws.likelihoods);

  ResolvedWorkspace out;

  // 2. Constraint terms, keyed by the constrained parameter.
  for (const Hs3Distribution& d : ws.distributions) {
    if (const auto* g = std::get_if<Hs3GaussianDist>(&d)) {
      out.constraints.insert_or_assign(g->x, ConstraintInfo{0.0, g->sigma});
    } else if (const auto* p = std::get_if<Hs3PoissonDist>(&d)) {
      out.constraints.insert_or_assign(p->x, ConstraintInfo{1.0, std::nullopt});
    } else if (const auto* l = std::get_if<Hs3LogNormalDist>(&d)) {
      out.constraints.insert_or_assign(l->record.x, ConstraintInfo{0.0, l->record.sigma});
    }
  }

  // 3. Analysis.
  const Hs3Analysis* chosen = nullptr;
  if (analysis) {
    auto it = analyses.find(*analysis);
    if (it == analyses.end()) return std::unexpected(Hs3ResolveError::not_found(Kind::AnalysisNotFound, *analysis));
    chosen = it->second;
  } else {
    if (ws.analyses.empty()) return std::unexpected(Hs3ResolveError::not_found(Kind::AnalysisNotFound, "(empty)"));
    chosen = &ws.analyses.front();
  }

  // 4. Likelihood.
  auto lit = likelihoods.find(chosen->likelihood);
  if (lit == likelihoods.end()) {
    return std::unexpected(Hs3ResolveError::not_found(Kind::LikelihoodNotFound, chosen->likelihood));
  }
  const Hs3Likelihood& likelihood = *lit->second;

  // 5. Domains: parameter bounds, and the names of global observables.
  std::unordered_set<std::string_view> global_observables;
  for (const std::string& dname : chosen->domains) {
    auto dit = domains.find(dname);
    if (dit == domains.end()) continue;
    const Hs3Domain& domain = *dit->second;
    const bool globs = domain.name.find("global_observables") != std::string::npos;
    for (const Hs3DomainAxis& axis : domain.axes) {
      // A range of one value holds the parameter there, as ROOT's importer reads it; a max
      // below the min is no range (ROOT makes it [min, min]).
      double upper = axis.min < 10.0 ? 10.0 : axis.min + 10.0;
      if (!std::isnan(axis.max)) {
        if (axis.max < axis.min) {
          return std::unexpected(Hs3ResolveError::invalid_domain(
              "the domain '" + domain.name + "' gives parameter '" + axis.name + "' a max " +
              kr::platform::plain_float(axis.max) + " below its min " + kr::platform::plain_float(axis.min)));
        }
        upper = axis.max;
      }
      out.parameter_bounds.insert_or_assign(axis.name, std::pair{axis.min, upper});
      if (globs) global_observables.insert(axis.name);
    }
  }

  // 6. Parameter point set.
  const std::string wanted = param_points.value_or("default_values");
  const Hs3ParameterPointSet* points = nullptr;
  if (auto pit = point_sets.find(wanted); pit != point_sets.end()) {
    points = pit->second;
  } else if (!ws.parameter_points.empty()) {
    points = &ws.parameter_points.front();
  } else {
    return std::unexpected(Hs3ResolveError::not_found(Kind::ParameterPointSetNotFound, wanted));
  }

  // 7. Values; bin widths are skipped and global observables kept apart. The mean a
  // Gaussian constraint names is a global observable whether or not a domain lists it: its
  // value is the constraint's centre, as ROOT reads it.
  for (const Hs3Distribution& d : ws.distributions) {
    if (const auto* g = std::get_if<Hs3GaussianDist>(&d)) global_observables.insert(g->mean);
  }
  std::unordered_map<std::string_view, double> glob_values;
  for (const Hs3ParameterValue& pv : points->parameters) {
    if (pv.name.starts_with("binWidth_")) continue;
    if (global_observables.contains(pv.name)) {
      glob_values.insert_or_assign(std::string_view(pv.name), pv.value);
    } else {
      out.parameter_values.insert_or_assign(pv.name, pv.value);
      if (pv.is_const) {
        out.constant_parameters.insert(pv.name);
      } else {
        out.constant_parameters.erase(pv.name);
      }
    }
  }

  // 8. Gaussian constraints centred on their global observable's value.
  if (!glob_values.empty()) {
    for (const Hs3Distribution& d : ws.distributions) {
      const auto* g = std::get_if<Hs3GaussianDist>(&d);
      if (g == nullptr) continue;
      auto git = glob_values.find(g->mean);
      if (git == glob_values.end()) continue;
      auto cit = out.constraints.find(g->x);
      if (cit != out.constraints.end()) cit->second.center = git->second;
    }
  }

  // 9. Channels: distributions and data sets paired by position.
  const bool root = written_by_root(ws.metadata);
  std::unordered_map<std::string, StatErrorUse> stat_uses;
  const std::size_t n = std::min(likelihood.distributions.size(), likelihood.data.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& dname = likelihood.distributions[i];
    auto dit = dists.find(dname);
    if (dit == dists.end()) return std::unexpected(Hs3ResolveError::not_found(Kind::DistributionNotFound, dname));
    const auto* hf = std::get_if<Hs3HistFactoryDist>(dit->second);
    if (hf == nullptr) continue;
    const std::string& aname = likelihood.data[i];
    auto ait = data_sets.find(aname);
    if (ait == data_sets.end()) return std::unexpected(Hs3ResolveError::not_found(Kind::DataNotFound, aname));
    const Hs3Data& data = *ait->second;

    ResolvedChannel channel;
    channel.name = hf->name;
    if (!hf->axes.empty()) channel.observable = hf->axes.front().name;
    channel.samples.reserve(hf->samples.size());
    for (const Hs3Sample& s : hf->samples) {
      if (s.data.contents.size() != data.contents.size()) {
        return std::unexpected(
            Hs3ResolveError::bin_count_mismatch(hf->name, s.name, data.contents.size(), s.data.contents.size()));
      }
      ResolvedSample rs;
      rs.name = s.name;
      rs.contents = s.data.contents;
      rs.errors = s.data.errors;
      for (const Hs3Modifier& m : s.modifiers) {
        auto r = resolve_modifier(m, s, hf->name, root);
        if (!r) return std::unexpected(std::move(r.error()));
        if (!*r) continue;
        if (!std::holds_alternative<resolved::ShapeFactor>(**r)) {
          if (auto e = check_per_bin(m, s, hf->name, data.contents.size(), stat_uses)) {
            return std::unexpected(std::move(*e));
          }
        }
        rs.modifiers.push_back(std::move(**r));
      }
      channel.samples.push_back(std::move(rs));
    }
    // Observed counts are refused as on every other road that installs observations.
    if (auto ok = kr::models::histfactory::check_observed(hf->name, data.contents); !ok) {
      return std::unexpected(Hs3ResolveError::invalid_observation(ok.error().message()));
    }
    channel.observed = data.contents;
    channel.n_bins = data.contents.size();
    out.channels.push_back(std::move(channel));
  }

  // 10.
  out.parameters_of_interest = chosen->parameters_of_interest;
  return out;
}

}  // namespace kr::translate::hs3
