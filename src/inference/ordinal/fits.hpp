#pragma once
// The generic fits instantiated once for the ordinal models (fits.cpp).

#include "inference/ordinal/models.hpp"
#include "inference/regression/fits.hpp"

#define KR_ORDINAL_MODELS(X)                       \
  X(kr::inference::ordinal::OrderedLogitModel)     \
  X(kr::inference::ordinal::OrderedProbitModel)

KR_ORDINAL_MODELS(KR_EXTERN_MLE_FITS)
