#pragma once
// Start points shared by the chain drivers: the chain's minus log posterior as a model of
// its own (for the start checks and the fits, priors included), the repair of mapped
// coordinates that fall off the unconstrained line, the random start and the
// maximum-likelihood start point.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/model.hpp"
#include "core/try.hpp"
#include "platform/chacha_rng.hpp"
#include "sampling/posterior/posterior.hpp"

namespace kr::inference::mle {
struct MaximumLikelihoodEstimator;
}

namespace kr::sampling::posterior {

// The fit settings of the chain starts: 1000 iterations, tol 1e-6, m 0, hard bounds.
kr::inference::mle::MaximumLikelihoodEstimator start_fit_estimator();

// Minus the log posterior on the parameter scale (the model's nll plus the prior terms).
struct PosteriorNll {
  // A sampler's start: a run that ends on a slope is only a start, and costs no Hessian.
  static constexpr bool may_separate = false;
  const Posterior& posterior;

  std::vector<double> parameter_init() const { return posterior.model().parameter_init(); }
  std::vector<std::string> parameter_names() const { return posterior.model().parameter_names(); }
  kr::core::Bounds parameter_bounds() const { return posterior.model().parameter_bounds(); }
  std::uint64_t dim() const { return posterior.model().dim(); }
  Result<double> nll(std::span<const double> x) const {
    auto lp = posterior.logpdf(x);
    KR_TRY(lp);
    return -*lp;
  }
  Result<std::vector<double>> grad_nll(std::span<const double> x) const {
    auto g = posterior.grad(x);
    KR_TRY(g);
    for (double& v : *g) v = -v;
    return std::move(*g);
  }
};

// Non-finite coordinates of a mapped start: NaN -> 0, -inf -> -20, +inf -> 20.
void repair_start(std::vector<double>& z);

// theta mapped to the unconstrained scale and repaired; the map's error unchanged, except a
// theta with a value that is not finite, which is unusable_start_error().
Result<std::vector<double>> mapped_start(const Posterior& posterior, std::span<const double> theta);

// The minus log posterior at theta, +inf when it or its gradient is not finite.
double start_potential(const PosteriorNll& model, std::span<const double> theta);

// A chain cannot leave a start whose gradient is not finite (each trajectory's first step
// inherits it, so every transition diverges and the draws repeat the start), nor, under
// MAMS, a start off the density. The chain drivers refuse such a start with this error.
Error unusable_start_error();
bool all_finite(std::span<const double> v) noexcept;

// A start drawn uniformly in [-2, 2) on the unconstrained scale (one word per coordinate,
// in order). A draw whose potential or gradient is not finite, or whose potential lies
// absurdly far above the one at the model's initial values (more than 1e6, or 1e3 times
// its size, higher), is drawn again, 100 draws in all. Should every finite draw be absurd,
// the lowest of them is taken (the chain walks down from there: an energy drop is no
// divergence). None when no draw is finite. A cancel request ends the draws (the caller
// reports it).
std::optional<std::vector<double>> screened_random_draw(const Posterior& posterior, kr::platform::ChaCha12Rng& rng);

// The screened random draw; else the model's start values mapped and repaired.
Result<std::vector<double>> random_start(const Posterior& posterior, kr::platform::ChaCha12Rng& rng);

// The jitter options of a maximum-likelihood start; at most one is switched on (the
// caller checks): init_jitter when > 0, a relative one when present and > 0.
struct StartJitter {
  double init_jitter = 0.0;
  std::optional<double> init_jitter_rel;
  std::optional<double> init_overdispersed_rel;
};

// z0 moved by one normal variate per coordinate (in order): the over-dispersed relative
// rule (cap 20), else the relative rule (cap 5), else the absolute init_jitter, else z0
// unchanged and nothing drawn. The relative sd of coordinate i is c * width_i / max(|dz/dtheta
// slope|, 1e-12) for a bounded parameter (width hi - lo, or max(|theta0_i|, 1) with one
// bound), c * (|z0_i| + 1) otherwise, clamped to [1e-6, cap].
// A moved point without a finite log density and gradient is drawn again, 100 draws in all;
// then the Validation error names the option and its value.
Result<std::vector<double>> jitter_start(const StartJitter& jitter, std::span<const double> theta0,
                                         std::vector<double> z0, const Posterior& posterior,
                                         kr::platform::ChaCha12Rng& rng);

// The parameter-scale point of the maximum-likelihood start: the minimum of the minus log
// posterior from the model's start values (1000 iterations, tol 1e-6) when the fit
// converged, else the start values.
std::vector<double> mle_start_point(const Posterior& posterior);

}  // namespace kr::sampling::posterior
