#pragma once
// Operations on workspace records: prune named items away, rename items by maps, put every
// part into canonical order, combine two workspaces. Each returns a new record; names are
// compared by exact bytes and ordered by unsigned byte value.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "translate/pyhf/workspace.hpp"

namespace kr::translate::pyhf {

using NameList = std::vector<std::string>;
using RenameMap = std::map<std::string, std::string>;

enum class JoinMode { None, Outer, LeftOuter, RightOuter };

// "none", "outer", "left_outer", "right_outer" (exact); nothing for any other text.
std::optional<JoinMode> join_mode_from_name(std::string_view name);

// The name a modifier is pruned and sorted by: the `name` of a tagged kind; for an Unknown
// modifier the text member "name" of the object it holds, else "unknown".
std::string modifier_sort_name(const Modifier& modifier);

// The workspace without the named items: a pruned modifier also takes its parameter
// configurations along. Refused, with a message, when a name is none of the workspace's
// channels, samples, modifiers or measurements, or when pruning would leave no channel, a
// channel without samples, or no measurement.
std::expected<Workspace, std::string> prune(const Workspace& workspace, const NameList& channels,
                                            const NameList& samples, const NameList& modifiers,
                                            const NameList& measurements);

// Renamed items; a renamed modifier renames its parameter configurations and the POI of
// every measurement that names it. Refused, with a message, when a name to rename is none of
// the workspace's channels, samples, modifiers or measurements.
std::expected<Workspace, std::string> rename(const Workspace& workspace, const RenameMap& channels,
                                             const RenameMap& samples, const RenameMap& modifiers,
                                             const RenameMap& measurements);

// Modifiers by (name, type name), samples, channels, observations and measurements by name;
// every sort stable.
Workspace sorted(const Workspace& workspace);

// The combined workspace, or the message of a refused combination. A measurement both
// workspaces name is the left's, except with outer: one of both then, with the same POI and
// the parameter configurations of both, a name configured in both configured alike. With
// outer, a shared channel's observed data agree as well.
std::expected<Workspace, std::string> combine(const Workspace& left, const Workspace& right, JoinMode join);

}  // namespace kr::translate::pyhf
