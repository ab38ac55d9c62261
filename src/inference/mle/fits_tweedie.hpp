#pragma once
// The generic fits instantiated once for the Gamma and Tweedie models (fits.cpp).

#include "inference/mle/fits_regression.hpp"
#include "models/tweedie/models.hpp"

#define KR_TWEEDIE_MODELS(X)                          \
  X(kr::models::tweedie::GammaRegressionModel)     \
  X(kr::models::tweedie::TweedieRegressionModel)

KR_TWEEDIE_MODELS(KR_EXTERN_MLE_FITS)
