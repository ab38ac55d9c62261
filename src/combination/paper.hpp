#pragma once
// The "numerical-paper" solver: the measurement-basis objective minimised from a warm start
// made of the analytic solution, with a guided profile interval.

#include <optional>
#include <utility>
#include <vector>

#include "combination/analytic.hpp"
#include "combination/fixed_variance.hpp"
#include "combination/objective.hpp"
#include "combination/profile.hpp"

namespace kr::combination {

// Start vectors of the paper fit (center) and of its interval ends.
struct PaperWarmStartGuide {
  std::vector<double> center;
  std::optional<GuidePoint> lower;
  std::optional<GuidePoint> upper;
};

// The guide of a specification in units of k (its mu entries divided by k).
PaperWarmStartGuide scaled_guide(const PaperWarmStartGuide& guide, double k);

// The warm start is attempted only below this many measurement-systematic pairs.
inline constexpr std::size_t kWarmStartLimit = 2048;

Result<std::vector<double>> init_params_from_profiled_state(const PaperMeasurementCombineObjective& objective,
                                                            const ProfiledGvmState& state, double mu);

std::optional<PaperWarmStartGuide> paper_warm_start_from_profiled_state(const PreparedSpec& prepared,
                                                                        const ProfiledGvmState& state, double mu);

std::optional<PaperWarmStartGuide> default_numerical_paper_warm_start(const PaperMeasurementCombineObjective& objective,
                                                                      double ci_level);

Result<NumericalGvmFit> numerical_paper_gvm_fit(const PaperMeasurementCombineObjective& objective,
                                                const optimize::Bounds& bounds,
                                                const std::optional<std::vector<double>>& start);

Result<std::pair<double, double>> profile_ci_mu_paper(const PaperMeasurementCombineObjective& objective,
                                                      const optimize::Bounds& bounds, const std::vector<double>& x_hat,
                                                      double f_hat, double q, const PaperWarmStartGuide* guide);

Result<MeasurementCombinationResult> numerical_paper_gvm_result_with_warm_start(PreparedSpec prepared,
                                                                                const PaperWarmStartGuide* guide,
                                                                                double ci_level);

}  // namespace kr::combination
