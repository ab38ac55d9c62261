#pragma once
// A simplified likelihood as a pyhf workspace: per channel a "total_background" sample
// with one histosys per uncertainty component (shared by name across channels) and, with
// a signal, a "signal" sample scaled by the parameter of interest.

#include <string_view>

#include "core/error.hpp"
#include "translate/pyhf/workspace.hpp"
#include "translate/simplified/schema.hpp"

namespace kr::translate::simplified {

inline constexpr std::string_view kMeasurementName = "SimplifiedLikelihood";
inline constexpr std::string_view kSignalSample = "signal";
inline constexpr std::string_view kBackgroundSample = "total_background";

// Validates the document (and factorises a covariance model) first; their errors pass unchanged.
Result<pyhf::Workspace> simplified_to_workspace(const SimplifiedLikelihoodWorkspace& doc);

}  // namespace kr::translate::simplified
