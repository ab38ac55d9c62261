#pragma once
// The generic fits instantiated once for the binned model (in histfactory_fits.cpp), and
// the tape size every caller of the tape fits uses.

#include <cstdint>
#include <span>

#include "inference/mle/estimator.hpp"
#include "translate/pyhf/model.hpp"

namespace kr::inference::mle {

// Room for 20 nodes per parameter, as the model's own fresh-tape gradient gives.
inline std::uint64_t tape_capacity_for(const kr::translate::pyhf::HistFactoryModel& model) noexcept {
  return 20 * model.dim();
}

}  // namespace kr::inference::mle

extern template kr::Result<kr::inference::optimizer::OptimizationResult>
kr::inference::mle::MaximumLikelihoodEstimator::fit_minimum_from<kr::translate::pyhf::HistFactoryModel>(
    const kr::translate::pyhf::HistFactoryModel&, std::span<const double>) const;
extern template kr::Result<kr::FitResult>
kr::inference::mle::MaximumLikelihoodEstimator::fit_from<kr::translate::pyhf::HistFactoryModel>(
    const kr::translate::pyhf::HistFactoryModel&, std::span<const double>) const;
