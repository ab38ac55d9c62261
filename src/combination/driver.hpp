#pragma once
// The one entry point of a combination: validation, preparation, the closed form when no
// systematic has an uncertain size, otherwise the chosen solver.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "combination/prepared.hpp"
#include "combination/records.hpp"

namespace kr::combination {

enum class MeasurementCombineSolver : std::uint8_t {
  Numerical = 0,
  NumericalPaper = 1,
  AnalyticPerturbative = 2,
  Auto = 3,
};

// "numerical", "numerical-paper", "analytic-perturbative", "auto".
std::string_view solver_name(MeasurementCombineSolver solver) noexcept;
std::optional<MeasurementCombineSolver> parse_solver(std::string_view name) noexcept;

// (requested, effective) of the "auto" road after it used `effective`.
std::pair<std::string_view, std::string_view> maybe_solver_dispatch(MeasurementCombineSolver effective) noexcept;

Result<MeasurementCombinationResult> combine_measurements_with_solver(const MeasurementCombinationSpec& spec,
                                                                      MeasurementCombineSolver solver,
                                                                      double ci_level);

// The "numerical" solver: the eigenbasis objective, its fit and profile interval.
Result<MeasurementCombinationResult> numerical_gvm_result(PreparedSpec prepared, double ci_level);

}  // namespace kr::combination
