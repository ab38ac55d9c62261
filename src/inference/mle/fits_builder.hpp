#pragma once
// The generic fits instantiated once for the composed GLM (fits.cpp).

#include "models/builder/model.hpp"
#include "inference/mle/fits_regression.hpp"

KR_EXTERN_MLE_FITS(kr::models::builder::ComposedGlmModel)
