#pragma once
// The generic fits instantiated once for the binned model (in histfactory_fits.cpp).

#include <cstdint>
#include <span>

#include "inference/mle/estimator.hpp"
#include "models/histfactory/model.hpp"

namespace kr::inference::mle {

// Refuses a model whose POI has equal bounds (fixed): the Validation error "POI '{}' is
// fixed (bounds [{}, {}]): a likelihood-ratio test needs it free".
Result<void> check_poi_free(const kr::models::histfactory::HistFactoryModel& model);

}  // namespace kr::inference::mle

extern template kr::Result<kr::optimize::OptimizationResult>
kr::inference::mle::MaximumLikelihoodEstimator::fit_minimum_from<kr::models::histfactory::HistFactoryModel>(
    const kr::models::histfactory::HistFactoryModel&, std::span<const double>) const;
extern template kr::Result<kr::optimize::OptimizationResult>
kr::inference::mle::MaximumLikelihoodEstimator::fit_minimum_within<kr::models::histfactory::HistFactoryModel>(
    const kr::models::histfactory::HistFactoryModel&, std::span<const double>, const kr::core::Bounds&) const;
extern template kr::Result<kr::FitResult>
kr::inference::mle::MaximumLikelihoodEstimator::fit_from<kr::models::histfactory::HistFactoryModel>(
    const kr::models::histfactory::HistFactoryModel&, std::span<const double>) const;
extern template kr::Result<kr::optimize::OptimizationResult>
kr::inference::mle::MaximumLikelihoodEstimator::fit_minimum_keeping_hessian<kr::models::histfactory::HistFactoryModel>(
    const kr::models::histfactory::HistFactoryModel&, std::span<const double>, const kr::core::Bounds&,
    std::optional<kr::inference::mle::DenseMatrix>*) const;
