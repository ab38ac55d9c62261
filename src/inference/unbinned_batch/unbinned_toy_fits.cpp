#include "inference/unbinned_batch/unbinned_toy_fits.hpp"

#include <algorithm>
#include <cmath>

#include "inference/mle/diagnostics.hpp"
#include "platform/pool.hpp"

namespace kr::inference::unbinned_batch {

using kr::inference::mle::MaximumLikelihoodEstimator;
using kr::unbinned::model::UnbinnedModel;

std::vector<double> jitter_params(std::span<const double> start, const kr::core::Bounds& bounds,
                                  kr::platform::ChaCha12Rng& rng, double scale) {
  const std::size_t n = std::min(start.size(), bounds.size());
  std::vector<double> out(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t j = 0; j < n; ++j) {
    const auto [lo, hi] = bounds[j];
    const double w = hi - lo;
    if (!(std::isfinite(w) && w > 0.0)) continue;
    const double u = -1.0 + 2.0 * rng.uniform01();
    out[j] = std::fmin(std::fmax(start[j] + u * (w * scale), lo), hi);
  }
  return out;
}

namespace {

Result<kr::FitResult> fit_once(const MaximumLikelihoodEstimator& est, const UnbinnedModel& toy,
                               std::span<const double> start, bool hessian) {
  if (hessian) return est.fit_from(toy, start);
  auto opt = est.fit_minimum_from(toy, start);
  if (!opt) return fail(std::move(opt.error()));
  return kr::inference::mle::fit_result_from_opt(std::move(*opt));
}

Result<kr::FitResult> one_toy(const UnbinnedModel& model, const UnbinnedToyFitSettings& s,
                              const MaximumLikelihoodEstimator& base, const MaximumLikelihoodEstimator& last,
                              std::span<const double> start, const kr::core::Bounds& bounds, std::uint64_t i) {
  auto toy = model.sample_poisson_toy(s.params, s.seed + i);
  if (!toy) return fail(std::move(toy.error()));
  auto first = fit_once(base, *toy, start, s.compute_hessian);
  if (!first || first->converged) return first;
  kr::FitResult best = std::move(*first);
  auto rng = kr::platform::ChaCha12Rng::seed_from_u64((s.seed + i) ^ std::uint64_t{0xDEADBEEF});
  for (std::uint64_t r = 1; r <= s.max_retries; ++r) {
    const std::vector<double> jittered = jitter_params(start, bounds, rng, s.jitter_scale);
    const MaximumLikelihoodEstimator& est = (r == s.max_retries && s.max_retries > 1) ? last : base;
    auto attempt = fit_once(est, *toy, jittered, s.compute_hessian);
    if (!attempt) return attempt;
    if (attempt->converged) return attempt;
    if (attempt->nll < best.nll) best = std::move(*attempt);
  }
  best.converged = false;
  return best;
}

}  // namespace

std::vector<Result<kr::FitResult>> fit_unbinned_toys_batch_cpu(const UnbinnedModel& model,
                                                              const UnbinnedToyFitSettings& s, std::uint64_t n_toys) {
  MaximumLikelihoodEstimator base;
  base.max_iter = s.max_iter;
  base.tol = 1e-6;
  base.m = 0;
  base.smooth_bounds = false;
  MaximumLikelihoodEstimator last = base;
  last.smooth_bounds = true;
  std::vector<double> start;
  if (s.init_params) {
    start = *s.init_params;
  } else {
    auto observed = base.fit_minimum_from(model, model.parameter_init());
    start = observed ? observed->parameters : model.parameter_init();
  }
  const kr::core::Bounds bounds = model.parameter_bounds();
  auto task = [&](std::size_t i) { return one_toy(model, s, base, last, start, bounds, i); };
  std::vector<Result<kr::FitResult>> out;
  out.reserve(n_toys);
  const std::size_t threads = kr::platform::current_num_threads();
  if (threads >= 2 && n_toys >= threads) {
    // Each slot holds its toy's result or error; wrap so that one failing toy does not
    // stop the collection of the others.
    auto slots = kr::platform::parallel_map(static_cast<std::size_t>(n_toys),
                                            [&](std::size_t i) { return std::optional<Result<kr::FitResult>>(task(i)); });
    if (slots) {
      for (auto& r : *slots) out.push_back(std::move(*r));
      return out;
    }
    out.clear();
  }
  for (std::uint64_t i = 0; i < n_toys; ++i) out.push_back(task(static_cast<std::size_t>(i)));
  return out;
}

}  // namespace kr::inference::unbinned_batch
