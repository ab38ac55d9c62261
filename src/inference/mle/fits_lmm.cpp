/*
 * Provides the single definition of both estimator fits for the mixed model.
 */
#include "inference/mle/fits_lmm.hpp"

KR_MLE_FIT_TEMPLATES(template, kr::models::lmm::LmmMarginalModel)
