/*
 * Builds the point at which a chain begins: a screened random draw, parameter values mapped to the
 * unconstrained scale, or a fitted point moved by normal noise. Random and jittered candidates
 * share one test: each is mapped back to the parameter scale and given to a potential function,
 * whose infinite result means draw again. Mapped starts are repaired but not evaluated here. The
 * generator belongs to the caller and advances with each redraw.
 */
#include "sampling/posterior/chain_start.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "inference/mle/estimator.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"
#include "platform/variates.hpp"

namespace kr::sampling::posterior {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Shared by the random draws and the jitter moves, and quoted in the jitter error text.
constexpr int kRandomTries = 100;

}  // namespace

// Finite values pass untouched, even beyond 20: 35 stays 35, while +inf becomes 20.
void repair_start(std::vector<double>& z) {
  for (double& v : z) {
    if (std::isnan(v)) {
      v = 0.0;
    } else if (v == -kInf) {
      v = -20.0;
    } else if (v == kInf) {
      v = 20.0;
    }
  }
}

Error unusable_start_error() {
  return Error::validation(
      "the log density or its gradient is not finite at the chain's start; check the data and the priors");
}

bool all_finite(std::span<const double> v) noexcept {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

Result<std::vector<double>> mapped_start(const Posterior& posterior, std::span<const double> theta) {
  // A fit or a start value that is not a number (the mean of data that overflow) is a start
  // no chain can leave.
  if (theta.size() == posterior.model().dim() && !all_finite(theta)) return fail(unusable_start_error());
  auto z = posterior.to_unconstrained(theta);
  KR_TRY(z);
  // A finite theta can still map to an infinite coordinate, as a value exactly on its bound may.
  repair_start(*z);
  return std::move(*z);
}

// The gradient is taken only once the value is finite. Errors of either call also become +inf, so
// callers need just one comparison.
double start_potential(const PosteriorNll& model, std::span<const double> theta) {
  auto v = model.nll(theta);
  if (!v || !std::isfinite(*v)) return kInf;
  auto g = model.grad_nll(theta);
  if (!g || !all_finite(*g)) return kInf;
  return *v;
}

std::optional<std::vector<double>> screened_random_draw(const Posterior& posterior, kr::platform::ChaCha12Rng& rng) {
  constexpr double kAbsurdGap = 1e6;
  constexpr double kAbsurdRatio = 1e3;
  const PosteriorNll model{posterior};
  const auto dim = static_cast<std::size_t>(model.dim());
  const double reference = start_potential(model, model.parameter_init());
  // A reference of 200 gives 200 + 1e6, one of 5000 gives 5000 + 5e6. Without a finite reference
  // the ceiling is infinite and the first finite draw is accepted.
  const double ceiling =
      std::isfinite(reference) ? reference + std::fmax(kAbsurdGap, kAbsurdRatio * std::fabs(reference)) : kInf;
  std::vector<double> z(dim);
  std::optional<std::vector<double>> best;
  double best_potential = kInf;
  for (int attempt = 0; attempt < kRandomTries; ++attempt) {
    // Each draw is a pass over every coordinate (seconds in all at millions of them).
    if (kr::platform::cancel::cancelled()) return best;
    for (double& v : z) v = rng.uniform01() * 4.0 - 2.0;
    auto theta = posterior.to_constrained(z);
    if (!theta) continue;
    const double u = start_potential(model, *theta);
    if (!(u < kInf)) continue;
    if (u <= ceiling) return z;
    if (u < best_potential) {
      best_potential = u;
      best = z;
    }
  }
  return best;
}

Result<std::vector<double>> random_start(const Posterior& posterior, kr::platform::ChaCha12Rng& rng) {
  auto z = screened_random_draw(posterior, rng);
  // Tested before z is used: a cancelled search returns its best draw so far or none, and neither
  // may pass for a finished one.
  if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
  if (z) return std::move(*z);
  return mapped_start(posterior, posterior.model().parameter_init());
}

Result<std::vector<double>> jitter_start(const StartJitter& jitter, std::span<const double> theta0,
                                         std::vector<double> z0, const Posterior& posterior,
                                         kr::platform::ChaCha12Rng& rng) {
  double factor = 0.0;
  double ceiling = 0.0;
  const char* option = "init_jitter";
  if (jitter.init_overdispersed_rel && *jitter.init_overdispersed_rel > 0.0) {
    factor = *jitter.init_overdispersed_rel;
    ceiling = 20.0;
    option = "init_overdispersed_rel";
  } else if (jitter.init_jitter_rel && *jitter.init_jitter_rel > 0.0) {
    factor = *jitter.init_jitter_rel;
    ceiling = 5.0;
    option = "init_jitter_rel";
  } else if (!(jitter.init_jitter > 0.0)) {
    // The negated test also sends a NaN jitter here, before the generator is touched.
    return z0;
  }
  // The standard deviation of each coordinate's move.
  std::vector<double> sd(z0.size(), jitter.init_jitter);
  if (factor > 0.0) {
    const kr::core::Bounds bounds = posterior.model().parameter_bounds();
    const std::vector<double> deriv = posterior.transform().jacobian_diag(z0);
    for (std::size_t i = 0; i < z0.size(); ++i) {
      const double lo = i < bounds.size() ? bounds[i].first : -kInf;
      const double hi = i < bounds.size() ? bounds[i].second : kInf;
      const bool lo_finite = std::isfinite(lo);
      const bool hi_finite = std::isfinite(hi);
      // The added 1 keeps a coordinate at 0 moving: z0 = 3 with factor 0.1 gives 0.4.
      double s_i = (std::abs(z0[i]) + 1.0) * factor;
      if (lo_finite || hi_finite) {
        const double width =
            lo_finite && hi_finite ? std::abs(hi - lo) : std::fmax(i < theta0.size() ? std::abs(theta0[i]) : 1.0, 1.0);
        // Dividing by the slope turns a parameter-scale deviation into one on z: width 10, factor
        // 0.1 and slope 2.5 give 0.4. Equal bounds have zero width and keep the unbounded rule.
        if (width * factor > 0.0) s_i = width * factor / std::fmax(std::abs(deriv[i]), 1e-12);
      }
      // Near a bound the slope can be tiny and the quotient huge, so the ceiling limits the move.
      sd[i] = std::fmin(std::fmax(s_i, 1e-6), ceiling);
    }
  }
  // A moved start without a finite log density and gradient is drawn again (a jitter far
  // beyond the posterior's scale would otherwise start every chain where the Hamiltonian is
  // not a number); the first move is kept when it is sound, so sound runs draw as before.
  const PosteriorNll model{posterior};
  std::vector<double> z(z0.size());
  for (int attempt = 0; attempt < kRandomTries; ++attempt) {
    if (kr::platform::cancel::cancelled()) return fail(kr::platform::cancel::cancelled_error());
    // Each try starts again from z0, so rejected moves do not add up.
    for (std::size_t i = 0; i < z0.size(); ++i) z[i] = z0[i] + sd[i] * kr::platform::standard_normal(rng);
    auto theta = posterior.to_constrained(z);
    if (theta && start_potential(model, *theta) < kInf) return z;
  }
  const double value = factor > 0.0 ? factor : jitter.init_jitter;
  return fail(Error::validation(std::string(option) + " = " + kr::platform::sci_float(value) +
                                " moves the maximum-likelihood start to no point with a finite log density and "
                                "gradient in " + std::to_string(kRandomTries) + " draws; choose a smaller " + option));
}

// Also used by pathfinder_init, so a change here moves both kinds of fitted start.
kr::inference::mle::MaximumLikelihoodEstimator start_fit_estimator() {
  kr::inference::mle::MaximumLikelihoodEstimator estimator;
  estimator.max_iter = 1000;
  estimator.tol = 1e-6;
  estimator.m = 0;
  estimator.smooth_bounds = false;
  return estimator;
}

// A failed or unconverged fit is not reported; the caller gets the model's initial values instead.
std::vector<double> mle_start_point(const Posterior& posterior) {
  const PosteriorNll model{posterior};
  auto fit = start_fit_estimator().fit_minimum(model);
  return fit && fit->converged ? fit->parameters : model.parameter_init();
}

}  // namespace kr::sampling::posterior
