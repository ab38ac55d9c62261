/*
 * Turns the text of an HS3 document into a binned HistFactory model and stops at the first stage
 * that fails. from_hs3 reads, resolves and checks the parameters of interest, then hands the
 * workspace to convert. There a first pass over the channels registers parameters in a Builder and
 * sums each staterror group, a second sets constraint widths from those sums, and a last one moves
 * the workspace's content into the model. The order is fixed: a width needs the sums of its whole
 * group, and the last pass looks up indices and empties the workspace as it goes.
 */
#include "translate/hs3/convert.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

namespace kr::translate::hs3 {

std::string Hs3ConvertError::message() const {
  if (const auto* e = std::get_if<Hs3ReadError>(&cause_)) return "JSON parse error: " + e->display();
  return "HS3 resolve error: " + std::get<Hs3ResolveError>(cause_).message();
}

namespace {

using kr::models::histfactory::HistFactoryModel;
using kr::models::histfactory::Parameter;

// Running sums of one staterror group, one slot per bin. Yields add linearly and errors in
// quadrature: samples with errors 3 and 4 in a bin leave sum_err2 = 25, a combined error of 5.
struct StatErrorAccum {
  std::vector<double> sum_nominal;
  std::vector<double> sum_err2;
};

// Owns the growing parameter list and the map from name to position. Entries are only appended, so
// an index stays valid, while a reference into params() can dangle after the next registration.
// The workspace is held by reference and must outlive the registering calls.
class Builder {
 public:
  explicit Builder(const ResolvedWorkspace& ws) : ws_(ws) {}

  // Falls back to a start of 1 and bounds [0, 10]. convert calls this before register_name, which
  // puts the parameters of interest at the front of the list.
  void add_poi(const std::string& name) {
    Parameter p;
    p.name = name;
    auto v = ws_.parameter_values.find(name);
    p.init = v != ws_.parameter_values.end() ? v->second : 1.0;
    auto b = ws_.parameter_bounds.find(name);
    p.bounds = b != ws_.parameter_bounds.end() ? core::Bound{b->second.first, b->second.second} : core::Bound{0.0, 10.0};
    index_[name] = params_.size();
    params_.push_back(std::move(p));
  }

  // Returns the index of a parameter, creating it on first sight. A known name comes back
  // untouched, so its first use settles bounds and start value, and a later call with another
  // per_bin changes nothing.
  std::uint64_t register_name(const std::string& name, bool per_bin) {
    if (auto it = index_.find(name); it != index_.end()) return it->second;
    const auto c = ws_.constraints.find(name);
    const bool constrained = c != ws_.constraints.end();
    Parameter p;
    p.name = name;
    if (auto b = ws_.parameter_bounds.find(name); b != ws_.parameter_bounds.end()) {
      p.bounds = core::Bound{b->second.first, b->second.second};
    } else if (per_bin || !constrained) {
      p.bounds = core::Bound{0.0, 10.0};
    } else {
      // A constrained parameter that is not per-bin is treated as a pull, with a range symmetric
      // about 0 and a default start of 0; the others are factors that start at 1.
      p.bounds = core::Bound{-5.0, 5.0};
    }
    if (auto v = ws_.parameter_values.find(name); v != ws_.parameter_values.end()) {
      p.init = v->second;
    } else {
      p.init = (per_bin || !constrained) ? 1.0 : 0.0;
    }
    if (constrained) {
      p.constrained = true;
      p.constraint_center = c->second.center;
      p.constraint_width = c->second.width;
    }
    const std::uint64_t idx = params_.size();
    index_[name] = idx;
    params_.push_back(std::move(p));
    return idx;
  }

  std::uint64_t index(const std::string& name) const { return index_.at(name); }
  std::vector<Parameter>& params() { return params_; }

 private:
  const ResolvedWorkspace& ws_;
  std::unordered_map<std::string, std::uint64_t> index_;
  std::vector<Parameter> params_;
};

}  // namespace

HistFactoryModel convert(ResolvedWorkspace ws, kr::models::histfactory::NormSysInterpCode normsys, kr::models::histfactory::HistoSysInterpCode histosys) {
  Builder b(ws);
  // Must come first: poi_index and the loop over constant parameters rely on these parameters
  // holding the lowest indices.
  for (const std::string& poi : ws.parameters_of_interest) b.add_poi(poi);

  // Registration, and the per-bin sums of each staterror group. Groups are applied in the
  // order in which they are first met.
  using GroupKey = std::pair<std::size_t, std::string>;
  // The key joins the channel's position with the first gamma's name, so equal names in two
  // channels form two groups.
  std::map<GroupKey, StatErrorAccum> accums;
  // The map iterates in key order, so the order of first meeting is kept apart. It matters when a
  // gamma sits in two groups, as the group applied last sets its width.
  std::vector<GroupKey> group_order;
  for (std::size_t c = 0; c < ws.channels.size(); ++c) {
    const ResolvedChannel& ch = ws.channels[c];
    for (const ResolvedSample& s : ch.samples) {
      for (const ResolvedModifier& m : s.modifiers) {
        std::visit(
            [&](const auto& r) {
              using T = std::decay_t<decltype(r)>;
              if constexpr (std::is_same_v<T, resolved::StatError>) {
                for (const std::string& n : r.parameters) b.register_name(n, true);
                // A modifier without parameters still gets a key, with an empty name, but the
                // width pass skips it.
                GroupKey key{c, r.parameters.empty() ? std::string() : r.parameters.front()};
                auto [it, inserted] = accums.try_emplace(key);
                if (inserted) {
                  it->second.sum_nominal.assign(ch.n_bins, 0.0);
                  it->second.sum_err2.assign(ch.n_bins, 0.0);
                  group_order.push_back(key);
                }
                for (std::size_t i = 0; i < ch.n_bins; ++i) {
                  // A list shorter than the channel counts as 0 in the bins it does not reach. A
                  // sample without errors still adds its yield, which lowers the relative error of
                  // the group.
                  it->second.sum_nominal[i] += i < s.contents.size() ? s.contents[i] : 0.0;
                  const double e = (s.errors && i < s.errors->size()) ? (*s.errors)[i] : 0.0;
                  it->second.sum_err2[i] += e * e;
                }
              } else if constexpr (std::is_same_v<T, resolved::ShapeSys>) {
                for (std::size_t i = 0; i < r.parameters.size(); ++i) {
                  const std::uint64_t idx = b.register_name(r.parameters[i], true);
                  // Taken after register_name, whose push_back may move the vector.
                  Parameter& p = b.params()[idx];
                  const bool usable =
                      i < r.vals.size() && i < s.contents.size() && s.contents[i] > 0.0 && r.vals[i] > 0.0;
                  if (!usable) {
                    // No yield or no uncertainty: nothing constrains the gamma, which is held
                    // at 1 (as pyhf and ROOT hold it).
                    p.init = 1.0;
                    p.bounds = core::Bound{1.0, 1.0};
                  } else if (r.gaussian) {
                    // The width is the relative uncertainty: 5 on a yield of 50 gives 0.1. The
                    // Poisson form sets no width here, as its term is built with the channels.
                    p.constrained = true;
                    p.constraint_center = 1.0;
                    p.constraint_width = r.vals[i] / s.contents[i];
                  }
                }
              } else if constexpr (std::is_same_v<T, resolved::ShapeFactor>) {
                for (const std::string& n : r.parameters) b.register_name(n, true);
              } else {
                b.register_name(r.parameter, false);
              }
            },
            m);
      }
    }
  }

  // Statistical uncertainties from the group sums.
  std::vector<Parameter>& params = b.params();
  for (const GroupKey& key : group_order) {
    const StatErrorAccum& acc = accums.at(key);
    for (const ResolvedSample& s : ws.channels[key.first].samples) {
      for (const ResolvedModifier& m : s.modifiers) {
        const auto* se = std::get_if<resolved::StatError>(&m);
        if (se == nullptr || se->parameters.empty() || se->parameters.front() != key.second) continue;
        if (se->poisson) continue;  // constrained by the auxiliary term of the group
        for (std::size_t i = 0; i < se->parameters.size() && i < acc.sum_nominal.size(); ++i) {
          if (acc.sum_nominal[i] > 0.0 && acc.sum_err2[i] > 0.0) {
            Parameter& p = params[b.index(se->parameters[i])];
            p.constrained = true;
            p.constraint_center = 1.0;
            // The relative error of the group: errors 3 and 4 on a summed yield of 100 give 5 /
            // 100 = 0.05. The test above keeps the division away from 0.
            p.constraint_width = std::sqrt(acc.sum_err2[i]) / acc.sum_nominal[i];
            if (p.init == 0.0) p.init = 1.0;
          }
        }
      }
    }
  }

  // Constant parameters are held at their value; a parameter of interest stays free, as
  // fits and tests of it need.
  for (std::size_t i = ws.parameters_of_interest.size(); i < params.size(); ++i) {
    // Runs after the passes that may still change init, since the interval is built from it: init
    // 1 gives [1, 1].
    if (ws.constant_parameters.contains(params[i].name)) params[i].bounds = core::Bound{params[i].init, params[i].init};
  }

  // Channels.
  HistFactoryModel model;
  model.channels.reserve(ws.channels.size());
  std::set<GroupKey> poisson_groups_done;
  for (std::size_t c = 0; c < ws.channels.size(); ++c) {
    ResolvedChannel& ch = ws.channels[c];
    kr::models::histfactory::ModelChannel mc;
    mc.name = std::move(ch.name);
    mc.observed = std::move(ch.observed);
    mc.observable = std::move(ch.observable);
    for (std::size_t si = 0; si < ch.samples.size(); ++si) {
      ResolvedSample& s = ch.samples[si];
      kr::models::histfactory::ModelSample ms;
      ms.name = std::move(s.name);
      for (std::size_t mi = 0; mi < s.modifiers.size(); ++mi) {
        ResolvedModifier& m = s.modifiers[mi];
        // The Poisson auxiliary term of modifier mi of sample si: tau at bin b is f(n[b], u[b])
        // where both lists reach b and both values are greater than 0, else 0.
        auto add_aux = [&](const std::vector<double>& n, const std::vector<double>& u, auto f) {
          kr::models::histfactory::AuxiliaryPoissonConstraint aux;
          aux.tau.assign(ch.n_bins, 0.0);
          for (std::size_t i = 0; i < ch.n_bins; ++i) {
            if (i < n.size() && i < u.size() && n[i] > 0.0 && u[i] > 0.0) aux.tau[i] = f(n[i], u[i]);
          }
          // With the observation equal to tau and an expectation of gamma times tau, the term
          // peaks at gamma = 1.
          aux.observed = aux.tau;
          // These positions also hold in the model, because each resolved modifier yields exactly
          // one model modifier and each resolved sample one model sample, in the same order.
          aux.sample_index = si;
          aux.modifier_index = mi;
          mc.aux_constraints.push_back(std::move(aux));
        };
        auto indices = [&](const std::vector<std::string>& names) {
          std::vector<std::uint64_t> out;
          out.reserve(names.size());
          for (const std::string& n : names) out.push_back(b.index(n));
          return out;
        };
        std::visit(
            [&](auto& r) {
              using T = std::decay_t<decltype(r)>;
              namespace mod = kr::models::histfactory::modifier;
              if constexpr (std::is_same_v<T, resolved::NormFactor>) {
                ms.modifiers.emplace_back(mod::NormFactor{b.index(r.parameter)});
              } else if constexpr (std::is_same_v<T, resolved::NormSys>) {
                ms.modifiers.emplace_back(mod::NormSys{b.index(r.parameter), r.hi, r.lo, r.code.value_or(normsys)});
              } else if constexpr (std::is_same_v<T, resolved::HistoSys>) {
                // The order of members differs from NormSys: templates first here, index first
                // there. A code set in the document wins over the caller's default.
                ms.modifiers.emplace_back(mod::HistoSys{r.hi, r.lo, b.index(r.parameter), r.code.value_or(histosys)});
              } else if constexpr (std::is_same_v<T, resolved::StatError>) {
                std::vector<double> errors = s.errors ? *s.errors : std::vector<double>{};
                if (!r.poisson || r.parameters.empty()) {
                  ms.modifiers.emplace_back(mod::StatError{indices(r.parameters), std::move(errors)});
                  return;
                }
                // Poisson-constrained: the gammas scale the sample as a ShapeSys does, and the
                // group's first modifier carries one auxiliary term from the group's sums.
                const GroupKey key{c, r.parameters.front()};
                if (poisson_groups_done.insert(key).second) {
                  const StatErrorAccum& acc = accums.at(key);
                  // The squared inverse of the relative error: yield 100 with sum_err2 25 gives
                  // tau = 10000 / 25 = 400, a count whose own relative Poisson error is 1 / 20 =
                  // 0.05.
                  add_aux(acc.sum_nominal, acc.sum_err2, [](double n, double e2) { return n * n / e2; });
                }
                ms.modifiers.emplace_back(mod::ShapeSys{indices(r.parameters), std::move(errors), s.contents});
              } else if constexpr (std::is_same_v<T, resolved::ShapeSys>) {
                if (r.gaussian) {
                  // Per-bin Gaussian terms, as a statistical uncertainty of this sample alone.
                  ms.modifiers.emplace_back(mod::StatError{indices(r.parameters), r.vals});
                  return;
                }
                // The same rule for one sample, with vals as absolute uncertainties: n = 100 and u
                // = 10 give tau = 100.
                add_aux(s.contents, r.vals, [](double n, double u) { return (n / u) * (n / u); });
                ms.modifiers.emplace_back(mod::ShapeSys{indices(r.parameters), r.vals, s.contents});
              } else if constexpr (std::is_same_v<T, resolved::ShapeFactor>) {
                ms.modifiers.emplace_back(mod::ShapeFactor{indices(r.parameters)});
              } else {
                ms.modifiers.emplace_back(mod::Lumi{b.index(r.parameter)});
              }
            },
            m);
      }
      // Moved only now, because the modifiers above copy s.contents and the Poisson terms read it;
      // after an earlier move they would find an empty list.
      ms.nominal = std::move(s.contents);
      mc.samples.push_back(std::move(ms));
    }
    mc.included = true;
    model.channels.push_back(std::move(mc));
  }
  // Index 0 is the first parameter of interest, as add_poi filled the list from the front. With
  // none, poi_index keeps its default.
  if (!ws.parameters_of_interest.empty()) model.poi_index = 0;
  model.parameters = std::move(params);
  return model;
}

namespace {

// Whether a modifier of the resolved likelihood is scaled by the parameter `name`.
bool names_a_modifier(const ResolvedWorkspace& ws, const std::string& name) {
  for (const auto& channel : ws.channels) {
    for (const auto& sample : channel.samples) {
      for (const auto& modifier : sample.modifiers) {
        const bool named = std::visit(
            [&](const auto& r) {
              // Kinds with a list of gammas are searched, the others compared by their single
              // parameter; the choice is made at compile time from the members of the type.
              if constexpr (requires { r.parameters; }) {
                return std::find(r.parameters.begin(), r.parameters.end(), name) != r.parameters.end();
              } else {
                return r.parameter == name;
              }
            },
            modifier);
        if (named) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::expected<HistFactoryModel, Hs3ConvertError> from_hs3(std::string_view text,
                                                          const std::optional<std::string>& analysis,
                                                          const std::optional<std::string>& param_points,
                                                          kr::models::histfactory::NormSysInterpCode normsys,
                                                          kr::models::histfactory::HistoSysInterpCode histosys) {
  auto doc = read_workspace(text);
  if (!doc) return std::unexpected(Hs3ConvertError::json(std::move(doc.error())));
  auto resolved = resolve(*doc, analysis, param_points);
  if (!resolved) return std::unexpected(Hs3ConvertError::resolve(std::move(resolved.error())));
  // A parameter of interest that scales nothing would be a flat direction of every fit.
  for (const std::string& poi : resolved->parameters_of_interest) {
    // Checked before the move below empties the workspace. One unused name fails the import even
    // when the others are used.
    if (!names_a_modifier(*resolved, poi)) {
      return std::unexpected(Hs3ConvertError::resolve(Hs3ResolveError::undeclared_poi(poi)));
    }
  }
  HistFactoryModel model = convert(std::move(*resolved), normsys, histosys);
  // Checked on the finished model, since widths come from declared constraints, from staterror
  // sums and from Gaussian shapesys values.
  if (auto ok = kr::models::histfactory::check_constraint_widths(model.parameters); !ok) {
    return std::unexpected(Hs3ConvertError::resolve(Hs3ResolveError::invalid_constraint(ok.error().message())));
  }
  return model;
}

}  // namespace kr::translate::hs3
