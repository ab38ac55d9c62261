#pragma once
// Convergence statistics of one scalar quantity drawn by several chains, computed as ArviZ
// computes them (Vehtari et al. 2021): chains split in halves (the middle draw of an odd
// length dropped), normal scores of the pooled ranks with Blom's offset, split R-hat, and
// the effective sample size from FFT autocovariances truncated by Geyer's initial positive
// sequence over pairs of lags from lag 0, made monotone, with the antithetic correction.
// Nothing fails: a statistic that cannot be formed is NaN.

#include <span>
#include <vector>

namespace kr::sampling::diagnostics {

using ChainViews = std::span<const std::span<const double>>;
using Rows = std::vector<std::vector<double>>;

// The halves of every chain: the first floor(L/2) draws and the last floor(L/2), every chain
// cut first to the shortest length L.
Rows split_chains(ChainViews chains);
Rows split_chains(const Rows& chains);

// Every draw replaced by Phi^-1((r - 3/8) / (S + 1/4)), r its average 1-based rank among all
// S pooled draws (ties share the average). NaN draws stay NaN and are left out of the ranks.
Rows rank_normalize(const Rows& rows);

// R-hat of the rows as given: sqrt((B/W + n - 1) / n) with B n times the variance of the row
// means and W the mean row variance; NaN with fewer than two rows of 2 draws or any NaN.
double rhat_of_rows(const Rows& rows);

// Effective sample size of the rows as given (autocovariances by FFT); the number of draws for
// rows whose values span less than 1e-15, NaN with any NaN or fewer than 2 draws a row.
double ess_of_rows(const Rows& rows);

// Split R-hat of the draws as given (NaN with fewer than 2 chains or 4 draws).
double r_hat(ChainViews chains);
double r_hat(const Rows& chains);

// Rank R-hat: the larger of the split R-hat of the normal scores and of the scores of the
// split draws folded about their median (NaN with fewer than 2 chains or 4 draws).
double r_hat_rank(const Rows& chains);

// The rank R-hat above and the bulk ESS below, from one set of normal scores.
struct RankStatistics {
  double r_hat;
  double ess_bulk;
};
RankStatistics rank_statistics(const Rows& chains);

// The three per-parameter diagnostics of a run (rank_statistics and ess_tail) from one
// sort of the draws; NaN as those give them.
struct ParameterStatistics {
  double r_hat;
  double ess_bulk;
  double ess_tail;
};
ParameterStatistics parameter_statistics(const Rows& chains);

// ESS of the split draws as given (ArviZ's "mean" ESS; NaN below 4 draws a chain).
double ess_bulk(ChainViews chains);
double ess_bulk(const Rows& chains);

// Bulk ESS: ESS of the normal scores of the split draws.
double ess_bulk_rank(const Rows& chains);

// Tail ESS: the smaller ESS of the split indicators x <= q05 and x <= q95 (type-7 quantiles of
// the pooled draws, x_k + g (x_k+1 - x_k), as numpy's quantile gives them). Where a quantile
// falls on a draw that repeats (a rejected transition keeps its draw), it is that draw's value
// exactly and every copy counts as <= it. ArviZ forms the same quantile as (1 - g) x_k + g x_k+1
// (scipy's mquantiles), which can land one ulp below the repeated value and leave all its copies
// out of the indicator: its tail ESS then differs (by 17 % on 4 chains of 100 draws with eight
// copies at q95). The indicator at the exact quantile is the definition; the rounding is not.
double ess_tail(const Rows& chains);

// Monte Carlo standard errors of the mean and of the standard deviation.
double mcse_mean(const Rows& chains);
double mcse_sd(const Rows& chains);

// Ascending order with NaN after every number: a strict weak order for sorting draws.
bool nan_last_less(double a, double b) noexcept;

// A NaN operand is ignored; NaN only when both are NaN.
double nan_ignoring_max(double a, double b) noexcept;
double nan_ignoring_min(double a, double b) noexcept;

}  // namespace kr::sampling::diagnostics
