#pragma once
// Two-stage least squares with first-stage diagnostics.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kr::econometrics {

struct FirstStageDiagnostics {
  double f_stat = 0.0;  // NaN when it cannot be formed
  double r_squared = 0.0;
  double partial_r_squared = 0.0;
  bool passes_stock_yogo_10 = false;
};

struct Iv2slsResult {
  std::vector<double> coefficients;  // exogenous columns first, then endogenous
  std::vector<std::string> names;
  std::vector<double> se;
  std::optional<std::vector<double>> se_cluster;
  std::uint64_t n_obs = 0;
  std::uint64_t n_instruments = 0;
  std::vector<FirstStageDiagnostics> first_stage;
};

// Matrices are flat and row by row with their column counts. No intercept is added, and
// values are not checked for finiteness. A `cluster_ids` list must hold one id per row; a
// list of names is empty (the names exog_j and endog_j) or holds one name per column.
Result<Iv2slsResult> iv_2sls(std::span<const double> y, std::span<const double> x_exog, std::uint64_t k_exog,
                             std::span<const double> x_endog, std::uint64_t k_endog, std::span<const double> z,
                             std::uint64_t m, const std::vector<std::string>& exog_names,
                             const std::vector<std::string>& endog_names,
                             const std::optional<std::vector<std::uint64_t>>& cluster_ids);

}  // namespace kr::econometrics
