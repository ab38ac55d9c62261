/*
 * Emits the composed GLM's two estimator fits, which the header declares extern.
 */
#include "inference/mle/fits_builder.hpp"

KR_MLE_FIT_TEMPLATES(template, kr::models::builder::ComposedGlmModel)
