#pragma once
// The generic fits instantiated once for the linear mixed model (fits.cpp).

#include "models/lmm/model.hpp"
#include "inference/mle/fits_regression.hpp"

KR_EXTERN_MLE_FITS(kr::models::lmm::LmmMarginalModel)
