/*
 * Emits the mixed model's fit templates that the header declares extern.
 */
#include "inference/lmm/fits.hpp"

KR_MLE_FIT_TEMPLATES(template, kr::inference::lmm::LmmMarginalModel)
