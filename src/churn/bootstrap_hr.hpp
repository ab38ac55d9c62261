#pragma once
// Bootstrap intervals of the churn risk model's hazard ratios: one refit per resample (resample
// b draws from the ChaCha12 stream b of the key of `seed`, so that distinct seeds share no
// resample) and, for BCa, one per left-out row, all on the worker pool and collected in task
// order, so that the result depends on the seed only.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kr::churn {

enum class HrCiMethod : std::uint8_t { Percentile, Bca };

// "percentile" or "bca".
const char* hr_ci_method_text(HrCiMethod method) noexcept;

struct BootstrapHrCoefficientDiagnostics {
  HrCiMethod requested_method = HrCiMethod::Percentile;
  HrCiMethod effective_method = HrCiMethod::Percentile;
  std::optional<double> z0;
  std::optional<double> acceleration;
  double alpha_low = 0.0;
  double alpha_high = 0.0;
  std::optional<double> alpha_low_adj;
  std::optional<double> alpha_high_adj;
  std::uint64_t n_bootstrap = 0;
  std::uint64_t n_jackknife = 0;
  std::optional<std::string> fallback_reason;
};

struct BootstrapHrResult {
  std::vector<std::string> names;
  std::vector<double> hr_point;
  std::vector<double> hr_ci_lower;
  std::vector<double> hr_ci_upper;
  std::uint64_t n_bootstrap = 0;
  std::uint64_t n_jackknife_requested = 0;
  std::uint64_t n_jackknife_attempted = 0;
  std::uint64_t n_converged = 0;
  // Coefficients whose interval is NaN: more resamples failed than lie beyond an end.
  std::uint64_t n_unbounded = 0;
  double elapsed_s = 0.0;
  HrCiMethod ci_method_requested = HrCiMethod::Percentile;
  std::vector<HrCiMethod> ci_method_effective;
  std::vector<BootstrapHrCoefficientDiagnostics> ci_diagnostics;
  // The hazard ratios of every resample refit, in replicate order (empty for a failed refit).
  std::vector<std::vector<double>> replicates;
};

// The seed of the jackknife's row choice is the run's seed XOR this constant.
inline constexpr std::uint64_t kJackknifeSeedMask = 0xa5a55a5ad3c1beefULL;

Result<BootstrapHrResult> bootstrap_hazard_ratios_with_method(
    std::span<const double> times, const std::vector<bool>& events, const std::vector<std::vector<double>>& covariates,
    std::span<const std::string> names, std::uint64_t n_bootstrap, std::uint64_t seed, double conf_level,
    HrCiMethod ci_method, std::uint64_t n_jackknife);

// The most failed resamples (refits without a finite positive hazard ratio) that a percentile
// interval of `total` resamples absorbs: floor((total - 1) * alpha_low), the resamples beyond
// its lower end. One more and a failed resample could be the end itself.
std::size_t max_failed_resamples(std::size_t total, double alpha_low);

// k distinct row indices of [0, n), ascending: all rows when k >= n, otherwise drawn from
// the stream seeded with seed XOR kJackknifeSeedMask.
std::vector<std::uint64_t> select_jackknife_indices(std::uint64_t n, std::uint64_t k, std::uint64_t seed);

}  // namespace kr::churn
