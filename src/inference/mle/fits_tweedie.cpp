/*
 * Instantiates the fits for the Gamma and Tweedie models from their shared list.
 */
#include "inference/mle/fits_tweedie.hpp"

#define KR_INSTANTIATE_MLE_FITS(Model) KR_MLE_FIT_TEMPLATES(template, Model)
KR_TWEEDIE_MODELS(KR_INSTANTIATE_MLE_FITS)
