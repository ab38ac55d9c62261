#pragma once
// The validity radius of the order-eps^2 expansion (2 eps^2 theta^T P theta < 1 for every
// uncertain systematic) and the analytic attempt built on it.

#include <optional>
#include <variant>
#include <vector>

#include "combination/analytic.hpp"
#include "combination/paper.hpp"
#include "combination/prepared.hpp"
#include "combination/records.hpp"

namespace kr::combination {

inline constexpr const char* kValidityRadiusMessage =
    "analytic perturbative path is outside the Eq. (29)/(60) validity radius";

inline constexpr const char* kSingularFixedCovarianceMessage =
    "the analytic-perturbative solver needs a positive definite fixed covariance (the statistical covariance "
    "plus the systematics with error_on_error 0); 'numerical', 'numerical-paper' and 'auto' take a singular one";

inline constexpr double kAnalyticDynamicRange = 1e24;
inline constexpr const char* kAnalyticDynamicRangeMessage =
    "the analytic-perturbative solver loses its accuracy when the systematics' variances exceed the fixed "
    "covariance's by more than 1e24 (trace bound); 'numerical', 'numerical-paper' and 'auto' take such a range";

// Why the analytic solver cannot take the prepared specification (one of the two messages
// above), or nullptr.
const char* analytic_refusal(const PreparedSpecShared& sh);

Error validity_error();
bool is_validity_error(const Error& e) noexcept;

PerturbativeValidityDiagnostics compute_perturbative_validity(const PreparedSpecShared& shared,
                                                              const std::vector<Vector>& thetas);
Result<void> ensure_perturbative_validity(const PreparedSpecShared& shared, const std::vector<Vector>& thetas);

// The validated evaluation: the raw profile at mu, then the validity check.
Result<ProfiledGvmState> analytic_profile_at_mu(const PreparedSpec& prepared, std::uint64_t refinements, double mu);

struct AnalyticAccepted {
  MeasurementCombinationResult result;
};
struct AnalyticOutsideValidity {
  std::optional<PaperWarmStartGuide> guide;
};
using AnalyticPerturbativeAttempt = std::variant<AnalyticAccepted, AnalyticOutsideValidity, Error>;

// With `require_converged` ("auto") the one-step answer is accepted only where a second
// refinement step changes the profile at the estimate and at both interval ends by no more
// than kRefinementTolerance (absolute, on the scale of the objective); otherwise the attempt
// reports itself outside validity so that the numerical solver takes over.
inline constexpr double kRefinementTolerance = 1e-6;
AnalyticPerturbativeAttempt analytic_perturbative_attempt(PreparedSpec prepared, double ci_level,
                                                          bool require_converged = false);
Result<MeasurementCombinationResult> analytic_perturbative_gvm_result(PreparedSpec prepared, double ci_level);

}  // namespace kr::combination
