// Poisson toy fits of the binned model.
#include "core/try.hpp"
#include "inference/mle/toy_fits.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "inference/mle/free_fit_owner.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "inference/toys/poisson_toys.hpp"
#include "platform/cancel.hpp"

namespace kr::inference::mle {

using kr::models::histfactory::HistFactoryModel;
using kr::models::histfactory::NllScratch;

namespace {

// A toy's free minimum: its free fit, on the scratch road of the toy fits.
Result<OptimizationResult> toy_free_minimum(const MaximumLikelihoodEstimator& est, const HistFactoryModel& toy,
                                            std::span<const double> start, const kr::core::Bounds& bounds,
                                            NllScratch& scratch) {
  // The search begins at `start` inside `bounds` and works on the caller's scratch, so two threads
  // must not share one scratch here. Only the minimum is taken out; uncertainties are left to the
  // caller.
  KR_TRY_ASSIGN(free, FreeFit::find(est, toy, start, bounds, scratch_road(est, toy, &scratch), Restarts::offered));
  return std::move(free).take();
}

}  // namespace

std::vector<double> jitter_params(std::span<const double> start, const kr::core::Bounds& bounds,
                                  kr::platform::ChaCha12Rng& rng, double scale) {
  // The shorter of the two lengths decides the size, so a surplus start value without bounds is
  // dropped rather than passed on unjittered.
  const std::size_t n = std::min(start.size(), bounds.size());
  std::vector<double> out(start.begin(), start.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t j = 0; j < n; ++j) {
    const auto [lo, hi] = bounds[j];
    const double w = hi - lo;
    // The negated test also skips a NaN width and reversed bounds. A skipped parameter is not
    // clamped either, and because it draws nothing, the numbers later parameters receive depend on
    // which ranges before them are finite.
    if (!(std::isfinite(w) && w > 0.0)) continue;
    const double u = -1.0 + 2.0 * rng.uniform01();  // [-1, 1), one 64-bit output
    // With range [0, 10], scale 0.1 and start 9.5, u = 0.8 moves the value by 0.8 * 1 to 10.3,
    // which the clamp brings back to 10. The shift is a share of the range and not of the start
    // value, so a start of 0 moves as well.
    out[j] = std::fmin(std::fmax(start[j] + u * (w * scale), lo), hi);
  }
  return out;
}

namespace detail {

// Jitter of the retries of a binned toy fit, as a share of each parameter's range.
constexpr double kToyJitterScale = 0.1;

// Shared frame of both entry points: expected data once, then toy i, keyed (seed, i), on a
// piece's scratch (every toy has the model's shape); fit(toy_model, scratch, i) gives the entry. `result_bytes` is what one entry
// holds beyond its parameters and uncertainties (a covariance), counted before any toy.
template <class Fit>
std::vector<Result<kr::FitResult>> run_toys(const HistFactoryModel& model, std::span<const double> params,
                                            std::uint64_t n_toys, std::uint64_t seed, std::uint64_t result_bytes,
                                            Fit&& fit) {
  // A failure before the toys start gives a list holding just that error, whatever n_toys is, so
  // callers cannot take entry i for toy i without looking at the length.
  std::vector<Result<kr::FitResult>> out;
  // The slot and the output entry are counted separately because both arrays exist while the
  // results are moved across. For 100 parameters the two vectors add 2 * 100 * 8 = 1600 bytes per
  // toy.
  const std::uint64_t per_toy = sizeof(std::optional<Result<kr::FitResult>>) + sizeof(Result<kr::FitResult>) +
                                2 * model.dim() * sizeof(double) + result_bytes;
  // The count is checked before the slots are allocated, so a refused request costs no memory and
  // no model evaluation.
  if (auto ok = kr::inference::toys::check_toy_count(n_toys, per_toy); !ok) {
    out.push_back(fail(std::move(ok.error())));
    return out;
  }
  auto expected = model.expected_data_pyhf_main(params);
  if (!expected) {
    out.push_back(fail(std::move(expected.error())));
    return out;
  }
  if (auto ok = kr::inference::toys::check_toy_expectation(model, *expected, params); !ok) {
    out.push_back(fail(std::move(ok.error())));
    return out;
  }
  const auto n = static_cast<std::size_t>(n_toys);
  // Each task writes just its own slot, so the pieces need no lock and the results come out in toy
  // order however the pool schedules them. The optional lets a slot exist before its result does.
  std::vector<std::optional<Result<kr::FitResult>>> slots(n);
  run_in_pieces(
      n, [&] { return NllScratch::for_model(model); },
      [&](NllScratch& scratch, std::size_t i) {
        // Cancellation is polled once per toy. The loop is not broken off: the remaining toys of a
        // piece each record the cancelled error, which keeps one entry per toy.
        if (kr::platform::cancel::cancelled()) {
          slots[i].emplace(fail(kr::platform::cancel::cancelled_error()));
          return;
        }
        // The counts follow from the shared expectation, the seed and i alone, never from the
        // piece or thread, so a change of pool size leaves the drawn data as it was.
        const std::vector<double> counts =
            kr::inference::toys::poisson_main_from_expected(*expected, seed, static_cast<std::uint64_t>(i));
        auto toy_model = model.with_observed_main(counts);
        if (!toy_model) {
          slots[i].emplace(fail(std::move(toy_model.error())));
          return;
        }
        // The toy model ends with this iteration, so `fit` must return a result that does not
        // refer to it.
        slots[i].emplace(fit(*toy_model, scratch, static_cast<std::uint64_t>(i)));
      });
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
    } else {
      // An empty slot becomes an error entry instead of being left out, since skipping it would
      // shift the index of every later toy.
      out.push_back(fail(Error::computation("toy " + std::to_string(i) + " produced no result")));
    }
  }
  return out;
}

}  // namespace detail

std::vector<Result<kr::FitResult>> MaximumLikelihoodEstimator::fit_toys(const HistFactoryModel& model,
                                                                        std::span<const double> params,
                                                                        std::uint64_t n_toys, std::uint64_t seed,
                                                                        std::uint64_t max_retries) const {
  // The copy differs from this estimator just in its smooth bounds. It serves the last retry and
  // is used only when max_retries is above 1; a single retry still runs with the settings of
  // *this.
  MaximumLikelihoodEstimator last_resort = *this;
  last_resort.smooth_bounds = true;
  const std::vector<double> start = model.parameter_init();
  const kr::core::Bounds bounds = model.parameter_bounds();
  // Each full fit keeps its covariance, dim x dim, where asked to.
  const std::uint64_t dim = model.dim();
  // A covariance of 1000 parameters adds 1000 * 1000 * 8 bytes, 8 MB per toy, to the size check.
  // The lambda's captures by reference hold because run_toys has finished all toys when it
  // returns.
  return detail::run_toys(
      model, params, n_toys, seed, covariance ? dim * dim * sizeof(double) : 0,
      [&](const HistFactoryModel& toy, NllScratch& scratch, std::uint64_t i) {
        auto minimum = toy_free_minimum(*this, toy, start, bounds, scratch);
        // The minimum is completed into a full fit before the retry logic sees it. An error is
        // handed on as the first result, and fit_with_retries returns it at once without a retry.
        auto first = minimum ? complete_histfactory_fit(toy, std::move(*minimum))
                             : Result<kr::FitResult>(fail(std::move(minimum.error())));
        return fit_with_retries(std::move(first), start, bounds, seed, i,
                                max_retries, detail::kToyJitterScale,
                                [&](std::span<const double> from, bool last) {
                                  // A retry is a whole fit from the jittered point, so its result
                                  // needs no separate completion step.
                                  return (last ? last_resort : *this).fit_from(toy, from);
                                });
      });
}

}  // namespace kr::inference::mle

namespace kr::inference::batch {

using kr::inference::mle::MaximumLikelihoodEstimator;
using kr::models::histfactory::HistFactoryModel;

std::vector<Result<kr::FitResult>> fit_toys_batch(const HistFactoryModel& model, std::span<const double> params,
                                                  std::uint64_t n_toys, std::uint64_t seed,
                                                  const std::optional<MaximumLikelihoodEstimator>& config,
                                                  std::uint64_t max_retries) {
  const MaximumLikelihoodEstimator estimator = config.value_or(MaximumLikelihoodEstimator{});
  MaximumLikelihoodEstimator last_resort = estimator;
  last_resort.smooth_bounds = true;
  // The lean result of one minimum-only fit.
  auto lean = [](Result<kr::optimize::OptimizationResult>&& opt) -> Result<kr::FitResult> {
      KR_TRY(opt);
      constexpr double nan = std::numeric_limits<double>::quiet_NaN();
      kr::FitResult r;
      // The size must be read before the next line moves the parameters out; swapped, the
      // uncertainties would be sized from a moved-from vector.
      r.uncertainties.assign(opt->parameters.size(), 0.0);
      r.parameters = std::move(opt->parameters);
      r.nll = opt->nll;
      r.converged = opt->converged;
      r.n_iter = opt->n_iter;
      r.n_fev = opt->n_fev;
      r.n_gev = opt->n_gev;
      r.final_grad_norm = nan;
      r.initial_nll = nan;
      r.edm = nan;
      return r;
  };
  const std::vector<double> start = model.parameter_init();
  const kr::core::Bounds bounds = model.parameter_bounds();
  // No extra bytes are counted per toy, because a lean result carries no covariance.
  return kr::inference::mle::detail::run_toys(
      model, params, n_toys, seed, 0,
      [&](const HistFactoryModel& toy, kr::models::histfactory::NllScratch& scratch, std::uint64_t i) {
        return kr::inference::mle::fit_with_retries(
            lean(kr::inference::mle::toy_free_minimum(estimator, toy, start, bounds, scratch)), start, bounds, seed,
            i, max_retries, kr::inference::mle::detail::kToyJitterScale, [&](std::span<const double> from, bool last) {
              // Retries reuse the scratch of the first attempt. That works because a piece handles
              // its toys, and each toy its attempts, one after the other.
              return lean((last ? last_resort : estimator)
                              .fit_minimum_histfactory_on_scratch(toy, from, bounds, &scratch));
            });
      });
}

}  // namespace kr::inference::batch
