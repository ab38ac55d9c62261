#pragma once
// The pathfinder start of the Hamiltonian chains: one maximum-likelihood (MAP under the
// priors) fit of the chain's posterior gives the unconstrained start point and a metric
// that approximates the posterior covariance on the unconstrained scale. Draws nothing;
// every chain of a run gets the same answer, so a run computes it once.
//
// The fit's covariance C lives on the parameter scale; the chain moves on z with
// theta = forward(z), so the covariance of z near the mode is D^-1 C D^-1 with
// D = diag(d theta / d z) at the mode. Where a slope is not finite or below 1e-12 in
// magnitude the parameter-scale value is kept. Where, for a bounded parameter, it would map
// the fit's uncertainty to a standard deviation beyond 20 on z (a best fit pressed against
// its bound) the fit says nothing about z: that coordinate gets the default unit variance,
// uncorrelated. An unbounded parameter (slope 1) keeps its variance, however wide.
//
// Dense path (kind Dense, or Auto with dim <= 32, and a full covariance): A = w C_z +
// (1 - w) 0.001 I with w = dim / (dim + 5), factorised; a failed factorisation falls back
// to the diagonal path: (se_i / D_i)^2 where finite and > 1e-10, else 1.0.

#include <cstdint>
#include <span>
#include <vector>

#include "core/fit_result.hpp"

#include "core/error.hpp"
#include "sampling/adapt/windowed.hpp"
#include "sampling/hmc/metric.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::sampling::pathfinder {

// The warm-up of a NUTS chain that starts from the fit (its point and metric). The chain
// begins in the bulk on a metric that already fits, so its warm-up transitions need not
// explore as far as its kept draws: their trees are limited to depth kWarmupTreeDepth (at
// most 7 leapfrog steps; the kept draws use the chain's own limit), which halves the warm-up
// gradients on logistic, HistFactory and hierarchical posteriors (bench/pathfinder.py). The
// positions of such shallow transitions follow each other closely, so a window's estimate
// is drawn toward the fit's metric, which counts as kWarmupAnchorWeight positions: without
// it the 25-position windows of a 100-parameter logistic model lose a fifth of the kept
// draws' ESS per gradient. With 25 the kept draws' ESS per gradient stays within the
// seed-to-seed spread of the random start (means of five seeds: from -7 % on HistFactory
// at n_warmup 500, where the last 200-position window is held a little toward a Laplace
// metric that fits less well, to +21 % on eight schools at 150); 10 trades the HistFactory
// loss for one on the logistic model at 500.
inline constexpr std::uint64_t kWarmupTreeDepth = 3;
inline constexpr double kWarmupAnchorWeight = 25.0;

struct PathfinderStart {
  std::vector<double> z;  // unconstrained start, every coordinate finite
  kr::sampling::hmc::Metric metric;
  // Gradient evaluations of the fit, its Hessian included (for the warm-up accounting
  // of benchmarks).
  std::uint64_t n_grad_evals = 0;
};

// The metric of a fit whose best point maps to z with slopes d theta / d z (one per
// coordinate; unusable ones already replaced by 1, those without a local picture by 0).
kr::sampling::hmc::Metric metric_from_fit(const kr::FitResult& fit, std::span<const double> slope, std::size_t dim,
                                          kr::sampling::adapt::MetricKind kind);

// The fit's error, or the Validation error of mapping a best fit that is not finite.
Result<PathfinderStart> pathfinder_init(const kr::sampling::posterior::Posterior& posterior,
                                        kr::sampling::adapt::MetricKind kind);

}  // namespace kr::sampling::pathfinder
