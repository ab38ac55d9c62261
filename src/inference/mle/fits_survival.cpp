/*
 * Compiles the estimator fits for each entry of the survival model list.
 */
#include "inference/mle/fits_survival.hpp"

#define KR_INSTANTIATE_SURVIVAL_FITS(Model) KR_MLE_FIT_TEMPLATES(template, Model)
KR_SURVIVAL_MODELS(KR_INSTANTIATE_SURVIVAL_FITS)
