#pragma once
// The generic fits instantiated once for the composed GLM (fits.cpp).

#include "inference/builder/model.hpp"
#include "inference/regression/fits.hpp"

KR_EXTERN_MLE_FITS(kr::inference::builder::ComposedGlmModel)
