#pragma once
// Simulation of one clinical trial: a virtual population whose PK parameters scatter
// log-normally around typical values, one dosing regimen for everybody, closed-form
// concentrations at fixed times with residual error, and each subject's exposure summary.
// A pure function of its configuration (seed included).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "models/pk/dosing.hpp"

namespace kr::pharma {

// Parameter orders: (cl, v, ka), (cl, v1, v2, q), (cl, v1, v2, q, ka).
enum class PkModelType : std::uint8_t { OneCompartmentOral = 0, TwoCompartmentIv = 1, TwoCompartmentOral = 2 };

std::string_view pk_model_type_name(PkModelType t);
std::size_t pk_model_type_params(PkModelType t);

enum class TrialErrorKind : std::uint8_t { Additive = 0, Proportional = 1, Combined = 2 };

// `proportional_share` (Combined only) is the share w of sigma that acts proportionally.
struct TrialErrorModel {
  TrialErrorKind kind = TrialErrorKind::Proportional;
  double proportional_share = 0.0;
};

struct TrialConfig {
  std::uint64_t n_subjects = 0;
  PkModelType pk_model = PkModelType::OneCompartmentOral;
  std::vector<double> theta;
  std::vector<double> omega;  // standard deviations of the log-scale random effects
  // Packed lower triangle (row by row, diagonal included) of the random-effect correlation.
  std::optional<std::vector<double>> omega_correlation;
  double sigma = 0.0;
  TrialErrorModel error_model;
  std::vector<kr::models::pk::DosingEvent> dosing;
  std::vector<double> obs_times;
  std::uint64_t seed = 0;
};

struct TrialResult {
  std::vector<std::vector<double>> concentrations;
  std::vector<std::vector<double>> individual_params;
  std::vector<double> auc;
  std::vector<double> cmax;
  std::vector<double> tmax;
  std::vector<double> ctrough;
};

// Offset of the residual stream's seed from the population's (the addition wraps).
inline constexpr std::uint64_t kResidualSeedOffset = 0x5A5A5A5AULL;

// Checks, in order: theta's and omega's lengths, obs_times (non-empty), theta (> 0), omega and
// sigma (>= 0), obs_times (finite), n_subjects, dosing, the memory
// of the result (check_trial_memory), the regimen. Polls the cancel flag every 4096 subjects.
Result<TrialResult> simulate_trial(const TrialConfig& config);

// Whether the result of n_subjects subjects (n_times concentrations, n_params parameters and
// four summaries each, plus `extra_bytes_per_value` per value for a copy the caller makes)
// fits in the memory available, before anything is drawn: "n_subjects = n with m observation
// times needs about b bytes, more than the a bytes of memory available".
Result<void> check_trial_memory(std::uint64_t n_subjects, std::size_t n_times, std::size_t n_params,
                                std::uint64_t extra_bytes_per_value);

// theta exp(omega eta) stays a positive double for every plausible eta (|eta| up to 8.5
// standard deviations): "<sd_name>[j] = s spreads theta[j] = t beyond the range of a double:
// theta exp(omega eta) leaves it for |eta| <= 8.5". theta is positive and finite, sds >= 0.
Result<void> check_parameter_spread(std::span<const double> theta, std::span<const double> sds,
                                    std::string_view sd_name);

// n parameter vectors from the stream seeded with `seed`, p normals per subject in subject
// order. With a correlation, its length must be m(m+1)/2 with m = omega.size() >= theta.size(),
// else a Validation error.
Result<std::vector<std::vector<double>>> generate_virtual_population(const TrialConfig& config, std::uint64_t n,
                                                                     std::uint64_t seed);

}  // namespace kr::pharma
