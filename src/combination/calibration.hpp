#pragma once
// Toy calibration of a combination: pseudo-experiments drawn around the fitted mu from the
// fixed covariance plus every uncertain-size systematic at its bias-corrected variance
// scale, refitted with the reference's solver; and the study of that calibration over
// several seeds against one reference fit.
//
// Toy k of seed s draws from the ChaCha12 stream (key of s, stream k), so distinct
// (seed, toy) pairs never share a stream and a toy depends on its seed and index only.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "combination/driver.hpp"
#include "combination/paper.hpp"
#include "combination/prepared.hpp"
#include "combination/records.hpp"
#include "platform/chacha_rng.hpp"

namespace kr::combination {

inline constexpr const char* kToyMethodNumerical = "measurement_side_gvm_unbiased_sigma2_star_normalized_spec";
inline constexpr const char* kToyMethodOriginalTheta =
    "measurement_side_gvm_unbiased_sigma2_star_normalized_spec_original_theta";

struct MeasurementCalibrationToyResult {
  double q = 0.0;
  double q_star = 0.0;
  double sigma = 0.0;
  double sigma_star = 0.0;
};

struct MeasurementToyGenerationContext {
  std::shared_ptr<const PreparedSpecShared> shared;
  Vector toy_mean;
  Matrix fixed_factor;
  std::vector<Matrix> systematic_factors;
  std::vector<double> sigma2_unbiased;  // the variance scale of each factor's systematic
  std::optional<PaperWarmStartGuide> warm_start;
};

// L with L L^T = M after negative eigenvalues of the symmetric M are set to 0.
Matrix covariance_sampling_factor(const Matrix& m);
// L z, z one standard normal per column of L, drawn in order.
Vector sample_mvn_zero_with_factor(kr::platform::ChaCha12Rng& rng, const Matrix& factor);

// The toy's (q, q*, sigma, sigma*) from a full result, or the Computation error of a
// missing q* or sigma*.
Result<MeasurementCalibrationToyResult> calibration_toy_result_from_full_result(const MeasurementCombinationResult& r);

// The measured values of toy k of `seed`.
Vector draw_calibration_toy(const MeasurementToyGenerationContext& context, std::uint64_t seed, std::uint64_t k);

Result<MeasurementCalibrationToyResult> run_measurement_calibration_toy(const MeasurementToyGenerationContext& context,
                                                                        MeasurementCombineSolver solver,
                                                                        std::uint64_t seed, std::uint64_t k,
                                                                        double ci_level);

// The generating fit's context of a combination input (its preparation, fit and sampling factors).
Result<MeasurementToyGenerationContext> calibration_toy_context(const MeasurementCombinationSpec& spec,
                                                                MeasurementCombineSolver solver);

// The summary of toys folded one at a time in toy order: sums for the means, Welford's
// update for the standard deviations, so that no toy needs to be kept.
struct ToyFold {
  std::uint64_t n = 0;
  std::uint64_t wider = 0;  // toys with sigma* >= sigma
  double sum_q = 0.0, sum_q_star = 0.0, sum_sigma = 0.0, sum_sigma_star = 0.0;
  double run_q = 0.0, m2_q = 0.0, run_q_star = 0.0, m2_q_star = 0.0;

  void add(const MeasurementCalibrationToyResult& toy) noexcept;
  MeasurementCombinationCalibrationSummary summary(std::uint64_t df, MeasurementCombineSolver solver) const;
};

MeasurementCombinationCalibrationSummary summarize_calibration_toys(
    const std::vector<MeasurementCalibrationToyResult>& toys, std::uint64_t df, MeasurementCombineSolver solver);

// The reference fit runs on the pool next to the toys; a study draws the toys of all its
// seeds in one batch from one generating fit.
Result<MeasurementCombinationCalibrationReport> calibrate_measurements_toys_with_solver(
    const MeasurementCombinationSpec& spec, MeasurementCombineSolver solver, std::uint64_t n_toys, std::uint64_t seed,
    double ci_level);

Result<MeasurementCombinationCalibrationStudyReport> calibrate_measurements_toys_study_with_solver(
    const MeasurementCombinationSpec& spec, MeasurementCombineSolver solver, std::uint64_t n_toys,
    const std::vector<std::uint64_t>& seeds, double ci_level);

}  // namespace kr::combination
