#pragma once
// The two one-channel workspaces built from per-bin lists: a signal scaled by "mu" over a
// background with a correlated (histosys) or an uncorrelated (shapesys) uncertainty.

#include <expected>
#include <string>
#include <vector>

#include "translate/pyhf/workspace.hpp"

namespace kr::translate::pyhf {

// The workspace, or the text of the first failed input check: "signal must not be empty",
// a length check in the form "<list> length (<m>) != signal length (<n>)",
// or "<list>[<i>] must be finite and non-negative, got <value>".
std::expected<Workspace, std::string> correlated_background(const std::vector<double>& signal,
                                                            const std::vector<double>& bkg,
                                                            const std::vector<double>& bkg_up,
                                                            const std::vector<double>& bkg_down);

std::expected<Workspace, std::string> uncorrelated_background(const std::vector<double>& signal,
                                                              const std::vector<double>& bkg,
                                                              const std::vector<double>& bkg_uncertainty);

}  // namespace kr::translate::pyhf
