#pragma once
// Convergence statistics of one scalar quantity drawn by several chains: normal scores of
// the pooled ranks, split R-hat, and the effective sample size from split chains with
// variogram autocorrelations truncated over pairs of lags. Nothing fails: a statistic that
// cannot be formed is NaN (R-hat) or 0.0 (effective sample size).

#include <span>
#include <vector>

namespace kr::sampling::diagnostics {

using ChainViews = std::span<const std::span<const double>>;

// Every draw replaced by the standard normal quantile of ((average 1-based rank) - 1/2) / S
// among all S pooled draws, clamped to [1e-12, 1 - 1e-12]; ties share their average rank.
std::vector<std::vector<double>> rank_normalize(const std::vector<std::vector<double>>& chains);

// Split R-hat: each chain cut into halves (the second the longer for an odd length), all
// halves cut to the shortest; NaN with no chains, a chain of fewer than 4 draws, or a
// within-half variance below 1e-30.
double r_hat(ChainViews chains);
double r_hat(const std::vector<std::vector<double>>& chains);

// Effective sample size of the split halves: m n / tau, floored at 1; 0.0 with no chains,
// halves shorter than 4 draws, or a pooled variance that is not finite or below 1e-30.
double ess_bulk(ChainViews chains);
double ess_bulk(const std::vector<std::vector<double>>& chains);

// Ascending order with NaN after every number: a strict weak order for sorting draws.
bool nan_last_less(double a, double b) noexcept;

// A NaN operand is ignored; NaN only when both are NaN.
double nan_ignoring_max(double a, double b) noexcept;
double nan_ignoring_min(double a, double b) noexcept;

}  // namespace kr::sampling::diagnostics
