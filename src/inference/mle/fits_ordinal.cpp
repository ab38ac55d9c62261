/*
 * Expands the header's ordinal model list into explicit definitions of the fits.
 */
#include "inference/mle/fits_ordinal.hpp"

#define KR_INSTANTIATE_MLE_FITS(Model) KR_MLE_FIT_TEMPLATES(template, Model)
KR_ORDINAL_MODELS(KR_INSTANTIATE_MLE_FITS)
