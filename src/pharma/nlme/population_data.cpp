/*
 * Checks the flat observation lists of a population fit and regroups them by subject. Observation
 * m is spread over times[m], y[m] and subject_idx[m]. The checks stop at the first bad entry and
 * return a failure describing it, without changing their input. group_observations indexes by
 * subject directly, so check_subject_indices has to pass before it is called.
 */
#include "pharma/nlme/population_data.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/number_text.hpp"

namespace kr::pharma {

using kr::platform::plain_float;

Result<void> check_subject_indices(const std::vector<std::size_t>& subject_idx, std::size_t n_subjects) {
  for (std::size_t m = 0; m < subject_idx.size(); ++m) {
    if (subject_idx[m] >= n_subjects) {
      return fail(Error::validation("subject_idx[" + std::to_string(m) + "] = " + std::to_string(subject_idx[m]) +
                                    " is not below n_subjects " + std::to_string(n_subjects)));
    }
  }
  return {};
}

namespace {

Result<void> check_finite_list(const Vector& v, const char* name) {
  for (std::size_t m = 0; m < v.size(); ++m) {
    if (!std::isfinite(v[m])) {
      return fail(Error::validation(std::string(name) + "[" + std::to_string(m) + "] must be finite, got " +
                                    plain_float(v[m])));
    }
  }
  return {};
}

}  // namespace

Result<void> check_finite_data(const Vector& times, const Vector& y, const Vector& doses) {
  if (auto ok = check_finite_list(times, "times"); !ok) return ok;
  if (auto ok = check_finite_list(y, "y"); !ok) return ok;
  return check_finite_list(doses, "doses");
}

Result<void> check_predicted_zero(const Vector& times, const Vector& y, const std::vector<std::size_t>& subject_idx,
                                  const ErrorModel& em, const std::optional<double>& lloq,
                                  const std::vector<NothingBefore>& first_dose) {
  // A proportional error's spread scales with the prediction and vanishes where that is 0, so only
  // this kind is checked.
  if (em.kind != ErrorKind::Proportional) return {};
  // Lists of unequal length are read up to the shortest; a mismatch is not reported here.
  const std::size_t n = std::min({times.size(), y.size(), subject_idx.size()});
  for (std::size_t m = 0; m < n; ++m) {
    // Skips subjects without a first-dose entry, values not above 0 (NaN included) and values
    // below the lloq. With an lloq of 0.5, y = 0.4 is skipped but y = 0.5 is still checked.
    if (subject_idx[m] >= first_dose.size() || !(y[m] > 0.0) || (lloq && *lloq > y[m])) continue;
    const NothingBefore& d = first_dose[subject_idx[m]];
    // An observation exactly at the first dose is refused only when zero_at is set; one before it
    // is refused either way.
    if (!(times[m] < d.time || (d.zero_at && times[m] == d.time))) continue;
    return fail(Error::validation(
        "y[" + std::to_string(m) + "] = " + plain_float(y[m]) + " is > 0 at time " + plain_float(times[m]) +
        ", where the model predicts 0 for any parameters (" +
        (times[m] < d.time ? "before the subject's first dose" : "at its first dose, absorbed or infused") +
        "): a proportional error gives it no likelihood (use a combined error, or set an lloq above it to treat "
        "it as censored)"));
  }
  return {};
}

// A dose of 0 is accepted but a theta of 0 is not, and an empty dose list passes. The name
// arguments let the message use the caller's own term for each list.
Result<void> check_population_start(const Vector& times, const Vector& doses, const char* doses_name,
                                    const Vector& theta, const char* theta_name) {
  if (times.empty()) {
    return fail(Error::validation("times holds no observation: a population fit needs at least one"));
  }
  for (std::size_t i = 0; i < doses.size(); ++i) {
    if (!(std::isfinite(doses[i]) && doses[i] >= 0.0)) {
      return fail(Error::validation(std::string(doses_name) + "[" + std::to_string(i) +
                                    "] must be finite and >= 0, got " + plain_float(doses[i])));
    }
  }
  for (std::size_t k = 0; k < theta.size(); ++k) {
    if (!(std::isfinite(theta[k]) && theta[k] > 0.0)) {
      return fail(Error::validation(std::string(theta_name) + "[" + std::to_string(k) +
                                    "] must be finite and > 0, got " + plain_float(theta[k])));
    }
  }
  return {};
}

Result<void> check_lloq_setting(const std::optional<double>& lloq) {
  // An absent lloq passes, and so does 0.
  if (lloq && (!std::isfinite(*lloq) || *lloq < 0.0)) {
    return fail(Error::validation("config.lloq must be finite and >= 0"));
  }
  return {};
}

// Needs y and subject_idx at least as long as times. Observations keep their input order within a
// subject, and a subject without any keeps an empty list, so positions still match subject
// indices.
std::vector<SubjectObs> group_observations(const Vector& times, const Vector& y,
                                           const std::vector<std::size_t>& subject_idx, std::size_t n_subjects) {
  std::vector<SubjectObs> subjects(n_subjects);
  for (std::size_t m = 0; m < times.size(); ++m) subjects[subject_idx[m]].push_back({times[m], y[m]});
  return subjects;
}

// Differs from subjects.size() when some lists are empty: lists of 3, 0 and 2 observations count
// as 2.
std::size_t count_subjects_with_observations(const std::vector<SubjectObs>& subjects) {
  std::size_t n = 0;
  for (const SubjectObs& s : subjects) n += s.empty() ? 0 : 1;
  return n;
}

}  // namespace kr::pharma
