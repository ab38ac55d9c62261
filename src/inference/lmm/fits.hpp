#pragma once
// The generic fits instantiated once for the linear mixed model (fits.cpp).

#include "inference/lmm/model.hpp"
#include "inference/regression/fits.hpp"

KR_EXTERN_MLE_FITS(kr::inference::lmm::LmmMarginalModel)
