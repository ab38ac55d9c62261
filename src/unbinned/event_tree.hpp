#pragma once
// Events of the unbinned model from a ROOT tree: observables, selection, weight and extra
// weight expressions in the tree expression language, evaluated over whole columns. Each
// branch is read once; only entries the selection keeps (finite and non-zero value) are
// copied and checked.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "unbinned/event_store.hpp"

namespace kr::root {
class RootFile;
}

namespace kr::unbinned {

// The store and one column per extra weight expression, over the kept entries.
Result<std::pair<EventStore, std::vector<std::vector<double>>>> from_tree_with_extra_weights(
    const kr::root::RootFile& file, const std::string& tree_name, const std::vector<ObservableSpec>& observables,
    const std::optional<std::string>& selection, const std::optional<std::string>& weight,
    const std::vector<std::string>& extra_weights);

}  // namespace kr::unbinned
