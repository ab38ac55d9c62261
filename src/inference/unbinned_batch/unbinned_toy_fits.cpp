#include "inference/unbinned_batch/unbinned_toy_fits.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/try.hpp"
#include "inference/mle/diagnostics.hpp"
#include "inference/toys/poisson_toys.hpp"
#include "platform/cancel.hpp"
#include "platform/pool.hpp"

namespace kr::inference::unbinned_batch {

using kr::inference::mle::MaximumLikelihoodEstimator;
using kr::unbinned::model::UnbinnedModel;

MaximumLikelihoodEstimator BatchToyFitConfig::default_estimator() {
  MaximumLikelihoodEstimator est;
  est.max_iter = 5000;
  est.tol = 1e-6;
  est.m = 0;
  est.smooth_bounds = false;
  return est;
}

namespace {

Result<kr::FitResult> fit_once(const MaximumLikelihoodEstimator& est, const UnbinnedModel& toy,
                               std::span<const double> start, bool hessian) {
  if (hessian) return est.fit_from(toy, start);
  auto opt = est.fit_minimum_from(toy, start);
  KR_TRY(opt);
  return kr::inference::mle::fit_result_from_opt(std::move(*opt));
}

struct ToyRun {
  const UnbinnedModel& model;
  std::span<const double> params;
  std::uint64_t seed;
  const BatchToyFitConfig& config;
  const MaximumLikelihoodEstimator& last_resort;
  std::span<const double> start;
  const kr::core::Bounds& bounds;

  Result<kr::FitResult> toy(std::uint64_t i) const {
    auto drawn = model.sample_poisson_toy(params, seed, i);
    KR_TRY(drawn);
    return kr::inference::mle::fit_with_retries(
        fit_once(config.estimator, *drawn, start, config.compute_hessian), start, bounds, seed, i,
        config.max_retries, config.jitter_scale, [&](std::span<const double> from, bool last) {
          return fit_once(last ? last_resort : config.estimator, *drawn, from, config.compute_hessian);
        });
  }

  // A task on the pool never throws: an escaping exception becomes the toy's error.
  Result<kr::FitResult> guarded(std::uint64_t i) const {
    try {
      return toy(i);
    } catch (const std::exception& e) {
      return fail(Error::computation(std::string("toy fit failed: ") + e.what()));
    }
  }
};

}  // namespace

std::vector<Result<kr::FitResult>> fit_unbinned_toys_batch_cpu(const UnbinnedModel& model,
                                                              std::span<const double> params, std::uint64_t n_toys,
                                                              std::uint64_t seed,
                                                              const std::optional<std::vector<double>>& init_params,
                                                              const BatchToyFitConfig& config) {
  // The results of a count beyond the machine's memory are refused before any work.
  const std::uint64_t per_toy = sizeof(std::optional<Result<kr::FitResult>>) + sizeof(Result<kr::FitResult>) +
                                2 * model.dim() * sizeof(double);
  if (auto ok = kr::inference::toys::check_toy_count(n_toys, per_toy); !ok) {
    std::vector<Result<kr::FitResult>> refused;
    refused.push_back(fail(std::move(ok.error())));
    return refused;
  }
  MaximumLikelihoodEstimator last_resort = config.estimator;
  last_resort.smooth_bounds = true;
  std::vector<double> start;
  if (init_params) {
    start = *init_params;
  } else {
    const std::vector<double> init = model.parameter_init();
    auto observed = config.estimator.fit_minimum_from(model, init);
    start = observed ? std::move(observed->parameters) : init;
  }
  const kr::core::Bounds bounds = model.parameter_bounds();
  const ToyRun run{model, params, seed, config, last_resort, start, bounds};

  std::vector<Result<kr::FitResult>> out;
  const std::size_t threads = kr::platform::current_num_threads();
  if (threads >= 2 && n_toys >= threads) {
    // In waves of a few thousand toys: the slots of 10^6 toys at once were a quarter of a
    // gigabyte to fill and a million tasks to give up after a cancel. A toy's result depends
    // on its index only, so the waves change no result.
    const std::uint64_t wave = 1024 * static_cast<std::uint64_t>(threads);
    out.reserve(n_toys);
    bool mapped = true;
    for (std::uint64_t first = 0; first < n_toys && mapped; first += wave) {
      if (kr::platform::cancel::cancelled()) {
        out.clear();
        out.push_back(fail(kr::platform::cancel::cancelled_error()));
        return out;
      }
      const std::uint64_t count = std::min(wave, n_toys - first);
      // Every slot holds its toy's result or error, so the map itself never fails.
      auto slots = kr::platform::parallel_map(static_cast<std::size_t>(count), [&](std::size_t i) {
        return std::optional<Result<kr::FitResult>>(run.guarded(first + i));
      });
      if (slots) {
        for (auto& r : *slots) out.push_back(std::move(*r));
        continue;
      }
      // A cancel: the map ends the toys not yet started at once, and the call with it (the
      // toys are not run again one by one).
      if (kr::platform::cancel::is_cancelled_error(slots.error())) {
        out.clear();
        out.push_back(fail(std::move(slots.error())));
        return out;
      }
      mapped = false;  // the pool did not run them: these and the rest one by one below
    }
    if (mapped) return out;
  }
  out.reserve(n_toys);
  for (std::uint64_t i = out.size(); i < n_toys; ++i) {
    if (kr::platform::cancel::cancelled()) {
      out.push_back(fail(kr::platform::cancel::cancelled_error()));
      return out;
    }
    out.push_back(run.guarded(i));
  }
  return out;
}

}  // namespace kr::inference::unbinned_batch
