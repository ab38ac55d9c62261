/*
 * Declares the estimator's fits as extern templates for a list of PK models, so a source file that
 * includes this header links to them instead of instantiating them.
 */
#pragma once
// The generic fits instantiated once per PK model type (fits_pk.cpp).

#include <span>

#include "inference/mle/fit_templates.hpp"
#include "models/pk/models.hpp"
#include "models/pk/population.hpp"

// The extern declarations and the definitions both expand this list, so a model added here gets
// both.
#define KR_PK_MODELS(X)                                       \
  X(kr::models::pk::OneCompartmentOralPkModel)             \
  X(kr::models::pk::OneCompartmentOralPkNlmeModel)         \
  X(kr::models::pk::TwoCompartmentIvPkModel)               \
  X(kr::models::pk::TwoCompartmentOralPkModel)             \
  X(kr::models::pk::ThreeCompartmentIvPkModel)             \
  X(kr::models::pk::ThreeCompartmentOralPkModel)

#define KR_EXTERN_PK_FITS(Model) KR_MLE_FIT_TEMPLATES(extern template, Model)
KR_PK_MODELS(KR_EXTERN_PK_FITS)
