/*
 * Turns the PK model list into the definitions that includers link against.
 */
#include "inference/mle/fits_pk.hpp"

#define KR_INSTANTIATE_PK_FITS(Model) KR_MLE_FIT_TEMPLATES(template, Model)
KR_PK_MODELS(KR_INSTANTIATE_PK_FITS)
