#pragma once
// Fixed subject-level covariate effects of the SAEM fits: a covariate shifts one population
// parameter for each subject before the subject's random effects act on it. Reference values
// and exponents are inputs, not estimates. Only the power relationship has a formula; the
// other three are carried so that the checks can refuse them by name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "pharma/nlme/omega.hpp"

namespace kr::pharma {

enum class CovariateRelationshipKind : std::uint8_t { Power = 0, Exponential = 1, Proportional = 2, Categorical = 3 };

struct CovariateRelationship {
  CovariateRelationshipKind kind = CovariateRelationshipKind::Power;
  double exponent = 0.75;  // Power only

  static CovariateRelationship power(double exponent) { return {CovariateRelationshipKind::Power, exponent}; }
};

struct CovariateSpec {
  std::size_t param_idx = 0;
  Vector values;  // one per subject, by zero-based subject index
  double reference = 1.0;
  CovariateRelationship relationship;
};

// "power", "exponential", "proportional", "categorical".
std::string_view relationship_name(CovariateRelationshipKind kind);

// The subject's typical values: theta with every power covariate whose param_idx lies inside
// theta multiplied in, in list order, by (value / reference)^exponent (a reference with
// |reference| < 1e-30 leaves the parameter alone). `out` is resized to theta's length.
// The subject must be below the length of those covariates' values.
void apply_all_covariates(const Vector& theta, const std::vector<CovariateSpec>& covariates, std::size_t subject,
                          Vector& out);
Vector apply_all_covariates(const Vector& theta, const std::vector<CovariateSpec>& covariates, std::size_t subject);

// A value x of a power effect (x / reference)^exponent: finite and > 0 ("<name> must be
// finite and > 0 for a power relationship, got v").
Result<void> check_power_operand(const std::string& name, double value);
// Its reference: finite and >= 0, 0 (below 1e-30) leaving the parameter alone ("<name> must
// be finite and >= 0 for a power relationship, got v").
Result<void> check_power_reference(const std::string& name, double reference);

// The entry points' checks, per covariate in list order: param_idx below n_params
// ("covariate[i].param_idx=p >= n_params=K"), then values of length n_subjects
// ("covariate[i].values.len()=m != n_subjects=n"); then, per power covariate, its reference,
// its exponent (finite) and its values (check_power_operand, named
// "covariate[i].reference" (check_power_reference) and "covariate[i].values[s]").
Result<void> check_covariate_layout(const std::vector<CovariateSpec>& covariates, std::size_t n_params,
                                    std::size_t n_subjects);
// Every relationship must have a formula: the first covariate that is not a power effect is
// refused with NotImplemented naming it and its relationship. Also refuses a covariate whose
// values are fewer than n_subjects (it would be read past its end), and the power operands
// as check_covariate_layout does.
Result<void> check_covariate_effects(const std::vector<CovariateSpec>& covariates, std::size_t n_theta,
                                     std::size_t n_subjects);

}  // namespace kr::pharma
