// Poisson toy fits of the binned model.
#include "core/try.hpp"
#include "inference/mle/toy_fits.hpp"

#include <limits>
#include <utility>

#include "ad/tape.hpp"
#include "inference/mle/histfactory_fits.hpp"
#include "inference/toys/poisson_toys.hpp"
#include "platform/cancel.hpp"

namespace kr::inference::mle {

using kr::models::histfactory::HistFactoryModel;

namespace detail {

// Shared frame of both entry points: expected data once, then toy i, keyed (seed, i), on a
// piece's tape; fit(toy_model, tape) gives the entry.
template <class Fit>
std::vector<Result<kr::FitResult>> run_toys(const HistFactoryModel& model, std::span<const double> params,
                                            std::uint64_t n_toys, std::uint64_t seed, Fit&& fit) {
  std::vector<Result<kr::FitResult>> out;
  const std::uint64_t per_toy = sizeof(std::optional<Result<kr::FitResult>>) + sizeof(Result<kr::FitResult>) +
                                2 * model.dim() * sizeof(double);
  if (auto ok = kr::inference::toys::check_toy_count(n_toys, per_toy); !ok) {
    out.push_back(fail(std::move(ok.error())));
    return out;
  }
  auto expected = model.expected_data_pyhf_main(params);
  if (!expected) {
    out.push_back(fail(std::move(expected.error())));
    return out;
  }
  if (auto ok = kr::inference::toys::check_expected_finite(*expected); !ok) {
    out.push_back(fail(std::move(ok.error())));
    return out;
  }
  const std::uint64_t capacity = tape_capacity_for(model);
  const auto n = static_cast<std::size_t>(n_toys);
  std::vector<std::optional<Result<kr::FitResult>>> slots(n);
  run_in_pieces(
      n, [&] { return kr::ad::Tape::with_capacity(capacity); },
      [&](kr::ad::Tape& tape, std::size_t i) {
        if (kr::platform::cancel::cancelled()) {
          slots[i].emplace(fail(kr::platform::cancel::cancelled_error()));
          return;
        }
        const std::vector<double> counts =
            kr::inference::toys::poisson_main_from_expected(*expected, seed, static_cast<std::uint64_t>(i));
        auto toy_model = model.with_observed_main(counts);
        if (!toy_model) {
          slots[i].emplace(fail(std::move(toy_model.error())));
          return;
        }
        slots[i].emplace(fit(*toy_model, tape));
      });
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (slots[i]) {
      out.push_back(std::move(*slots[i]));
    } else {
      out.push_back(fail(Error::computation("toy " + std::to_string(i) + " produced no result")));
    }
  }
  return out;
}

}  // namespace detail

std::vector<Result<kr::FitResult>> MaximumLikelihoodEstimator::fit_toys(const HistFactoryModel& model,
                                                                        std::span<const double> params,
                                                                        std::uint64_t n_toys,
                                                                        std::uint64_t seed) const {
  return detail::run_toys(model, params, n_toys, seed, [this](const HistFactoryModel& toy, kr::ad::Tape& tape) {
    return fit_histfactory_with_tape(toy, tape);
  });
}

}  // namespace kr::inference::mle

namespace kr::inference::batch {

using kr::inference::mle::MaximumLikelihoodEstimator;
using kr::models::histfactory::HistFactoryModel;

std::vector<Result<kr::FitResult>> fit_toys_batch(const HistFactoryModel& model, std::span<const double> params,
                                                  std::uint64_t n_toys, std::uint64_t seed,
                                                  const std::optional<MaximumLikelihoodEstimator>& config) {
  const MaximumLikelihoodEstimator estimator = config.value_or(MaximumLikelihoodEstimator{});
  return kr::inference::mle::detail::run_toys(
      model, params, n_toys, seed, [&](const HistFactoryModel& toy, kr::ad::Tape& tape) -> Result<kr::FitResult> {
        auto opt = estimator.fit_minimum_histfactory_with_tape(toy, tape);
        KR_TRY(opt);
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        kr::FitResult r;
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
      });
}

}  // namespace kr::inference::batch
