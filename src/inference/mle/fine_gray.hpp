#pragma once
// Fine-Gray regression of the subdistribution hazard of one cause, fitted by the shared
// estimator (the fits of the Fine-Gray model are instantiated in fine_gray.cpp).

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "inference/mle/fit_templates.hpp"
#include "models/survival/competing_risks.hpp"
#include "models/survival/fine_gray.hpp"

KR_MLE_FIT_TEMPLATES(extern template, kr::models::survival::FineGrayModel)

namespace kr::inference::mle {

// The fit of the Fine-Gray model of `target_cause` (checks and messages of FineGrayModel::create)
// from zero coefficients, with its Wald statistics. A covariate without a finite estimate (a
// category that never has the target cause) is a Computation error "no finite maximum: ...
// (separation)", found by the estimator's check of the optimum; one whose information is
// singular without being aliased is refused by name; an aliased one is NaN with its note.
Result<kr::models::survival::FineGrayResult> fine_gray_fit(std::span<const double> times,
                                                           std::span<const std::uint32_t> events,
                                                           std::span<const std::vector<double>> x,
                                                           std::uint32_t target_cause);

}  // namespace kr::inference::mle
