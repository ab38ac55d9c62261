#pragma once
// The generic fits instantiated once for the ordinal models (fits.cpp).

#include "models/ordinal/models.hpp"
#include "inference/mle/fits_regression.hpp"

#define KR_ORDINAL_MODELS(X)                       \
  X(kr::models::ordinal::OrderedLogitModel)     \
  X(kr::models::ordinal::OrderedProbitModel)

KR_ORDINAL_MODELS(KR_EXTERN_MLE_FITS)
