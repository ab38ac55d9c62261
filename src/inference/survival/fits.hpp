/*
 * Names the survival model types once in a list macro and applies the extern template form of the
 * generic fits to each of them. A source file that includes this header therefore doesn't
 * instantiate those fits itself but links to the single set in fits.cpp.
 */
#pragma once
// The generic fits instantiated once per survival model type (in fits.cpp).

#include <span>

#include "inference/mle/fit_templates.hpp"
#include "inference/survival/cox.hpp"
#include "inference/survival/interval_censored.hpp"
#include "inference/survival/parametric.hpp"

// A type added here is declared extern wherever the header is included, so it also needs its
// explicit instantiation or its fits fail to link.
#define KR_SURVIVAL_MODELS(X)                                          \
  X(kr::inference::survival::ExponentialSurvivalModel)                 \
  X(kr::inference::survival::WeibullSurvivalModel)                     \
  X(kr::inference::survival::LogNormalAftModel)                        \
  X(kr::inference::survival::IntervalCensoredExponentialModel)         \
  X(kr::inference::survival::IntervalCensoredWeibullModel)             \
  X(kr::inference::survival::IntervalCensoredLogNormalModel)           \
  X(kr::inference::survival::IntervalCensoredWeibullAftModel)          \
  X(kr::inference::survival::CoxPhModel)

#define KR_EXTERN_SURVIVAL_FITS(Model) KR_MLE_FIT_TEMPLATES(extern template, Model)
KR_SURVIVAL_MODELS(KR_EXTERN_SURVIVAL_FITS)
