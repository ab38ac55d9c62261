#pragma once
// The gamma-variance fit and its profile interval of mu on the objective with the nuisance
// vectors profiled in closed form (ProfiledPaperObjective): the minimum over (mu,
// log-variances) of the fits in the eigenbasis and in the measurement basis, found in 1 + S
// dimensions instead of 1 + sum (r_k + 1) or 1 + S (n + 1).

#include <optional>
#include <string>
#include <vector>

#include "combination/fixed_variance.hpp"
#include "combination/prepared.hpp"
#include "combination/records.hpp"

namespace kr::combination {

// The result of the fit from `start` (mu and one log-variance per uncertain systematic;
// the fixed-variance mu and the agreement log-variances when absent), named with the two
// method texts. None when the closed form does not apply (ProfiledPaperObjective::applies)
// or when the minimising nuisance parameters leave the box (|theta| <= kThetaBound) that
// the full fits keep them in; the caller then runs the full fit.
// The fit alone (mu, the variance scales and the nuisance vectors), none on the same grounds.
std::optional<Result<NumericalGvmFit>> closed_form_profiled_fit(const PreparedSpec& prepared,
                                                               const std::optional<std::vector<double>>& start);

std::optional<Result<MeasurementCombinationResult>> closed_form_profiled_result(
    const PreparedSpec& prepared, const std::optional<std::vector<double>>& start, double ci_level,
    std::string gof_method, std::string optimizer_method);

}  // namespace kr::combination
