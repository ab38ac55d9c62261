/*
 * Instantiates the fit templates for the composed GLM once, here.
 */
#include "inference/builder/fits.hpp"

KR_MLE_FIT_TEMPLATES(template, kr::inference::builder::ComposedGlmModel)
