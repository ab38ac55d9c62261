#pragma once
// The generic fits instantiated once for the Gamma and Tweedie models (fits.cpp).

#include "inference/regression/fits.hpp"
#include "inference/tweedie/models.hpp"

#define KR_TWEEDIE_MODELS(X)                          \
  X(kr::inference::tweedie::GammaRegressionModel)     \
  X(kr::inference::tweedie::TweedieRegressionModel)

KR_TWEEDIE_MODELS(KR_EXTERN_MLE_FITS)
