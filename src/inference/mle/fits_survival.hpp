/*
 * Keeps one list of survival models and applies an extern declaration macro to it, while the
 * source file applies a defining macro to the same list.
 */
#pragma once
// The generic fits instantiated once per survival model type (in fits.cpp).

#include <span>

#include "inference/mle/fit_templates.hpp"
#include "models/survival/cox.hpp"
#include "models/survival/interval_censored.hpp"
#include "models/survival/parametric.hpp"

// Entries need no separators, because each expansion of KR_MLE_FIT_TEMPLATES ends in its own
// semicolon.
#define KR_SURVIVAL_MODELS(X)                                          \
  X(kr::models::survival::ExponentialSurvivalModel)                 \
  X(kr::models::survival::WeibullSurvivalModel)                     \
  X(kr::models::survival::LogNormalAftModel)                        \
  X(kr::models::survival::IntervalCensoredExponentialModel)         \
  X(kr::models::survival::IntervalCensoredWeibullModel)             \
  X(kr::models::survival::IntervalCensoredLogNormalModel)           \
  X(kr::models::survival::IntervalCensoredWeibullAftModel)          \
  X(kr::models::survival::CoxPhModel)

// One model yields two declarations, fit_minimum_from and fit_from.
#define KR_EXTERN_SURVIVAL_FITS(Model) KR_MLE_FIT_TEMPLATES(extern template, Model)
KR_SURVIVAL_MODELS(KR_EXTERN_SURVIVAL_FITS)
