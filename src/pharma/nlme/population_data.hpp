#pragma once
// The observation data of a population fit and the checks that keep the sampling estimators
// (imp, SAEM, the bootstrap) inside their lists: subject indices below n_subjects, finite
// times, observations and doses, and the grouping of observations per subject.

#include <cstddef>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/inner.hpp"

namespace kr::pharma {

// Borrowed views of one fit's data; every list outlives the call that receives it.
struct PopulationData {
  const Vector& times;
  const Vector& y;
  const std::vector<std::size_t>& subject_idx;
  std::size_t n_subjects;
  const Vector& doses;
};

// "subject_idx[m] = k is not below n_subjects n".
Result<void> check_subject_indices(const std::vector<std::size_t>& subject_idx, std::size_t n_subjects);
// "times[m] must be finite, got v", the same for y and doses.
Result<void> check_finite_data(const Vector& times, const Vector& y, const Vector& doses);
// The start of a population fit, refused before any work: at least one observation ("times
// holds no observation: a population fit needs at least one"), every dose finite and >= 0
// ("<doses_name>[i] must be finite and >= 0, got v") and every population value finite and
// > 0 ("<theta_name>[k] must be finite and > 0, got v").
Result<void> check_population_start(const Vector& times, const Vector& doses, const char* doses_name,
                                    const Vector& theta, const char* theta_name);
// "y[m] = v is not > 0: ..." under the exponential error model (models/pk).
using kr::models::pk::check_log_scale_observations;
// Where a subject's model predicts 0 whatever its parameters: before `time` (its first dose),
// and at it too when `zero_at` (a first dose absorbed or infused, which has put nothing in the
// central compartment yet).
struct NothingBefore {
  double time = 0.0;
  bool zero_at = false;
};
// Under a proportional error an observation above 0 where the prediction is 0 for every
// parameter value has no likelihood (its spread is 0): "y[m] = v is > 0 at time t, where the
// model predicts 0 ...", unless an lloq censors it. `first_dose` is indexed by subject; rows of
// a subject beyond it are left to the fit's own index check.
Result<void> check_predicted_zero(const Vector& times, const Vector& y, const std::vector<std::size_t>& subject_idx,
                                  const ErrorModel& em, const std::optional<double>& lloq,
                                  const std::vector<NothingBefore>& first_dose);
// "config.lloq must be finite and >= 0" (-0 is accepted).
Result<void> check_lloq_setting(const std::optional<double>& lloq);
// Each subject's (t, y) pairs in data order; indices must have been checked.
std::vector<SubjectObs> group_observations(const Vector& times, const Vector& y,
                                           const std::vector<std::size_t>& subject_idx, std::size_t n_subjects);
std::size_t count_subjects_with_observations(const std::vector<SubjectObs>& subjects);

}  // namespace kr::pharma
