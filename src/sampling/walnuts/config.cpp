/*
 * Checks a chain's options and builds the metric its warm-up begins with. Each validate stops at
 * its first failure, and the order carries meaning: the micro-step bound, for one, divides by a
 * target depth that has already been tested. AdaptiveWalnutsConfig::validate runs before a chain
 * does any work, while RuntimeWalnutsTuning::validate judges the numbers that warm-up produced.
 */
#include "sampling/walnuts/config.hpp"

#include <cmath>
#include <string>

namespace kr::sampling::walnuts {

using kr::sampling::hmc::Metric;

namespace {

// False for NaN and both infinities, so callers need no separate test for them.
bool finite_positive(double v) noexcept { return std::isfinite(v) && v > 0.0; }

Result<void> invalid(const char* text) { return fail(Error::validation(text)); }

}  // namespace

// Shifting the limit down rather than b up loses nothing, as 2^32 divides evenly by 2^a for a up
// to 32: a = 4 allows b up to 2^28, a = 32 only b up to 1. The test on a comes first because a
// shift by 64 or more is undefined.
bool micro_steps_within_limit(std::uint64_t b, std::uint64_t a) noexcept {
  if (a > 32) return false;
  return b <= (kMaxMicroStepsLimit >> a);
}

Result<void> WalnutsConfig::validate() const {
  if (max_treedepth == 0) return invalid("max_treedepth must be >= 1");
  if (min_micro_steps == 0) return invalid("min_micro_steps must be >= 1");
  if (!finite_positive(max_energy_error)) return invalid("max_energy_error must be finite and > 0");
  if (max_treedepth > kMaxTreeDepthLimit) return invalid("max_treedepth must be <= 32");
  if (!micro_steps_within_limit(min_micro_steps, max_step_halvings)) {
    return invalid("min_micro_steps * 2^max_step_halvings must be <= 2^32");
  }
  return {};
}

std::uint64_t micro_step_floor_bound(const AdaptiveWalnutsConfig& config) noexcept {
  const double ratio = std::floor(static_cast<double>(config.base.max_treedepth) / config.target_tree_depth);
  std::uint64_t by_depth = 0;
  // Negated so that NaN lands here together with negative ratios; neither may be cast to an
  // unsigned integer.
  if (!(ratio >= 0.0)) {
    by_depth = 0;
  } else if (ratio >= 18446744073709551615.0) {
    // As a double the literal rounds to 2^64, so the cast below only sees values that fit.
    by_depth = ~std::uint64_t{0};
  } else {
    by_depth = static_cast<std::uint64_t>(ratio);
  }
  // With the default options floor(10 / 4) = 2 beats min_micro_steps = 1, and the bound is 2.
  return by_depth > config.base.min_micro_steps ? by_depth : config.base.min_micro_steps;
}

Result<void> AdaptiveWalnutsConfig::validate() const {
  KR_TRY(base.validate());
  if (!(std::isfinite(target_accept) && target_accept > 0.0 && target_accept < 1.0)) {
    return invalid("target_accept must be finite and in (0, 1)");
  }
  if (!finite_positive(target_tree_depth)) return invalid("target_tree_depth must be finite and > 0");
  if (!(std::isfinite(stepsize_jitter) && stepsize_jitter >= 0.0 && stepsize_jitter <= 1.0)) {
    return invalid("stepsize_jitter must be finite and in [0, 1]");
  }
  // An optional counts as switched on once it holds a value, even 0; init_jitter counts only above
  // 0.
  const int on = (init_jitter > 0.0 ? 1 : 0) + (init_jitter_rel ? 1 : 0) + (init_overdispersed_rel ? 1 : 0);
  if (on >= 2) return invalid("init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive");
  // A tiny target_tree_depth passes its own check but saturates the bound, and is refused here.
  if (!micro_steps_within_limit(micro_step_floor_bound(*this), base.max_step_halvings)) {
    return invalid("max(min_micro_steps, floor(max_treedepth / target_tree_depth)) * 2^max_step_halvings must be <= 2^32");
  }
  return {};
}

Result<void> RuntimeWalnutsTuning::validate(std::uint64_t dim) const {
  if (!finite_positive(step_size)) return invalid("WALNUTS step_size must be finite and > 0");
  if (!metric.is_dense()) {
    const auto n = static_cast<std::uint64_t>(metric.inv_mass_diag.size());
    if (n != dim) {
      return fail(Error::validation("WALNUTS metric dimension mismatch: expected " + std::to_string(dim) + ", got " +
                                    std::to_string(n)));
    }
    for (const double d : metric.inv_mass_diag) {
      if (!finite_positive(d)) return invalid("WALNUTS diagonal inverse mass entries must be finite and > 0");
    }
  } else {
    if (metric.dim != dim) {
      return fail(Error::validation("WALNUTS metric dimension mismatch: expected " + std::to_string(dim) + ", got " +
                                    std::to_string(metric.dim)));
    }
    const auto stored = static_cast<std::uint64_t>(metric.inv_mass_chol.size());
    if (stored != dim * dim) {
      return fail(Error::validation("WALNUTS dense metric storage mismatch: expected " + std::to_string(dim * dim) +
                                    ", got " + std::to_string(stored)));
    }
    for (const double v : metric.inv_mass_chol) {
      if (!std::isfinite(v)) return invalid("WALNUTS dense metric entries must be finite");
    }
    for (std::uint64_t i = 0; i < dim; ++i) {
      // A stride of dim + 1 walks the diagonal of the square storage (0, 4, 8 for dim = 3),
      // whether it is laid out by rows or by columns.
      if (!finite_positive(metric.inv_mass_chol[i * (dim + 1)])) {
        return invalid("WALNUTS dense metric Cholesky diagonal must be finite and > 0");
      }
    }
  }
  if (min_micro_steps == 0) return invalid("WALNUTS min_micro_steps must be >= 1");
  return {};
}

Metric dense_identity_metric(std::uint64_t dim) { return Metric::dense_identity(static_cast<std::size_t>(dim)); }

Metric initial_metric(MetricType kind, std::uint64_t dim) {
  if (kind == MetricType::Diagonal) return Metric::unit_diagonal(static_cast<std::size_t>(dim));
  // Diagonal has returned already, so the size matters for Auto alone: 32 parameters get the dense
  // metric, 33 the diagonal one.
  if (kind == MetricType::Dense || dim <= 32) return dense_identity_metric(dim);
  return Metric::unit_diagonal(static_cast<std::size_t>(dim));
}

}  // namespace kr::sampling::walnuts
