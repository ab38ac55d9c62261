#pragma once
// The generic fits instantiated once per regression and GLM model type: the regression
// models here (fits.cpp), the Gamma and Tweedie models in tweedie/fits.hpp, the ordinal
// models in ordinal/fits.hpp.

#include <span>

#include "inference/mle/fit_templates.hpp"
#include "inference/regression/count.hpp"
#include "inference/regression/linear.hpp"
#include "inference/regression/logistic.hpp"

#define KR_REGRESSION_MODELS(X)                                   \
  X(kr::inference::regression::LinearRegressionModel)             \
  X(kr::inference::regression::LogisticRegressionModel)           \
  X(kr::inference::regression::PoissonRegressionModel)            \
  X(kr::inference::regression::NegativeBinomialRegressionModel)

#define KR_EXTERN_MLE_FITS(Model) KR_MLE_FIT_TEMPLATES(extern template, Model)
KR_REGRESSION_MODELS(KR_EXTERN_MLE_FITS)
