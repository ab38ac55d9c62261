#pragma once
// The generic fits instantiated once per regression and GLM model type: the regression
// models here (fits.cpp), the Gamma and Tweedie models in tweedie/fits.hpp, the ordinal
// models in ordinal/fits.hpp.

#include <span>

#include "inference/mle/fit_templates.hpp"
#include "models/regression/count.hpp"
#include "models/regression/linear.hpp"
#include "models/regression/logistic.hpp"

#define KR_REGRESSION_MODELS(X)                                   \
  X(kr::models::regression::LinearRegressionModel)             \
  X(kr::models::regression::LogisticRegressionModel)           \
  X(kr::models::regression::PoissonRegressionModel)            \
  X(kr::models::regression::NegativeBinomialRegressionModel)

#define KR_EXTERN_MLE_FITS(Model) KR_MLE_FIT_TEMPLATES(extern template, Model)
KR_REGRESSION_MODELS(KR_EXTERN_MLE_FITS)
