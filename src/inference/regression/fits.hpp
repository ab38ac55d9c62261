#pragma once
// The generic fits instantiated once per regression and GLM model type: the regression
// models here (fits.cpp), the Gamma and Tweedie models in tweedie/fits.hpp, the ordinal
// models in ordinal/fits.hpp.

#include <span>

#include "inference/mle/estimator.hpp"
#include "inference/regression/count.hpp"
#include "inference/regression/linear.hpp"
#include "inference/regression/logistic.hpp"

// `prefix` is `extern template` in a header and `template` in the one source file.
#define KR_MLE_FIT_TEMPLATES(prefix, Model)                                                         \
  prefix kr::Result<kr::inference::optimizer::OptimizationResult>                                  \
  kr::inference::mle::MaximumLikelihoodEstimator::fit_minimum_from<Model>(const Model&,            \
                                                                         std::span<const double>) \
      const;                                                                                        \
  prefix kr::Result<kr::FitResult> kr::inference::mle::MaximumLikelihoodEstimator::fit_from<Model>( \
      const Model&, std::span<const double>) const;

#define KR_REGRESSION_MODELS(X)                                   \
  X(kr::inference::regression::LinearRegressionModel)             \
  X(kr::inference::regression::LogisticRegressionModel)           \
  X(kr::inference::regression::PoissonRegressionModel)            \
  X(kr::inference::regression::NegativeBinomialRegressionModel)

#define KR_EXTERN_MLE_FITS(Model) KR_MLE_FIT_TEMPLATES(extern template, Model)
KR_REGRESSION_MODELS(KR_EXTERN_MLE_FITS)
