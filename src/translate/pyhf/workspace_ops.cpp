/*
 * Edits workspace records by value: the inputs are const, so a refused call returns a message and
 * leaves nothing half changed. Pruning and renaming first collect the names the workspace really
 * has and stop at the first requested name that is not among them; only then do they build the
 * result. The name check, pruning and sorting take a modifier's name from the same function, so
 * they agree on what an Unknown modifier is called. Combining starts from the left workspace, adds
 * what only the right one has, and settles shared names by the join mode.
 */
#include "translate/pyhf/workspace_ops.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <set>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

namespace kr::translate::pyhf {

namespace {

// Returns a reference into either `name` or `map`, so the result lives only as long as they do.
// One lookup is made and the result is not looked up again, so a map of a to b and b to a swaps
// the two names instead of chaining them.
const std::string& renamed(const std::string& name, const RenameMap& map) {
  auto it = map.find(name);
  return it == map.end() ? name : it->second;
}

// A name in double quotes with quotation marks, backslashes and control characters escaped.
std::string debug_quoted(const std::string& name) {
  std::string out = "\"";
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative, pass the `<
  // 0x20` test and get escaped; they are copied as they stand.
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

template <class T>
void stable_sort_by_name(std::vector<T>& items) {
  std::stable_sort(items.begin(), items.end(), [](const T& a, const T& b) { return a.name < b.name; });
}

// The names of the workspace's channels, samples, modifiers and measurements, in that order.
std::array<std::unordered_set<std::string>, 4> names_in(const Workspace& workspace) {
  std::array<std::unordered_set<std::string>, 4> have;
  for (const Channel& channel : workspace.channels) {
    have[0].insert(channel.name);
    for (const Sample& sample : channel.samples) {
      have[1].insert(sample.name);
      // The sort name is used here too, so an Unknown modifier can be asked for by the name in its
      // JSON, or by "unknown" when it has none.
      for (const Modifier& modifier : sample.modifiers) have[2].insert(modifier_sort_name(modifier));
    }
  }
  // Observations, POIs and parameter configurations add no names, so a name found only in one of
  // those counts as unknown.
  for (const Measurement& measurement : workspace.measurements) have[3].insert(measurement.name);
  return have;
}

// "Cannot <verb>: the workspace has no <kind> named <name>" for the first name (channels,
// then samples, modifiers, measurements) that the workspace does not have.
std::optional<std::string> first_unknown_name(const Workspace& workspace, std::array<const NameList*, 4> names,
                                              const char* verb) {
  // The position k ties three things together: this table, the sets from names_in and the caller's
  // lists. All three must keep the order channel, sample, modifier, measurement, or a name is
  // looked up among the wrong kind.
  static constexpr const char* kKinds[] = {"channel", "sample", "modifier", "measurement"};
  const auto have = names_in(workspace);
  for (std::size_t k = 0; k < names.size(); ++k) {
    // The list pointers are dereferenced unchecked, so callers must pass four real lists; an empty
    // list simply adds nothing to check.
    for (const std::string& name : *names[k]) {
      if (!have[k].contains(name)) {
        return std::string("Cannot ") + verb + ": the workspace has no " + kKinds[k] + " named " + debug_quoted(name);
      }
    }
  }
  return std::nullopt;
}

// A std::map is walked in key order, so rename reports the smallest unknown name of a kind, while
// prune reports the first in the caller's own order.
NameList keys_of(const RenameMap& map) {
  NameList out;
  out.reserve(map.size());
  for (const auto& [old_name, new_name] : map) out.push_back(old_name);
  return out;
}

}  // namespace

std::optional<JoinMode> join_mode_from_name(std::string_view name) {
  if (name == "none") return JoinMode::None;
  if (name == "outer") return JoinMode::Outer;
  if (name == "left_outer") return JoinMode::LeftOuter;
  if (name == "right_outer") return JoinMode::RightOuter;
  return std::nullopt;
}

std::string modifier_sort_name(const Modifier& modifier) {
  if (const std::string* name = modifier_name(modifier)) return *name;
  // Reached only when modifier_name gave no name. That must mean the variant holds Unknown, since
  // std::get throws for any other alternative.
  const nlohmann::json& held = std::get<Unknown>(modifier).value.get();
  if (held.is_object()) {
    auto it = held.find("name");
    // The type is tested first because get<std::string> throws on a JSON value that is not text.
    // An object such as {"name": 5} therefore falls through to "unknown".
    if (it != held.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

std::expected<Workspace, std::string> prune(const Workspace& workspace, const NameList& channels,
                                            const NameList& samples, const NameList& modifiers,
                                            const NameList& measurements) {
  const std::unordered_set<std::string> channel_set(channels.begin(), channels.end());
  const std::unordered_set<std::string> sample_set(samples.begin(), samples.end());
  const std::unordered_set<std::string> modifier_set(modifiers.begin(), modifiers.end());
  const std::unordered_set<std::string> measurement_set(measurements.begin(), measurements.end());

  // Every name must be one the workspace has: a misspelt name would otherwise prune nothing
  // and say nothing.
  if (auto message = first_unknown_name(workspace, {&channels, &samples, &modifiers, &measurements}, "prune")) {
    return std::unexpected(std::move(*message));
  }

  Workspace out;
  std::unordered_set<std::string> kept_channels;
  for (const Channel& channel : workspace.channels) {
    if (channel_set.contains(channel.name)) continue;
    Channel kept{channel.name, {}};
    for (const Sample& sample : channel.samples) {
      if (sample_set.contains(sample.name)) continue;
      Sample kept_sample{sample.name, sample.data, {}};
      for (const Modifier& modifier : sample.modifiers) {
        if (!modifier_set.contains(modifier_sort_name(modifier))) kept_sample.modifiers.push_back(modifier);
      }
      kept.samples.push_back(std::move(kept_sample));
    }
    // Only a channel emptied by this call is refused. One that had no samples to begin with passes
    // through unchanged, while one whose samples A and B are both pruned stops the whole
    // operation.
    if (kept.samples.empty() && !channel.samples.empty()) {
      return std::unexpected("Cannot prune: channel " + debug_quoted(channel.name) + " would keep no samples");
    }
    kept_channels.insert(kept.name);
    out.channels.push_back(std::move(kept));
  }
  // As with samples, a workspace that had no channels at the start is not an error.
  if (out.channels.empty() && !workspace.channels.empty()) {
    return std::unexpected(std::string("Cannot prune: no channel would remain"));
  }
  for (const Observation& observation : workspace.observations) {
    // Observations belong to channels by name, so one stays only if its channel was kept. An
    // observation that matches no channel at all is dropped as well.
    if (kept_channels.contains(observation.name)) out.observations.push_back(observation);
  }
  for (const Measurement& measurement : workspace.measurements) {
    if (measurement_set.contains(measurement.name)) continue;
    Measurement kept = measurement;
    // Parameter configurations refer to modifiers by name, so those of a pruned modifier go with
    // it. The copy in `kept` is edited, not the caller's measurement.
    std::erase_if(kept.config.parameters,
                  [&](const ParameterConfig& parameter) { return modifier_set.contains(parameter.name); });
    out.measurements.push_back(std::move(kept));
  }
  if (out.measurements.empty() && !workspace.measurements.empty()) {
    return std::unexpected(std::string("Cannot prune: no measurement would remain"));
  }
  out.version = workspace.version;
  return out;
}

std::expected<Workspace, std::string> rename(const Workspace& workspace, const RenameMap& channels,
                                             const RenameMap& samples, const RenameMap& modifiers,
                                             const RenameMap& measurements) {
  // The lists are held in a local array because first_unknown_name takes pointers to them; they
  // have to outlive the call.
  const NameList names[] = {keys_of(channels), keys_of(samples), keys_of(modifiers), keys_of(measurements)};
  if (auto message = first_unknown_name(workspace, {&names[0], &names[1], &names[2], &names[3]}, "rename")) {
    return std::unexpected(std::move(*message));
  }
  // The whole workspace is copied and then edited in place, so whatever has no name to change,
  // such as sample data and the version, carries over.
  Workspace out = workspace;
  for (Channel& channel : out.channels) {
    channel.name = renamed(channel.name, channels);
    for (Sample& sample : channel.samples) {
      sample.name = renamed(sample.name, samples);
      for (Modifier& modifier : sample.modifiers) {
        std::visit(
            [&](auto& alt) {
              if constexpr (!std::is_same_v<std::decay_t<decltype(alt)>, Unknown>) {
                alt.name = renamed(alt.name, modifiers);
              }
            },
            modifier);
      }
    }
  }
  // Observations find their channel by name, so they go through the channel map; otherwise they
  // would lose their channel.
  for (Observation& observation : out.observations) observation.name = renamed(observation.name, channels);
  for (Measurement& measurement : out.measurements) {
    measurement.name = renamed(measurement.name, measurements);
    // The POI and the parameter names refer to modifiers, so both use the modifier map and not the
    // measurement map.
    measurement.config.poi = renamed(measurement.config.poi, modifiers);
    for (ParameterConfig& parameter : measurement.config.parameters) {
      parameter.name = renamed(parameter.name, modifiers);
    }
  }
  return out;
}

Workspace sorted(const Workspace& workspace) {
  Workspace out = workspace;
  for (Channel& channel : out.channels) {
    for (Sample& sample : channel.samples) {
      // Keys computed once per modifier, then a stable sort of the indices.
      std::vector<std::pair<std::string, std::string_view>> keys;
      keys.reserve(sample.modifiers.size());
      // The pair compares the name first and the type name second, so modifiers of one name but
      // different types get a fixed order whatever their input order.
      for (const Modifier& m : sample.modifiers) keys.emplace_back(modifier_sort_name(m), modifier_type_name(m));
      std::vector<std::size_t> order(sample.modifiers.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Sorting indices leaves keys and modifiers where they are, so `keys[i]` keeps matching
      // `sample.modifiers[i]` during the sort. Names c, a, b turn the order 0, 1, 2 into 1, 2, 0.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
      std::vector<Modifier> ordered;
      ordered.reserve(order.size());
      // Each index occurs once, so no modifier is moved from twice. The emptied vector is replaced
      // right after.
      for (std::size_t i : order) ordered.push_back(std::move(sample.modifiers[i]));
      sample.modifiers = std::move(ordered);
    }
    stable_sort_by_name(channel.samples);
  }
  stable_sort_by_name(out.channels);
  stable_sort_by_name(out.observations);
  // Only the measurements themselves are ordered; the parameter configurations inside each one
  // keep their order.
  stable_sort_by_name(out.measurements);
  return out;
}

std::expected<Workspace, std::string> combine(const Workspace& left, const Workspace& right, JoinMode join) {
  // The overlap, listed in the order of first appearance among the left channels.
  std::vector<std::string> overlap_list;
  std::unordered_set<std::string> overlap;
  {
    std::unordered_set<std::string> right_names;
    for (const Channel& c : right.channels) right_names.insert(c.name);
    for (const Channel& c : left.channels) {
      // The set answers lookups and the vector keeps the order for messages. insert reports
      // whether the name was new, so a name repeated on the left is listed once.
      if (right_names.contains(c.name) && overlap.insert(c.name).second) overlap_list.push_back(c.name);
    }
  }

  // Without a join mode only shared channel names are refused. Shared channels "SR" and "CR" are
  // shown as {"SR", "CR"}; with no overlap the combination goes on.
  if (!overlap.empty() && join == JoinMode::None) {
    std::string set = "{";
    for (std::size_t i = 0; i < overlap_list.size(); ++i) {
      if (i > 0) set += ", ";
      set += debug_quoted(overlap_list[i]);
    }
    set += "}";
    return std::unexpected("Cannot combine: overlapping channels " + set + ". Use a join mode to resolve.");
  }
  if (join == JoinMode::Outer) {
    // The search result is dereferenced unchecked. That holds because it is called only with names
    // from overlap_list, which occur in both workspaces.
    const auto first_named = [](const Workspace& ws, const std::string& name) -> const Channel& {
      return *std::find_if(ws.channels.begin(), ws.channels.end(),
                           [&](const Channel& c) { return c.name == name; });
    };
    for (const std::string& name : overlap_list) {
      // Channels are compared as written JSON, so the order of samples and modifiers counts. Two
      // channels with the same content in a different order are refused; running both workspaces
      // through sorted beforehand can even that out.
      if (first_named(left, name).to_compact_json() != first_named(right, name).to_compact_json()) {
        return std::unexpected("Cannot combine with join=Outer: channel '" + name + "' differs between workspaces");
      }
    }
    // The observed data of a shared channel must agree too: keeping either copy would drop
    // the other's counts unsaid.
    for (const std::string& name : overlap_list) {
      const auto named = [&](const Observation& o) { return o.name == name; };
      const auto l = std::find_if(left.observations.begin(), left.observations.end(), named);
      const auto r = std::find_if(right.observations.begin(), right.observations.end(), named);
      // NaN never equals itself, so without the second test two identical copies holding a NaN
      // would be reported as different.
      const auto same_count = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
      // Data is compared only when both sides have an observation for the channel. Lists of
      // different lengths count as different.
      if (l != left.observations.end() && r != right.observations.end() &&
          !std::ranges::equal(l->data, r->data, same_count)) {
        return std::unexpected("Cannot combine with join=Outer: the observed data of channel '" + name +
                               "' differ between workspaces");
      }
    }
  }

  Workspace out;
  out.channels = left.channels;
  for (const Channel& channel : right.channels) {
    // LeftOuter and Outer need no branch for a shared channel: the left copy is already in place,
    // and under Outer it has been shown to match.
    if (!overlap.contains(channel.name)) {
      out.channels.push_back(channel);
    } else if (join == JoinMode::RightOuter) {
      // The search cannot fail, since a shared name is on the left and every left channel was
      // copied into `out`. Assigning through the iterator keeps the left's position.
      auto it = std::find_if(out.channels.begin(), out.channels.end(),
                             [&](const Channel& c) { return c.name == channel.name; });
      *it = channel;
    }
  }
  out.observations = left.observations;
  for (const Observation& observation : right.observations) {
    if (!overlap.contains(observation.name)) {
      out.observations.push_back(observation);
    } else if (join == JoinMode::RightOuter) {
      auto it = std::find_if(out.observations.begin(), out.observations.end(),
                             [&](const Observation& o) { return o.name == observation.name; });
      if (it != out.observations.end()) *it = observation;
    }
  }
  out.measurements = left.measurements;
  for (const Measurement& measurement : right.measurements) {
    // The search runs over the result and not over `left`, so a name that occurs twice on the
    // right meets its own first copy the second time.
    auto it = std::find_if(out.measurements.begin(), out.measurements.end(),
                           [&](const Measurement& m) { return m.name == measurement.name; });
    if (it == out.measurements.end()) {
      out.measurements.push_back(measurement);
    } else if (join == JoinMode::Outer) {
      // One measurement of both: the same POI, and the parameter configurations of both
      // (the left's first), each name configured alike wherever both configure it.
      if (it->config.poi != measurement.config.poi) {
        return std::unexpected("Cannot combine with join=Outer: measurement '" + measurement.name + "' has POI '" +
                               it->config.poi + "' in the first workspace and '" + measurement.config.poi +
                               "' in the second");
      }
      std::vector<ParameterConfig>& parameters = it->config.parameters;
      // Fixed before the loop, because `parameters` grows inside it and only the left's entries
      // are to be compared. With mu and lumi on the left and lumi and jes on the right, it is 2:
      // lumi is checked against the left's entry and jes is appended. The iterators are taken anew
      // for each parameter because push_back may reallocate.
      const std::size_t from_left = parameters.size();
      for (const ParameterConfig& parameter : measurement.config.parameters) {
        const auto same = std::find_if(parameters.begin(), parameters.begin() + static_cast<std::ptrdiff_t>(from_left),
                                       [&](const ParameterConfig& p) { return p.name == parameter.name; });
        if (same == parameters.begin() + static_cast<std::ptrdiff_t>(from_left)) {
          parameters.push_back(parameter);
        } else if (!(*same == parameter)) {
          return std::unexpected("Cannot combine with join=Outer: parameter '" + parameter.name +
                                 "' of measurement '" + measurement.name + "' is configured differently in the "
                                 "two workspaces");
        }
      }
    }
  }
  // The left's version wins even when the right's differs; the right's is used only when the left
  // has none.
  out.version = left.version ? left.version : right.version;
  return out;
}

}  // namespace kr::translate::pyhf
