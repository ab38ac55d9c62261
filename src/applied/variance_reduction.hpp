#pragma once
// Variance reduction of two-arm experiments with pre-treatment covariates: CURE regresses
// the pooled, centred outcome on the pooled, centred covariates (no intercept) and moves
// each arm's mean by the coefficients times the arm's covariate gap; CUPED is its
// one-covariate case. Both refuse covariates not declared pre-treatment and carry the
// provenance of every covariate into their result.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kr::applied {

// When a covariate was measured relative to the treatment; only pre_treatment is accepted.
enum class CovariateTiming : std::uint8_t { PreTreatment = 0, Unknown = 1, PostTreatment = 2, Mixed = 3 };

// "pre_treatment", "unknown", "post_treatment" or "mixed".
std::string_view covariate_timing_keyword(CovariateTiming timing) noexcept;
// The timing of an exact (case-sensitive, untrimmed) keyword, or nothing.
std::optional<CovariateTiming> covariate_timing_from_keyword(std::string_view text) noexcept;

struct CovariateProvenance {
  std::string name;
  CovariateTiming timing = CovariateTiming::PreTreatment;
  std::optional<std::string> source_dataset;
  bool operator==(const CovariateProvenance&) const = default;
};

// One arm of a CURE adjustment: one covariate row per outcome.
struct MultiCovariateArmData {
  std::vector<double> outcomes;
  std::vector<std::vector<double>> covariates;
  std::vector<std::string> covariate_names;
  std::vector<CovariateProvenance> covariate_provenance;
  bool pre_treatment_only = false;
};

// One arm of a CUPED adjustment: one covariate value per outcome.
struct ArmData {
  std::vector<double> outcomes;
  std::vector<double> covariates;
  std::optional<std::string> covariate_name;
  std::optional<CovariateProvenance> covariate_provenance;
  bool pre_treatment_only = false;
};

enum class RegressionSolver : std::uint8_t { Svd, Ridge };
enum class AdjustmentMethod : std::uint8_t { Cuped, Cure };

std::string_view regression_solver_name(RegressionSolver s) noexcept;      // "svd", "ridge"
std::string_view adjustment_method_name(AdjustmentMethod m) noexcept;      // "cuped", "cure"

struct RegressionSolution {
  std::vector<double> theta;
  std::uint64_t regression_rank = 0;
  std::optional<double> condition_number;
  std::optional<double> ridge_lambda;  // present exactly on the ridge path
  RegressionSolver solver = RegressionSolver::Svd;
};

struct CureResult {
  std::optional<double> condition_number;
  std::optional<double> ridge_lambda;
  std::vector<double> theta;
  std::uint64_t regression_rank = 0;
  RegressionSolver solver = RegressionSolver::Svd;
  std::vector<std::string> selected_covariates;
  std::vector<CovariateProvenance> covariate_provenance;
  double mean_control = 0.0;
  double mean_variant = 0.0;
  double adjusted_mean_control = 0.0;
  double adjusted_mean_variant = 0.0;
  double effect = 0.0;
  double r_squared = 0.0;
  double variance_reduction_factor = 1.0;
  double original_variance = 0.0;
  double adjusted_variance = 0.0;
  double effective_sample_multiplier = 1.0;  // +inf when the factor is at most 1e-12
  std::uint64_t num_covariates = 0;
  bool provenance_validated = false;
  bool pre_treatment_only = true;
  AdjustmentMethod method = AdjustmentMethod::Cure;
};

// The CURE result of the one covariate (theta holds one value) with the coefficient as a
// number and the pooled outcome-covariate correlation.
struct CupedResult {
  CureResult cure;
  double theta = 0.0;
  double rho = 0.0;
};

// Sample statistics (sums in index order).
Result<double> mean(std::span<const double> values);
Result<double> sample_variance(std::span<const double> values, double mean);
Result<double> sample_covariance(std::span<const double> x, std::span<const double> y, double mx, double my);
Result<std::vector<double>> column_means(std::span<const std::vector<double>> rows, std::size_t p);

Result<void> validate_multi_covariate_arm(std::string_view label, const MultiCovariateArmData& arm);
Result<void> validate_single_covariate_arm(std::string_view label, const ArmData& arm);
Result<void> validate_covariate_provenance(std::string_view label, const CovariateProvenance& provenance);
Result<std::vector<std::string>> normalize_multi_covariate_names(std::span<const std::string> control,
                                                                 std::span<const std::string> variant,
                                                                 std::size_t p);
Result<std::vector<std::string>> normalize_single_covariate_names(const std::optional<std::string>& control,
                                                                  const std::optional<std::string>& variant);

// Least squares of y on the n x p matrix X (row-major, n > p >= 1) by SVD, falling back
// to ridge when X is rank-deficient, ill-conditioned or the SVD solution is not finite.
// The rows are first reduced to a p x p triangle on the pool (polling the cancel flag).
Result<RegressionSolution> solve_regression_with_guardrails(std::span<const double> x_row_major, std::size_t n,
                                                            std::size_t p, std::span<const double> y);

Result<CureResult> cure_adjust(const MultiCovariateArmData& control, const MultiCovariateArmData& variant);
Result<CupedResult> cuped_adjust(const ArmData& control, const ArmData& variant);

}  // namespace kr::applied
