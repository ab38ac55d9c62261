/*
 * Defines the fits for each regression model listed in the header.
 */
#include "inference/mle/fits_regression.hpp"

#define KR_INSTANTIATE_MLE_FITS(Model) KR_MLE_FIT_TEMPLATES(template, Model)
KR_REGRESSION_MODELS(KR_INSTANTIATE_MLE_FITS)
