#pragma once
// Population fits whose random effects act through a transform per parameter (log-normal or
// logit-normal between bounds), for the six closed-form model kinds, by FOCE/FOCEI and SAEM
// with a full start Omega. The prediction function is the kind's own evaluated at the
// transformed individual parameters; the estimators re-centre each parameter on its own scale.

#include <vector>

#include "pharma/nlme/model_kinds.hpp"
#include "pharma/nlme/random_effect_transform.hpp"

namespace kr::pharma {

// The kind's prediction function at P_k = transformed_value(transforms[k], theta_k, eta_k).
ConcFn transformed_conc_fn(ModelKind kind, double f, std::vector<RandomEffectTransform> transforms);

// FOCE/FOCEI. Checks, in order, for 1cpt_oral: theta_init count, Omega size, transforms count
// (each "... must have 3 elements" / "omega must be 3×3"), each transform against its theta,
// lengths, doses, the error model, the LLOQ; for the other kinds: one message for any count
// ("2-cpt IV transforms require theta/omega/transforms length 4"), doses, each transform, then
// the lengths, the error model and the LLOQ. F of the oral kinds must be finite and > 0.
Result<FoceResult> fit_kind_with_transforms_correlated(const FoceEstimator& est, ModelKind kind,
                                                       const PopulationData& data, double f, const ErrorModel& em,
                                                       const Vector& theta_init, OmegaMatrix omega,
                                                       const std::vector<RandomEffectTransform>& transforms);

// SAEM. Checks theta_init count, Omega size, transforms count, each transform, F; the data
// checks are the SAEM fit's.
Result<SaemFit> saem_fit_kind_with_transforms_correlated(const SaemEstimator& est, ModelKind kind,
                                                         const PopulationData& data, double f, const ErrorModel& em,
                                                         const Vector& theta_init, OmegaMatrix omega,
                                                         const std::vector<RandomEffectTransform>& transforms);

}  // namespace kr::pharma
