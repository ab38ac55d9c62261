#pragma once
// Explicit instantiation of the generic fits for one model type. A model family declares
// them `extern template` in its header and instantiates them in one source file, so the
// fits are compiled once per model type:
//   KR_MLE_FIT_TEMPLATES(extern template, Model)   // in the family's fits.hpp
//   KR_MLE_FIT_TEMPLATES(template, Model)          // in the family's fits.cpp

#include <span>

#include "inference/mle/estimator.hpp"

#define KR_MLE_FIT_TEMPLATES(prefix, Model)                                                         \
  prefix kr::Result<kr::optimize::OptimizationResult>                                  \
  kr::inference::mle::MaximumLikelihoodEstimator::fit_minimum_from<Model>(const Model&,            \
                                                                         std::span<const double>) \
      const;                                                                                        \
  prefix kr::Result<kr::FitResult> kr::inference::mle::MaximumLikelihoodEstimator::fit_from<Model>( \
      const Model&, std::span<const double>) const;
